/*
 * Passes each log record to the active in-memory capture sink, if there is one, and then to a
 * spdlog logger that writes to standard error. One process-wide atomic holds the threshold;
 * enabled compares against it, but write does no filtering, so callers have to ask enabled first.
 * A CaptureSink replaces that threshold for its lifetime. One mutex guards which sink is active
 * and each sink has another for its records; write takes them in that order.
 */
#include "base/log.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace vexil::log {
namespace {

Level level_from_env() {
  // A host sees warnings and errors unless it asks for more (or less).
  const char* value = std::getenv("VEXIL_LOG");
  if (value == nullptr) return Level::Warn;
  std::string_view v(value);
  if (v == "error") return Level::Error;
  if (v == "info") return Level::Info;
  if (v == "debug") return Level::Debug;
  if (v == "trace") return Level::Trace;
  // An unrecognised value also ends up here. Matching is exact, so "DEBUG" gives Warn.
  return Level::Warn;
}

// The environment is read once, on first use; later changes to VEXIL_LOG have no effect.
std::atomic<int>& max_level_cell() {
  static std::atomic<int> level{static_cast<int>(level_from_env())};
  return level;
}

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}
// Hold capture_mutex for as long as the returned reference is used.
CaptureSink*& active_capture() {
  static CaptureSink* sink = nullptr;
  return sink;
}

// Standard error, one write per record: the level is coloured on a terminal, and the whole record
// (colour codes included) goes out with a single fwrite, so that a line another thread writes to
// standard error at the same time lands before or after it, never inside it.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StderrSink()
      : colour_(spdlog::details::os::in_terminal(stderr) &&
                spdlog::details::os::is_color_terminal()) {}

 protected:
  // base_sink calls this with its own mutex held, so the formatter is used by one thread at a
  // time.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view text(formatted.data(), formatted.size());
    // The formatter sets this range from the %^ and %$ marks in the pattern; an empty range leaves
    // nothing to colour.
    if (colour_ && msg.color_range_end > msg.color_range_start) {
      std::string out;
      // The longest colour code takes 9 bytes and the reset 3, so 16 spare bytes avoid a second
      // allocation.
      out.reserve(text.size() + 16);
      out.append(text.substr(0, msg.color_range_start));
      out.append(colour_of(msg.level));
      out.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      out.append("\033[m");
      out.append(text.substr(msg.color_range_end));
      std::fwrite(out.data(), 1, out.size(), stderr);
    } else {
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    std::fflush(stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  static std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::err: return "\033[31m\033[1m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::debug: return "\033[36m";
      default: return "\033[37m";
    }
  }
  bool colour_;
};

// Engine threads (the worker pool, the backend) live until the process ends and may log after
// static destructors have run, so the logger is built once in static storage and never destroyed.
spdlog::logger& backend() {
  using Holder = std::shared_ptr<spdlog::logger>;
  alignas(Holder) static unsigned char storage[sizeof(Holder)];
  static Holder* logger = [] {
    auto sink = std::make_shared<StderrSink>();
    auto l = std::make_shared<spdlog::logger>("vexil", sink);
    l->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$] %v", spdlog::pattern_time_type::utc);
    // A spdlog logger starts at info, which would drop debug and trace records that enabled had
    // let through.
    l->set_level(spdlog::level::trace);
    return ::new (static_cast<void*>(storage)) Holder(std::move(l));
  }();
  return **logger;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_max_level(Level level) { max_level_cell().store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(max_level_cell().load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view /*target*/) {
  // Needs the enumerators numbered from most to least severe: under Warn, Error passes and Info
  // does not. A relaxed load is enough, as the level guards no other data.
  return static_cast<int>(level) <= max_level_cell().load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  {
    // Held across push because the sink's destructor takes the same mutex, so the sink cannot go
    // away midway. It is released before the slower write to standard error.
    std::lock_guard lock(capture_mutex());
    if (CaptureSink* sink = active_capture()) sink->push(level, target, message);
  }
  // The message is an argument, not the format string, so braces in it print as they are.
  backend().log(to_spdlog(level), "{}: {}", target, message);
}

CaptureSink::CaptureSink(Level level) : previous_level_(max_level()) {
  std::lock_guard lock(capture_mutex());
  active_capture() = this;
  set_max_level(level);
}

CaptureSink::~CaptureSink() {
  std::lock_guard lock(capture_mutex());
  // A sink that a newer one has replaced must not unregister the newer one. The level below is
  // restored regardless, so nested sinks should be destroyed in reverse order.
  if (active_capture() == this) active_capture() = nullptr;
  set_max_level(previous_level_);
}

void CaptureSink::push(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  // The views are copied into strings because the record outlives the call.
  records_.push_back(Record{level, std::string(target), std::string(message)});
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep logging.
std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.target == target) out.push_back(r.message);
  return out;
}

// Both texts must match in full; a part of a message is not found.
bool CaptureSink::contains(std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.target == target && r.message == message) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace vexil::log
