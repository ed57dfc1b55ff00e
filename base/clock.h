// Clocks: a monotonic clock in nanoseconds (timings, delays, profiling windows) and a wall clock
// (frame stamps, cache expiry, the API recording's file name and line stamps) with local-time
// strftime formatting and RFC 3339 UTC stamps.
//
// Both clocks are read through the process-wide `Clock`; tests install a `ManualClock` with
// `ScopedClock` to make every reading exact.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexil {

// A point on the wall clock: nanoseconds since 1970-01-01T00:00:00Z (negative before it). The
// default value is the epoch itself, which doubles as the "never" stamp of cache entries.
struct WallTime {
  int64_t unix_ns = 0;

  static constexpr WallTime from_unix_seconds(int64_t seconds) {
    return WallTime{seconds * 1'000'000'000};
  }
  static constexpr WallTime from_unix_ms(int64_t ms) { return WallTime{ms * 1'000'000}; }

  // Whole seconds since the epoch and the nanoseconds within that second (always 0..999'999'999,
  // also before the epoch).
  constexpr int64_t unix_seconds() const {
    int64_t s = unix_ns / 1'000'000'000;
    if (unix_ns % 1'000'000'000 < 0) --s;
    return s;
  }
  constexpr uint32_t subsec_nanos() const {
    return static_cast<uint32_t>(unix_ns - unix_seconds() * 1'000'000'000);
  }
  constexpr uint32_t subsec_millis() const { return subsec_nanos() / 1'000'000; }

  // How long after `earlier` this time lies; absent when the clock went backwards in between.
  constexpr std::optional<std::chrono::nanoseconds> duration_since(WallTime earlier) const {
    if (unix_ns < earlier.unix_ns) return std::nullopt;
    return std::chrono::nanoseconds(unix_ns - earlier.unix_ns);
  }

  constexpr WallTime operator+(std::chrono::nanoseconds d) const {
    return WallTime{unix_ns + d.count()};
  }
  constexpr WallTime operator-(std::chrono::nanoseconds d) const {
    return WallTime{unix_ns - d.count()};
  }
  constexpr auto operator<=>(const WallTime&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since an arbitrary fixed point; never decreases.
  virtual uint64_t monotonic_ns() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The operating system's clocks.
const Clock& system_clock();

// The clock every reading below goes through: the system clock unless a test installed another.
const Clock& current_clock();

inline uint64_t monotonic_ns() { return current_clock().monotonic_ns(); }
inline WallTime wall_now() { return current_clock().wall_now(); }

// Installs `clock` process-wide for its lifetime and restores the previous one afterwards. The
// clock must outlive every thread that reads it while installed.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// A clock that moves only when told to; safe to read and move from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t monotonic_ns = 0, WallTime wall = WallTime{})
      : monotonic_ns_(monotonic_ns), wall_ns_(wall.unix_ns) {}

  uint64_t monotonic_ns() const override { return monotonic_ns_.load(std::memory_order_acquire); }
  WallTime wall_now() const override { return WallTime{wall_ns_.load(std::memory_order_acquire)}; }

  void set_monotonic_ns(uint64_t ns) { monotonic_ns_.store(ns, std::memory_order_release); }
  void set_wall(WallTime t) { wall_ns_.store(t.unix_ns, std::memory_order_release); }
  // Moves both clocks forward by `d`.
  void advance(std::chrono::nanoseconds d);

 private:
  std::atomic<uint64_t> monotonic_ns_;
  std::atomic<int64_t> wall_ns_;
};

enum class TimeZone { Local, Utc };

// `t` broken down in the given zone and formatted with a strftime pattern ("%Y%m%d_%H%M%S").
// Absent when the time cannot be broken down or the pattern produces no text (an empty pattern
// gives an empty text).
std::optional<std::string> format_time(WallTime t, std::string_view pattern, TimeZone zone);

inline std::optional<std::string> format_local(WallTime t, std::string_view pattern) {
  return format_time(t, pattern, TimeZone::Local);
}

enum class Rfc3339Precision { Seconds, Millis };

// RFC 3339 in UTC: "2026-12-19T13:05:02Z", or with Millis "2026-12-19T13:05:02.005Z". Seconds are
// truncated, never rounded up into the next second.
std::string rfc3339_utc(WallTime t, Rfc3339Precision precision = Rfc3339Precision::Seconds);

}  // namespace vexil
