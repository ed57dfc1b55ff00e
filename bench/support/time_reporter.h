// The console report of a benchmark program that prints ratios after its runs: it keeps each
// run's real time per iteration, in seconds, by the run's name ("/min_time:…" and "/real_time"
// dropped).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::bench {

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    constexpr std::string_view kRealTimeSuffix = "/real_time";
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      if (name.ends_with(kRealTimeSuffix)) name.resize(name.size() - kRealTimeSuffix.size());
      if (const size_t at = name.find("/min_time:"); at != std::string::npos) {
        const size_t end = name.find('/', at + 1);
        name.erase(at, end == std::string::npos ? std::string::npos : end - at);
      }
      seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> seconds_of(const std::string& name) const {
    auto it = seconds.find(name);
    return it == seconds.end() ? std::nullopt : std::optional<double>(it->second);
  }

  // "<kind>: 100000/10000 time ratio r (goal <= 11)" when both sizes ran; linear growth is 10.
  void print_growth(const std::string& kind) const {
    const auto small = seconds_of(kind + "/10000");
    const auto large = seconds_of(kind + "/100000");
    if (small && large) {
      std::printf("%s: 100000/10000 time ratio %.2f (goal <= 11)\n", kind.c_str(), *large / *small);
    }
  }

  std::map<std::string, double> seconds;
};

}  // namespace vexil::bench
