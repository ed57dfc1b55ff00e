/*
 * Checks how profile counters turn samples into averages, texts and verdicts on expected ranges,
 * with a clock that the tests move by hand. An averaging counter collects samples in a window and
 * publishes their integer mean and maximum when a set call comes more than 500 ms after the
 * window's start. That call closes the old window first and puts its own sample into the new one,
 * so tests move the clock before set, and the published figures lack the sample that triggered
 * them.
 */
#include "vexil/src/profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"

namespace vexil {
namespace {

using std::chrono::milliseconds;

class ProfileCounterTest : public ::testing::Test {
 protected:
  // One millisecond is 1,000,000 ns. The time is absolute, so it can also be set backwards.
  void at_ms(uint64_t ms) { clock_.set_monotonic_ns(ms * 1'000'000); }

  ManualClock clock_{0};
  // Declared after clock_, which it refers to: members are built in this order and destroyed in
  // reverse, so the clock exists as long as the scope does.
  ScopedClock scoped_{clock_};
};

TEST_F(ProfileCounterTest, AverageReadsZeroUntilTheFirstWindowCloses) {
  AverageIntProfileCounter c("c");
  for (uint64_t ms : {100, 200, 500}) {  // 500 ms after the start is still inside the window
    at_ms(ms);
    c.set(9);
  }
  EXPECT_EQ(c.window.avg_value, 0u);
  EXPECT_EQ(c.window.max_value, 0u);
  EXPECT_EQ(c.value(), "0 (max 0)");
  EXPECT_EQ(c.window.num_samples, 3u);
}

TEST_F(ProfileCounterTest, ClosingWindowPublishesIntegerMeanAndMaximum) {
  AverageIntProfileCounter c("c");
  at_ms(100);
  c.set(3);
  at_ms(200);
  c.set(4);
  at_ms(501);
  c.set(7);  // closes [0, 501): mean 7 / 2 = 3, max 4; 7 opens the next window
  EXPECT_EQ(c.value(), "3 (max 4)");
  EXPECT_EQ(c.window.start_ns, 501'000'000u);
  EXPECT_EQ(c.window.num_samples, 1u);

  at_ms(900);
  c.set(2);
  EXPECT_EQ(c.value(), "3 (max 4)");  // still inside the window opened at 501 ms
  // 501 ms after the start at 501, so the window closes with the samples 7 and 2. The 1 goes to
  // the next window.
  at_ms(1002);
  c.set(1);
  EXPECT_EQ(c.value(), "4 (max 7)");  // (7 + 2) / 2
}

TEST_F(ProfileCounterTest, WindowClosingWithoutSamplesKeepsItsStart) {
  AverageIntProfileCounter c("c");
  at_ms(2000);
  c.set(10);  // the idle window has nothing to publish and keeps its start at 0
  EXPECT_EQ(c.window.start_ns, 0u);
  EXPECT_EQ(c.value(), "0 (max 0)");
  at_ms(2100);
  c.set(20);  // more than 500 ms after 0: publishes the single sample
  EXPECT_EQ(c.value(), "10 (max 10)");
  EXPECT_EQ(c.window.start_ns, 2'100'000'000u);
}

TEST_F(ProfileCounterTest, GetPrefersTheFrameValueAndSetClearsIt) {
  AverageIntProfileCounter c("c");
  at_ms(10);
  c.set(6);
  at_ms(600);
  c.set(6);  // publishes 6
  c.add(2);
  c.add(3);
  // While the frame value is nonzero, get returns it, here 2 + 3, and not the published 6.
  EXPECT_EQ(c.get(), 5u);
  c.set(c.get());
  EXPECT_EQ(c.window.current_value, 0u);
  // With the frame value cleared, get falls back to the published average. The 5 just sampled
  // doesn't count yet, as the window opened at 600 ms is still open.
  EXPECT_EQ(c.get(), 6u);
}

TEST_F(ProfileCounterTest, ClockBehindTheWindowStartKeepsTheWindowOpen) {
  at_ms(1000);
  AverageIntProfileCounter c("c");
  at_ms(0);
  c.set(5);
  EXPECT_EQ(c.window.start_ns, 1'000'000'000u);
  EXPECT_EQ(c.window.num_samples, 1u);
  EXPECT_EQ(c.value(), "0 (max 0)");
}

TEST_F(ProfileCounterTest, AverageTimeTexts) {
  AverageTimeProfileCounter ms("t");
  AverageTimeProfileCounter fps("f", std::nullopt, std::nullopt, /*display_fps=*/true);
  EXPECT_EQ(ms.value(), "0.00 ms (max 0.00 ms)");
  // A rate is one second divided by the average time, so an average of 0 gives infinity.
  EXPECT_EQ(fps.value(), "inf fps");

  at_ms(1);
  ms.set(1'000'000);
  ms.set(2'000'000);
  fps.set(16'666'667);
  at_ms(502);
  // Closes the windows that began at 0. The times 1 ms and 2 ms average to 1.50 ms, and 16,666,667
  // ns give 59.999999 per second, shown as 60.00.
  ms.set(0);
  fps.set(0);
  EXPECT_EQ(ms.value(), "1.50 ms (max 2.00 ms)");
  EXPECT_EQ(fps.value(), "60.00 fps");
}

TEST_F(ProfileCounterTest, ValueTexts) {
  IntProfileCounter i("i");
  i.set(12345);
  ResourceProfileCounter r("r");
  // 3 << 19 is 1,572,864 bytes, and a megabyte here is 1 << 20 bytes, which makes 1.5.
  r.set(3, 3 << 19);  // 1.5 MB
  ResourceProfileCounter small("s");
  small.set(0, 5243);  // 0.005000... MB rounds to 0.01
  PercentageProfileCounter p("p", 0.125f);
  TimeProfileCounter t("t");
  t.nanoseconds = 1'234'567;
  TimeProfileCounter t_fps("t", std::nullopt, /*display_fps=*/true);
  TimeProfileCounter t_fps60("t", std::nullopt, /*display_fps=*/true);
  // 20,000,000 ns is a fiftieth of a second, hence 50 fps.
  t_fps60.nanoseconds = 20'000'000;

  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {i.value(), "12345"},           {r.value(), "3 (1.50 MB)"}, {small.value(), "0 (0.01 MB)"},
      {p.value(), "12.50%"},          {t.value(), "1.23 ms"},     {t_fps.value(), "inf fps"},
      {t_fps60.value(), "50.00 fps"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.want);
}

TEST_F(ProfileCounterTest, ExpectationsOfTheCounterSets) {
  BackendProfileCounters b;
  ResourceProfileCounters& res = b.resources;

  // Writing and checking are stored as functions because several cases use the same counter.
  // Called while the table is built, later writes would replace earlier ones before the loop
  // checks them.
  struct Case {
    const char* what;
    std::function<void()> write;
    std::function<bool()> expected;
    bool want;
  };
  const uint64_t mb = 1 << 20;
  // Ranges exclude their upper end: 49 templates pass and 50 don't. Count and size must both fit,
  // so a single template of 40 MB fails by its size.
  const Case cases[] = {
      {"content slices have no range", [&] { res.content_slices.set(~0ull); },
       [&] { return res.content_slices.is_expected(); }, true},
      {"49 font templates", [&] { res.font_templates.set(49, 0); },
       [&] { return res.font_templates.is_expected(); }, true},
      {"50 font templates", [&] { res.font_templates.set(50, 0); },
       [&] { return res.font_templates.is_expected(); }, false},
      {"40 MB of font templates", [&] { res.font_templates.set(1, 40 * mb); },
       [&] { return res.font_templates.is_expected(); }, false},
      // 0.2 MB is 209715.2 bytes.
      {"display lists just under 0.2 MB", [&] { b.ipc.display_lists.set(1'000'000, 209'715); },
       [&] { return b.ipc.display_lists.is_expected(); }, true},
      {"display lists at 0.2 MB", [&] { b.ipc.display_lists.set(0, 209'716); },
       [&] { return b.ipc.display_lists.is_expected(); }, false},
      {"backend time 5.999999 ms", [&] { b.total_time.nanoseconds = 5'999'999; },
       [&] { return b.total_time.is_expected(); }, true},
      {"backend time 6 ms", [&] { b.total_time.nanoseconds = 6'000'000; },
       [&] { return b.total_time.is_expected(); }, false},
      {"unpublished GPU cache rows: max 0 is below [1, 50)", [] {},
       [&] { return res.gpu_cache.allocated_rows.is_expected(); }, false},
      {"unpublished blocks updated: max 0 is inside [0, 1000)", [] {},
       [&] { return res.gpu_cache.updated_blocks.is_expected(); }, true},
      {"an interned kind has no range", [&] { b.intern.text_run.set(~0ull, ~0ull); },
       [&] { return b.intern.text_run.is_expected(); }, true},
  };
  for (const Case& c : cases) {
    c.write();
    EXPECT_EQ(c.expected(), c.want) << c.what;
  }
  EXPECT_TRUE(PercentageProfileCounter("p", 50.0f).is_expected());
}

TEST_F(ProfileCounterTest, AverageExpectationChecksThePublishedAverageAndMaximum) {
  AverageIntProfileCounter both("c", ExpectedRange<uint64_t>{0, 10},
                                ExpectedRange<uint64_t>{0, 20});
  // Each call opens a new window with its samples; the first one closes the previous window.
  auto window = [&](std::vector<uint64_t> samples) {
    // 501 ms is just past the window's length, so the next sample can close it.
    clock_.advance(milliseconds(501));
    for (uint64_t s : samples) both.set(s);
  };
  // The first 9 finds no samples to publish and leaves the start at 0, so the second 9 publishes
  // it and opens a window of its own.
  window({9, 9});
  window({1, 19});
  EXPECT_TRUE(both.is_expected());
  // Publishes the samples 1 and 19: the average of 10 is out of range although the maximum of 19
  // still fits.
  window({25, 0, 0, 0});
  EXPECT_FALSE(both.is_expected()) << "average 10 leaves [0, 10)";
  // Publishes 25, 0, 0, 0: 25 / 4 is 6 in integers, so this time the maximum alone fails.
  window({0});
  EXPECT_FALSE(both.is_expected()) << "average 6, maximum 25 leaves [0, 20)";

  RendererProfileCounters r;
  r.draw_calls.set(100);
  clock_.advance(milliseconds(501));
  r.draw_calls.set(0);
  EXPECT_FALSE(r.draw_calls.is_expected()) << "maximum 100 leaves [1, 100)";
}

TEST_F(ProfileCounterTest, RendererResetSamplesOnlyNonzeroFrameValues) {
  at_ms(100);
  RendererProfileCounters r;
  EXPECT_EQ(r.draw_calls.window.start_ns, 100'000'000u);
  r.vertices.add(600);
  r.color_targets.add(2);
  // Reset turns nonzero frame values into samples and clears them. Adding zeros as well would pull
  // the averages down for frames in which nothing was counted.
  r.reset();
  EXPECT_EQ(r.draw_calls.window.num_samples, 0u) << "a frame without draw calls adds no sample";
  EXPECT_EQ(r.vertices.window.num_samples, 1u);
  EXPECT_EQ(r.vertices.window.sum, 600u);
  EXPECT_EQ(r.vertices.window.current_value, 0u);
  EXPECT_EQ(r.color_targets.window.num_samples, 1u);

  r.texture_data_uploaded.add(4);
  r.total_picture_tiles.add(1);
  r.reset();
  // Still one sample: the first reset cleared the vertices, and none were added since.
  EXPECT_EQ(r.vertices.window.num_samples, 1u);
  EXPECT_EQ(r.texture_data_uploaded.window.num_samples, 1u);
  EXPECT_EQ(r.total_picture_tiles.window.num_samples, 1u);
  EXPECT_EQ(r.frame_counter.get(), 0u) << "the caller counts frames";
}

TEST_F(ProfileCounterTest, CopiedSetKeepsItsWindowsAndReadings) {
  BackendProfileCounters b;
  b.resources.gpu_cache.allocated_rows.set(4);
  b.intern.clip.set(2, 64);
  // The copy has its own window, so the 8 set afterwards on the source doesn't reach its sum of 4.
  BackendProfileCounters copy = b;
  b.resources.gpu_cache.allocated_rows.set(8);
  EXPECT_EQ(copy.resources.gpu_cache.allocated_rows.window.sum, 4u);
  EXPECT_EQ(copy.intern.clip.value(), "2 (0.00 MB)");

  const ProfileCounter& as_counter = copy.intern.clip;
  EXPECT_EQ(as_counter.description(), "Interned clips");
}

TEST_F(ProfileCounterTest, ProfileAddsElapsedTimeAndReturnsTheResult) {
  TimeProfileCounter t("t");
  // The elapsed time is added to what the counter already holds, so 3 ms here and 2 ms from the
  // next call make 5 ms. The callable may return a value or nothing.
  EXPECT_EQ(t.profile([&] {
    clock_.advance(milliseconds(3));
    return 42;
  }),
            42);
  t.profile([&] { clock_.advance(milliseconds(2)); });
  EXPECT_EQ(t.nanoseconds, 5'000'000u);

  // A unique_ptr can't be copied, so the result must be moved out. The clock stands still during
  // this call, which leaves the total at 5 ms.
  std::unique_ptr<int> p = t.profile([] { return std::make_unique<int>(7); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
  EXPECT_EQ(t.nanoseconds, 5'000'000u);
}

}  // namespace
}  // namespace vexil
