/*
 * Checks frame numbering. Advancing a stamp raises its own frame id by one, draws a new number
 * from a process-wide counter and reads the installed clock, while subtraction below frame zero
 * aborts.
 */
#include "vexil/src/frame_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/support/death/exact_text.h"

namespace vexil {
namespace {

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);

TEST(FrameIdTest, AdvancingAStampMovesBothCountersAndTheClock) {
  ManualClock clock(0, WallTime::from_unix_seconds(100));
  // Has to stay in scope while the stamps advance, as they take their time from the installed
  // clock.
  ScopedClock installed(clock);
  FrameStamp s{FrameId{4}, WallTime{}, kDoc, GlobalFrameId{0}};
  s.advance();
  FrameStamp t = s;
  t.advance();
  EXPECT_EQ(s.frame_id, FrameId{5});
  EXPECT_EQ(t.frame_id, FrameId{6});
  EXPECT_EQ(t.time, WallTime::from_unix_seconds(100));
  EXPECT_EQ(t.document_id, kDoc);
  // Only the order is checked: other tests in the process draw from the same counter, so the exact
  // numbers depend on what ran before.
  EXPECT_GT(t.global_frame_id, s.global_frame_id);
  EXPECT_GT(s.global_frame_id, GlobalFrameId{0});

  EXPECT_EQ(FrameId{5} - 5, FrameId{0});
  EXPECT_EQ(debug_string(FrameId{5}), "FrameId(5)");
  EXPECT_EQ(debug_string(GlobalFrameId{7}), "GlobalFrameId(7)");
}

TEST(FrameIdTest, TheProcessWideCounterHandsOutEveryNumberOnceAcrossThreads) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      // Each thread appends to its own list, and the outer vector is sized beforehand, so no lock
      // is needed.
      for (int i = 0; i < kEach; ++i) taken[t].push_back(next_global_frame_id().value);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& list : taken) {
    // Within one thread the numbers must rise strictly, though other threads may take some in
    // between.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, a number handed out twice would stand next to itself.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(FrameIdDeathTest, SubtractingBelowFrameZeroIsFatal) {
  EXPECT_DEATH(FrameId{1} - 2, vx_test::exact("Underflow subtracting FrameIds"));
}

}  // namespace
}  // namespace vexil
