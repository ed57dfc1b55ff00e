#include "base/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace vexil {
namespace {

class SystemClock final : public Clock {
 public:
  uint64_t monotonic_ns() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  WallTime wall_now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec};
  }
};

// Engine threads may read the clock after `main` has returned and static destructors have run,
// so the system clock is made once and never destroyed, and the installed clock starts out as
// none (the system clock) rather than as a pointer to an object with a destructor.
const SystemClock& system_clock_instance() {
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}
constinit std::atomic<const Clock*> g_clock{nullptr};

bool break_down(WallTime t, TimeZone zone, std::tm& out) {
  const time_t seconds = static_cast<time_t>(t.unix_seconds());
  return zone == TimeZone::Local ? localtime_r(&seconds, &out) != nullptr
                                 : gmtime_r(&seconds, &out) != nullptr;
}

}  // namespace

const Clock& system_clock() { return system_clock_instance(); }

const Clock& current_clock() {
  const Clock* installed = g_clock.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : system_clock_instance();
}

ScopedClock::ScopedClock(const Clock& clock)
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_clock.store(previous_, std::memory_order_release); }

void ManualClock::advance(std::chrono::nanoseconds d) {
  monotonic_ns_.fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_acq_rel);
  wall_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
}

std::optional<std::string> format_time(WallTime t, std::string_view pattern, TimeZone zone) {
  if (pattern.empty()) return std::string();
  std::tm tm{};
  if (!break_down(t, zone, tm)) return std::nullopt;
  const std::string pattern_z(pattern);
  // strftime reports 0 both for "too small" and for an empty result; grow a few times, then give
  // up on patterns that produce nothing.
  std::string out(64 + pattern.size() * 4, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const size_t n = std::strftime(out.data(), out.size(), pattern_z.c_str(), &tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);
  }
  return std::nullopt;
}

std::string rfc3339_utc(WallTime t, Rfc3339Precision precision) {
  std::tm tm{};
  if (!break_down(t, TimeZone::Utc, tm)) {
    // Only times hundreds of billions of years away fail to break down.
    return fmt::format("@{}s", t.unix_seconds());
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900LL,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (precision == Rfc3339Precision::Millis) out += fmt::format(".{:03}", t.subsec_millis());
  out.push_back('Z');
  return out;
}

}  // namespace vexil
