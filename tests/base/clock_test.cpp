/*
 * Checks the process-wide clock and the wall-time helpers built around it. A ManualClock installed
 * through a ScopedClock makes readings predictable, and the system clock is back once the scope
 * ends. The remaining tests cover splitting times into seconds and subseconds, differences, RFC
 * 3339 stamps and strftime-like patterns, mostly around one fixed stamp whose UTC text is known.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace vexil {
namespace {

using namespace std::chrono_literals;

// 2026-12-19T13:05:02Z
constexpr int64_t kStampSeconds = 1797685502;

TEST(Clock, ScopedClockInjectsBothClocksAndRestoresTheSystemClock) {
  ManualClock manual(1000, WallTime::from_unix_seconds(kStampSeconds));
  {
    ScopedClock scope(manual);
    EXPECT_EQ(monotonic_ns(), 1000u);
    EXPECT_EQ(wall_now(), WallTime::from_unix_seconds(kStampSeconds));
    // Moves both clocks: 5 ms is 5,000,000 ns, which added to the starting 1,000 gives 5,001,000.
    manual.advance(5ms);
    EXPECT_EQ(monotonic_ns(), 5'001'000u);
    EXPECT_EQ(wall_now().subsec_millis(), 5u);
    // Readings on another thread see the same injected clock.
    uint64_t seen = 0;
    // The join comes before `seen` is read, so the plain variable needs no further
    // synchronisation.
    std::thread([&] { seen = monotonic_ns(); }).join();
    EXPECT_EQ(seen, 5'001'000u);
  }
  EXPECT_EQ(&current_clock(), &system_clock());
  // Only a loose bound, about ten years before the stamp, so that the test depends little on the
  // date of the machine it runs on.
  EXPECT_GT(wall_now(), WallTime::from_unix_seconds(kStampSeconds - 10LL * 365 * 86400));
}

TEST(Clock, SystemMonotonicClockNeverGoesBack) {
  uint64_t last = monotonic_ns();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = monotonic_ns();
    // Equal readings are allowed, since two calls may fall within one tick of the clock.
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(WallTime, SplitsSecondsAndSubsecondsAlsoBeforeTheEpoch) {
  const WallTime before{-1'500'000'000};  // 1.5 s before the epoch
  // Seconds round down, not toward zero, so that the subsecond part is never negative: -1.5 s is
  // -2 s plus 500,000,000 ns.
  EXPECT_EQ(before.unix_seconds(), -2);
  EXPECT_EQ(before.subsec_nanos(), 500'000'000u);
  const WallTime after{1'999'999'999};
  EXPECT_EQ(after.unix_seconds(), 1);
  EXPECT_EQ(after.subsec_millis(), 999u);
}

TEST(WallTime, DurationSinceIsAbsentWhenTheClockWentBackwards) {
  const WallTime t = WallTime::from_unix_ms(10'000);
  EXPECT_EQ((t + 5s).duration_since(t), std::optional(std::chrono::nanoseconds(5s)));
  EXPECT_EQ(t.duration_since(t), std::optional(std::chrono::nanoseconds(0)));
  // Even one nanosecond backwards gives nullopt, not a negative duration.
  EXPECT_EQ((t - 1ns).duration_since(t), std::nullopt);
}

TEST(Rfc3339, StampsInUtcTruncatedToTheSecondOrMillisecond) {
  struct Case {
    WallTime t;
    Rfc3339Precision precision;
    const char* text;
  };
  const Case cases[] = {
      {WallTime{}, Rfc3339Precision::Seconds, "1970-01-01T00:00:00Z"},
      {WallTime::from_unix_seconds(kStampSeconds) + 5ms, Rfc3339Precision::Seconds,
       "2026-12-19T13:05:02Z"},
      {WallTime::from_unix_seconds(kStampSeconds) + 5ms, Rfc3339Precision::Millis,
       "2026-12-19T13:05:02.005Z"},
      // 999.9 ms stays in its second.
      {WallTime::from_unix_seconds(kStampSeconds) + 999'900us, Rfc3339Precision::Millis,
       "2026-12-19T13:05:02.999Z"},
      {WallTime{-1}, Rfc3339Precision::Millis, "1969-12-31T23:59:59.999Z"},
      {WallTime::from_unix_seconds(951782400), Rfc3339Precision::Seconds, "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_utc(c.t, c.precision), c.text);
}

TEST(FormatTime, LocalTimeFollowsTheTimeZone) {
  // A fixed zone two hours east of UTC ("POSIX TZ": the offset is written with the opposite sign).
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "VXT-2", 1);
  // Makes the C library read the changed TZ; the same call is needed again after restoring it.
  tzset();
  const WallTime t = WallTime::from_unix_seconds(kStampSeconds);
  // 13:05:02 UTC is 15:05:02 two hours further east.
  EXPECT_EQ(format_local(t, "%Y%m%d_%H%M%S"), std::optional<std::string>("20261219_150502"));
  EXPECT_EQ(format_time(t, "%Y%m%d_%H%M%S", TimeZone::Utc),
            std::optional<std::string>("20261219_130502"));
  // An unset TZ is not the same as an empty one, so the two cases are restored differently.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(FormatTime, EmptyAndLongPatterns) {
  const WallTime t = WallTime::from_unix_seconds(kStampSeconds);
  // An empty text is a valid result and must not be mistaken for a failure, which would be
  // nullopt.
  EXPECT_EQ(format_time(t, "", TimeZone::Utc), std::optional<std::string>(""));
  std::string long_pattern;
  std::string expected;
  // The result is 200 times 5 characters, 1000 in all, longer than the 600 of the pattern, so a
  // buffer sized by the pattern would be too small.
  for (int i = 0; i < 200; ++i) {
    long_pattern += "%Y-";
    expected += "2026-";
  }
  EXPECT_EQ(format_time(t, long_pattern, TimeZone::Utc), expected);
}

}  // namespace
}  // namespace vexil
