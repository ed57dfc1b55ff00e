// Logging facade: levels and targets named after module paths ("vexil::renderer", "sunder::bsp").
// Records go to standard error through the logging backend (private to log.cpp); tests install a
// capturing sink to read them back.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Whether a record of this level for this target would be kept; cheap enough for hot paths.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

// The most verbose level kept for every target (default Warn, or
// VEXIL_LOG=error|warn|info|debug|trace; any other value keeps the default).
void set_max_level(Level level);
Level max_level();

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While alive, every record (at any level up to `level`) is also appended here.
class CaptureSink {
 public:
  explicit CaptureSink(Level level = Level::Trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Records whose target is `target`, messages only.
  std::vector<std::string> messages(std::string_view target) const;
  bool contains(std::string_view target, std::string_view message) const;
  void clear();

  void push(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Level previous_level_;
};

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vexil::log

#define VX_LOG(level, target, ...) \
  ::vexil::log::logf(::vexil::log::Level::level, target, __VA_ARGS__)
#define VX_ERROR(target, ...) VX_LOG(Error, target, __VA_ARGS__)
#define VX_WARN(target, ...) VX_LOG(Warn, target, __VA_ARGS__)
#define VX_INFO(target, ...) VX_LOG(Info, target, __VA_ARGS__)
#define VX_DEBUG(target, ...) VX_LOG(Debug, target, __VA_ARGS__)
#define VX_TRACE(target, ...) VX_LOG(Trace, target, __VA_ARGS__)
