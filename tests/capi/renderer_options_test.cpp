// The debug flags that the options exports insert, read back from the options in the handle.
#include "vexil/src/renderer/options.h"

extern "C" {
#include "capi/include/vexil.h"
}

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "hamper/boxes.h"

namespace vexil {
namespace {

const RendererOptions& options_in(VexilRendererOptions* handle) {
  return *reinterpret_cast<hamper::ValueBox<RendererOptions>*>(handle)->value;
}

TEST(RendererOptionsExportTest, InsertedFlagsSetTheirBitsAndOthersChangeNothing) {
  struct Case {
    std::initializer_list<int32_t> flags;
    uint32_t expected;
  };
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
    for (int32_t flag : c.flags) vexil_renderer_options_debug_flags_insert(options, flag);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(options_in(options).debug_flags, c.expected) << c.flags.size() << " flags";
    vexil_renderer_options_drop(options);
  }
}

TEST(RendererOptionsExportTest, DefaultsAreTheEngineDefaults) {
  VexilRendererOptions* options = vexil_renderer_options_default();
  const RendererOptions& o = options_in(options);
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
