// What the foundation layer does: named threads, the engine hash, debug forms and clocks.
#include "base/clock.h"
#include "base/debug_form.h"
#include "base/hash.h"
#include "base/thread.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Supplies both hooks that main prints: VX_HASH_FIELDS for hash_of and debug_fmt for dbg. A field
// added here must be added to both by hand.
struct FontInstanceKey {
  uint32_t namespace_id;
  uint32_t key;
  VX_HASH_FIELDS(namespace_id, key)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugStruct(out, "FontInstanceKey")
        .field("namespace_id", namespace_id)
        .field("key", key)
        .finish();
  }
};

struct TileId {
  int32_t value;
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "TileId").field(value).finish();
  }
};

}  // namespace

int main() {
  fmt::print("threads\n");
  // Taken before the first spawn, so the printed time also covers the threads' own printing and
  // the joins.
  const uint64_t spawn_start = vexil::monotonic_ns();
  std::mutex print_mutex;
  std::vector<std::thread> threads;
  for (const char* name : {"VXRenderBackend#0", "VXSceneBuilderLP#0"}) {
    // The lambda holds print_mutex by reference, so the threads must be joined before main's
    // locals go away.
    threads.push_back(vexil::spawn_named_thread(name, [&] {
      const std::string registry_name = vexil::current_thread_name().value_or("?");
      // Linux keeps at most 15 bytes of a thread name, and these names have 17 and 18 characters,
      // so the kernel's copy can be shorter than the registry's.
      const std::string kernel_name = vexil::current_kernel_thread_name();
      std::lock_guard lock(print_mutex);
      fmt::print("  registry {:<20} kernel {:<16} ({} bytes)\n", registry_name, kernel_name,
                 kernel_name.size());
    }));
  }
  // Destroying a std::thread that is still joinable ends the program, so each one is joined first.
  for (std::thread& t : threads) t.join();
  fmt::print("  spawned and joined in {} us (monotonic clock)\n",
             (vexil::monotonic_ns() - spawn_start) / 1000);

  const FontInstanceKey key{1, 7};
  fmt::print("hash\n  {} -> {:#018x}\n", vexil::dbg(key), vexil::hash_of(key));

  fmt::print("debug forms\n");
  fmt::print("  {}\n", vexil::dbg(TileId{5}));
  fmt::print("  {}\n", vexil::dbg(std::optional<float>(0.5f)));
  fmt::print("  {}\n", vexil::dbg(std::optional<TileId>()));
  fmt::print("  {}\n", vexil::dbg(std::vector<float>{1.0f, 1e-7f, 0.1f}));

  // A single reading feeds all the lines below, so they show the same instant in different forms.
  const vexil::WallTime now = vexil::wall_now();
  fmt::print("clocks\n");
  fmt::print("  rfc 3339       {}\n", vexil::rfc3339_utc(now));
  fmt::print("  rfc 3339 (ms)  {}\n", vexil::rfc3339_utc(now, vexil::Rfc3339Precision::Millis));
  fmt::print("  recording line {}:{}ms - ...\n", vexil::rfc3339_utc(now), now.subsec_millis());
  fmt::print("  recording file vx-log-{}.log\n",
             vexil::format_local(now, "%Y%m%d_%H%M%S").value_or("?"));
  return 0;
}
