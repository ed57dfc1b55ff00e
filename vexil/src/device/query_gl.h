// GPU timing and command-stream labels. The profiler keeps a ring of per-frame query sets: a
// frame records time-elapsed and samples-passed queries while it is drawn, and its results are
// read when its slot of the ring comes round again, by which time the GPU has normally finished
// them. Debug groups and single markers label the GL command stream for GL debuggers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "gl/gl_function_table.h"
#include "vexil/src/device/gl.h"
#include "vexil_api/src/color.h"

namespace vexil {

inline constexpr std::string_view kQueryLogTarget = "vexil::device::query_gl";

// Query ids each frame profile holds while the kind of query is switched on.
inline constexpr size_t MAX_TIMERS_PER_FRAME = 256;
inline constexpr size_t MAX_SAMPLERS_PER_FRAME = 16;
// Frame profiles in the ring: results are read this many frames after they were recorded.
inline constexpr size_t GPU_PROFILE_FRAMES = 4;

// Names a timer or sampler: the label (also the debug-group label) and the profiler's colour.
struct GpuProfileTag {
  std::string_view label;
  api::ColorF color;
};

struct GpuTimer {
  GpuProfileTag tag;
  // Elapsed GPU time in nanoseconds; 0 until the result is read.
  uint64_t time_ns = 0;
};

struct GpuSampler {
  GpuProfileTag tag;
  // Samples that passed; 0 until the result is read.
  uint64_t count = 0;
};

// The queries of one kind in one frame profile. Entry i uses query id i.
template <typename Entry>
struct GpuQuerySet {
  // Empty while the kind of query is switched off.
  std::vector<gl::GLuint> query_ids;
  std::vector<Entry> entries;
  // The query that is running; 0 when none.
  gl::GLuint running = 0;
};

// What one recorded frame measured.
struct GpuFrameSamples {
  // The device frame the profile recorded (0 for a profile that never recorded one).
  uint64_t frame_id = 0;
  std::vector<GpuTimer> timers;
  std::vector<GpuSampler> samplers;
  // Timers whose result was longer than the whole frame, so could not be a real elapsed time
  // (a driver that lost the start of the query reports its clock's reading); each reads 0.
  size_t discarded_timers = 0;
};

// An open debug group, closed when the marker is destroyed. With method None it is empty and
// holds no GL table.
class GpuMarker {
 public:
  GpuMarker() = default;
  // Opens a group labelled `label`.
  static GpuMarker new_(const gl::SharedGl& gl, std::string_view label, GpuDebugMethod method);
  // A single marker, no group.
  static void place(gl::GlFunctionTable& gl, std::string_view label, GpuDebugMethod method);

  GpuMarker(GpuMarker&& other) noexcept;
  GpuMarker& operator=(GpuMarker&& other) noexcept;
  GpuMarker(const GpuMarker&) = delete;
  GpuMarker& operator=(const GpuMarker&) = delete;
  ~GpuMarker();

  bool is_empty() const { return gl_ == nullptr; }

 private:
  GpuMarker(gl::SharedGl gl, GpuDebugMethod method) : gl_(std::move(gl)), method_(method) {}
  void close();

  gl::SharedGl gl_;
  GpuDebugMethod method_ = GpuDebugMethod::None;
};

// The queries of one frame. Its query ids are generated when a kind is switched on and deleted
// when it is switched off or the profile is destroyed; between those they are reused each frame.
class GpuFrameProfile {
 public:
  GpuFrameProfile(gl::SharedGl gl, GpuDebugMethod method);
  GpuFrameProfile(GpuFrameProfile&& other) noexcept;
  GpuFrameProfile& operator=(GpuFrameProfile&& other) noexcept;
  GpuFrameProfile(const GpuFrameProfile&) = delete;
  GpuFrameProfile& operator=(const GpuFrameProfile&) = delete;
  ~GpuFrameProfile();

  // Switching a kind on or off drops that kind's recorded entries: their ids are replaced.
  void enable_timers(size_t count);
  void disable_timers();
  void enable_samplers(size_t count);
  void disable_samplers();

  void begin_frame(uint64_t frame_id);
  void end_frame();

  // Ends the running timer, opens a debug group labelled with the tag and, while query ids are
  // left, starts a time-elapsed query. The timer runs until the next start_timer or end_frame;
  // the group closes when the returned marker is destroyed.
  [[nodiscard]] GpuMarker start_timer(const GpuProfileTag& tag);
  // Ends the running sampler and, while query ids are left, starts a samples-passed query.
  void start_sampler(const GpuProfileTag& tag);
  void finish_sampler();

  // Takes the recorded entries out and reads their results (blocking until they are ready). A
  // timer cannot have run longer than the time from begin_frame to this read; a result that
  // did is discarded.
  GpuFrameSamples build_samples();

  uint64_t frame_id() const { return frame_id_; }
  bool inside_frame() const { return inside_frame_; }
  const GpuQuerySet<GpuTimer>& timers() const { return timers_; }
  const GpuQuerySet<GpuSampler>& samplers() const { return samplers_; }

 private:
  void release();

  gl::SharedGl gl_;
  GpuQuerySet<GpuTimer> timers_;
  GpuQuerySet<GpuSampler> samplers_;
  uint64_t frame_id_ = 0;
  // The monotonic clock's reading at begin_frame.
  uint64_t begun_ns_ = 0;
  bool inside_frame_ = false;
  GpuDebugMethod debug_method_ = GpuDebugMethod::None;
};

// A ring of frame profiles; the current one records the frame being drawn and, before that,
// hands out the results of the frame it recorded GPU_PROFILE_FRAMES frames earlier.
class GpuProfiler {
 public:
  // Four empty profiles with every kind of query off. Without sample-query support (GL ES has
  // no samples-passed query) enable_samplers logs once and leaves samplers off.
  GpuProfiler(gl::SharedGl gl, GpuDebugMethod method, bool supports_sample_queries);

  GpuProfiler(GpuProfiler&&) noexcept = default;
  GpuProfiler& operator=(GpuProfiler&&) noexcept = default;
  GpuProfiler(const GpuProfiler&) = delete;
  GpuProfiler& operator=(const GpuProfiler&) = delete;
  ~GpuProfiler() = default;

  void enable_timers();
  void disable_timers();
  void enable_samplers();
  void disable_samplers();

  // Results of the current profile, the oldest of the ring. The first discarded timer result is
  // logged once.
  GpuFrameSamples build_samples();
  void begin_frame(uint64_t frame_id);
  // Closes the current profile and moves to the next one of the ring.
  void end_frame();

  [[nodiscard]] GpuMarker start_timer(const GpuProfileTag& tag);
  void start_sampler(const GpuProfileTag& tag);
  void finish_sampler();

  GpuDebugMethod debug_method() const { return debug_method_; }
  size_t current_index() const { return next_frame_; }
  const GpuFrameProfile& profile(size_t index) const { return frames_[index]; }

 private:
  gl::SharedGl gl_;
  std::array<GpuFrameProfile, GPU_PROFILE_FRAMES> frames_;
  size_t next_frame_ = 0;
  GpuDebugMethod debug_method_ = GpuDebugMethod::None;
  bool supports_sample_queries_ = false;
  bool reported_discarded_timers_ = false;
};

}  // namespace vexil
