// The debug flags that the options exports insert, read back from the options in the handle.
#include "vexil/src/renderer/options.h"

extern "C" {
#include "capi/include/vexil.h"
}

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

#include "hamper/boxes.h"

namespace vexil {
namespace {

// The handle is really a pointer to a ValueBox cell. Both it and the value inside are dereferenced
// unchecked, so the options must still be held, and the reference is good only until the handle is
// dropped.
const RendererOptions& options_in(VexilRendererOptions* handle) {
  return *reinterpret_cast<hamper::ValueBox<RendererOptions>*>(handle)->value;
}

TEST(RendererOptionsExportTest, InsertedFlagsSetTheirBitsAndOthersChangeNothing) {
  struct Case {
    std::initializer_list<int32_t> flags;
    uint32_t expected;
  };
  // Flag n sets bit n: 3 and 4 give 0x8 + 0x10 = 0x18. Repeating 0 leaves 0x1, so insertion
  // neither adds nor toggles. In the last case 31 is ignored while 14 and 2 still give 0x4000 +
  // 0x4.
  const Case cases[] = {
      {{}, 0},
      {{3, 4}, 0x18},
      {{29}, 0x20000000},
      {{0, 0}, 0x1},
      {{30, -1, INT32_MIN, INT32_MAX}, 0},
      {{14, 31, 2}, 0x4004},
  };
  for (const Case& c : cases) {
    VexilRendererOptions* options = vexil_renderer_options_default();
    ::testing::internal::CaptureStderr();
    // Anything printed for an ignored flag is captured and discarded; only the resulting bits are
    // checked.
    for (int32_t flag : c.flags) vexil_renderer_options_debug_flags_insert(options, flag);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(options_in(options).debug_flags, c.expected) << c.flags.size() << " flags";
    vexil_renderer_options_drop(options);
  }
}

// Kernel names of the process's threads, by thread id.
std::map<std::string, std::string> thread_names() {
  std::map<std::string, std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // getline strips the newline that ends comm, so names compare directly.
    std::getline(comm, name);
    names[task.path().filename().string()] = name;
  }
  return names;
}

// A renderer started from these options uses their pool instead of building named workers.
TEST(RendererOptionsExportTest, OptionsCarryAPoolOf22UnnamedThreads) {
  const auto before = thread_names();
  // On Linux a new thread inherits its creator's name, so a worker that was never named still
  // shows this one.
  const std::string process_name = before.begin()->second;
  VexilRendererOptions* options = vexil_renderer_options_default();
  ASSERT_NE(options_in(options).worker_pool, nullptr);
  EXPECT_EQ(options_in(options).worker_pool->num_threads(), 22u);
  size_t started = 0;
  for (const auto& [tid, name] : thread_names()) {
    // Threads alive before the options were made are skipped, leaving those the call started.
    if (before.count(tid) != 0) continue;
    ++started;
    EXPECT_EQ(name, process_name) << "thread " << tid << " has a name of its own";
  }
  EXPECT_EQ(started, 22u);
  vexil_renderer_options_drop(options);
  // The count is read straight after the drop, so the drop has to wait for the workers to end.
  EXPECT_EQ(thread_names().size(), before.size()) << "dropping the options stops the pool";
}

TEST(RendererOptionsExportTest, DefaultsAreTheEngineDefaults) {
  VexilRendererOptions* options = vexil_renderer_options_default();
  const RendererOptions& o = options_in(options);
  // Comparing with a default-constructed value lets these two checks follow the engine's defaults,
  // while the others pin fixed values.
  const RendererOptions defaults;
  EXPECT_EQ(o.debug_flags, 0u);
  EXPECT_EQ(o.clear_color, defaults.clear_color);
  EXPECT_EQ(o.enable_aa, defaults.enable_aa);
  EXPECT_FALSE(o.low_priority_scene_builder);
  EXPECT_FALSE(o.compositor_config.is_native());
  vexil_renderer_options_drop(options);
}

}  // namespace
}  // namespace vexil
