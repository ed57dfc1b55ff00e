// The profiler overlay: a heads-up display of the engine's counters drawn over every rendered
// frame while profiling is on. `Profiler` keeps what lives from frame to frame (history graphs,
// averaged times, the GPU-frame history, per-counter cool-downs of the smart style);
// `draw_profile` turns one frame's counters into text, quads and rectangles queued on the debug
// renderer, which draws them at the end of the frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "geom/units.h"
#include "vexil/src/device/query_gl.h"
#include "vexil/src/profiler.h"

namespace vexil {

class DebugRenderer;

// Line height of the overlay's text, in pixels.
inline constexpr float kProfileLineHeight = 20.9f;

// One history curve, newest sample first.
struct ProfileGraph {
  static constexpr size_t kMaxSamples = 600;

  ProfileGraph(std::string_view short_description, std::string_view unit, double scale)
      : short_description(short_description), unit(unit), scale(scale) {}

  // Drops the oldest sample when full, then stores raw × scale at the front.
  void push(double raw);
  // Draws the curve with its content's top-left corner at (x, y) and returns the panel's
  // rectangle.
  geom::DeviceRect draw_graph(float x, float y, std::string_view title,
                              DebugRenderer& debug_renderer) const;

  std::deque<float> values;
  std::string_view short_description;
  std::string_view unit;
  double scale = 1.0;
};

enum class OverlayStyle : uint8_t { Full = 0, Compact = 1, Smart = 2 };

// The renderer's own timers of one frame.
struct RendererProfileTimers {
  RendererProfileTimers() : cpu_time("Renderer CPU Time"), gpu_time("GPU Time") {}

  TimeProfileCounter cpu_time;
  // Set by `Profiler::draw_profile` to the sum of the frame's GPU timers.
  TimeProfileCounter gpu_time;
  // The frame's GPU timers; taken by `Profiler::draw_profile`.
  std::vector<GpuTimer> gpu_samples;
};

// A GPU frame of the timeline: its total time and its timers in order.
struct GpuFrame {
  uint64_t total_time_ns = 0;
  std::vector<GpuTimer> timers;
};

// A counter of a `draw_counters` block: any listed counter, or a time reading.
using ProfileCounterRef = std::variant<const ProfileCounter*, const TimeProfileCounter*>;

class Profiler {
 public:
  static constexpr size_t kMaxGpuFrames = 20;
  static constexpr size_t kSmartCooldowns = 18;
  // Frames a counter of the smart style stays on screen after its reading left its range.
  static constexpr int32_t kCooldownFrames = 40;

  Profiler();

  // `frame_profiles` are the counters of every document frame drawn this time, in drawing
  // order; `screen_fraction` is 1 / (framebuffer width × height). Takes the timers' GPU
  // samples and sets their "GPU Time".
  void draw_profile(std::span<const FrameProfileCounters> frame_profiles,
                    const BackendProfileCounters& backend, const RendererProfileCounters& renderer,
                    RendererProfileTimers& renderer_timers, std::span<const GpuSampler> samplers,
                    float screen_fraction, DebugRenderer& debug_renderer, OverlayStyle style);

  // One block of labelled readings in the left or right column; that column continues below it.
  // With cool-downs (one per counter) a counter is shown only while its cool-down runs.
  void draw_counters(std::span<const ProfileCounterRef> counters,
                     std::optional<std::span<int32_t>> cooldowns, DebugRenderer& debug_renderer,
                     bool left_column);

  const ProfileGraph& backend_graph() const { return backend_graph_; }
  const ProfileGraph& renderer_graph() const { return renderer_graph_; }
  const ProfileGraph& gpu_graph() const { return gpu_graph_; }
  const std::deque<GpuFrame>& gpu_frames() const { return gpu_frames_; }
  const std::vector<int32_t>& cooldowns() const { return cooldowns_; }
  const AverageTimeProfileCounter& gpu_time() const { return gpu_time_; }
  // Where the next block of each column starts: (x, y).
  geom::DevicePoint left_column() const { return {x_left_, y_left_}; }
  geom::DevicePoint right_column() const { return {x_right_, y_right_}; }

 private:
  void draw_full_style(std::span<const FrameProfileCounters> frame_profiles,
                       const BackendProfileCounters& backend,
                       const RendererProfileCounters& renderer,
                       const RendererProfileTimers& renderer_timers,
                       std::span<const GpuSampler> samplers, float screen_fraction,
                       DebugRenderer& debug_renderer);
  void draw_compact_style(const BackendProfileCounters& backend,
                          const RendererProfileCounters& renderer, DebugRenderer& debug_renderer);
  void draw_smart_style(const BackendProfileCounters& backend,
                        const RendererProfileCounters& renderer, DebugRenderer& debug_renderer);
  void draw_gpu_cache_bars(const GpuCacheProfileCounters& counters, DebugRenderer& debug_renderer);
  void draw_frame_bars(const FrameProfileCounters& counters, DebugRenderer& debug_renderer);
  void draw_gpu_timeline(DebugRenderer& debug_renderer) const;

  ProfileGraph backend_graph_;
  ProfileGraph renderer_graph_;
  ProfileGraph gpu_graph_;
  ProfileGraph ipc_graph_;
  ProfileGraph scene_build_graph_;
  ProfileGraph blob_raster_graph_;
  AverageTimeProfileCounter backend_time_;
  AverageTimeProfileCounter renderer_time_;
  AverageTimeProfileCounter gpu_time_;
  AverageTimeProfileCounter ipc_time_;
  std::deque<GpuFrame> gpu_frames_;
  std::vector<int32_t> cooldowns_;
  float x_left_ = 0, y_left_ = 0, x_right_ = 0, y_right_ = 0;
};

}  // namespace vexil
