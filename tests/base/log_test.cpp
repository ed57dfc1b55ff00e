/*
 * Checks that log macros reach a CaptureSink with their level, target and formatted message, and
 * that the maximum level filters them. The threaded test compares two outputs of the same records,
 * the sink and the captured stderr. Each test creates its sink before logging, since the sink's
 * level decides what gets through.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vexil::log {
namespace {

TEST(Log, CaptureSinkRecordsLevelTargetAndMessage) {
  CaptureSink sink(Level::Debug);
  VX_WARN("vexil::renderer", "missing key {}", 7);
  VX_DEBUG("sunder::bsp", "split");
  // Trace is more verbose than the sink's Debug level, so only the two records above arrive.
  VX_TRACE("sunder::bsp", "too verbose for the sink");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "vexil::renderer");
  EXPECT_EQ(records[0].message, "missing key 7");
  EXPECT_TRUE(sink.contains("sunder::bsp", "split"));
}

TEST(Log, EnabledFollowsTheMaximumLevel) {
  CaptureSink sink(Level::Warn);
  EXPECT_TRUE(enabled(Level::Error, "vexil::renderer"));
  EXPECT_TRUE(enabled(Level::Warn, "vexil::renderer"));
  EXPECT_FALSE(enabled(Level::Info, "vexil::renderer"));
}

// Engine threads log at the same time: no record is lost or torn, and each thread's records keep
// their order.
TEST(Log, RecordsFromSeveralThreadsArriveWholeAndInOrderPerThread) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 300;
  CaptureSink sink(Level::Info);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) VX_WARN("vexil::test", "thread {} record {}", t, i);
    });
  }
  // All threads must finish before stderr is collected, or late records would be missing from it.
  for (std::thread& thread : threads) thread.join();
  const std::string written = testing::internal::GetCapturedStderr();

  // The record number expected next from each thread. Threads may interleave freely, but a lost,
  // repeated or reordered record breaks the count of its own thread.
  std::vector<int> next(kThreads, 0);
  for (const std::string& message : sink.messages("vexil::test")) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "thread %d record %d", &t, &i), 2) << message;
    ASSERT_TRUE(t >= 0 && t < kThreads) << message;
    ASSERT_EQ(i, next[t]++) << message;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
  size_t lines = 0;
  for (char c : written) lines += c == '\n';
  // One line per record, 3 times 300 or 900 in all; a message split over lines or a missing
  // newline changes the count.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vexil::log
