// The frame benchmark's GL timing layer: it times only the calls the rendering thread makes
// inside the render, and counts those of other threads apart.
#include "bench/frame/timed_gl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/gl/fake_gl.h"

namespace vexil::frame_bench {
namespace {

constexpr auto kFinishTime = std::chrono::milliseconds(20);

// A driver whose glFinish takes at least a known time.
class SlowFinishGl : public test::NullGlTable {
 public:
  void finish() override { std::this_thread::sleep_for(kFinishTime); }
};

TEST(TimedGlTable, TimesTheRenderingThreadsCallsInsideTheRenderOnly) {
  TimedGlTable timed(std::make_shared<SlowFinishGl>());

  // Calls before and after the render, and another thread's during it, add no time.
  timed.finish();
  timed.begin_render();
  std::thread([&] {
    timed.finish();
    timed.flush();
  }).join();
  timed.end_render();
  timed.finish();
  TimedGlTable::Totals totals = timed.take();
  EXPECT_EQ(totals.gl_ns, 0u);
  EXPECT_EQ(totals.calls, 0u);
  EXPECT_EQ(totals.other_thread_calls, 2u);

  // The rendering thread's calls inside the render are timed, and `take` starts the sums again.
  timed.begin_render();
  timed.finish();
  timed.flush();
  timed.end_render();
  totals = timed.take();
  EXPECT_GE(totals.gl_ns,
            static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(kFinishTime).count()));
  EXPECT_EQ(totals.calls, 2u);
  EXPECT_EQ(totals.other_thread_calls, 0u);
  totals = timed.take();
  EXPECT_EQ(totals.gl_ns, 0u);
  EXPECT_EQ(totals.calls, 0u);
}

}  // namespace
}  // namespace vexil::frame_bench
