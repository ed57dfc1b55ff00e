/*
 * Records GPU times and sample counts per frame and labels the GL command stream. The profiler
 * passes its per-frame calls to the profile at next_frame_, and end_frame moves that index on, so
 * a profile comes up again four frames later. Within a frame the order is build_samples,
 * begin_frame, the start calls, then end_frame, because begin_frame clears the entries that
 * build_samples would read. Inside a profile, entry i belongs to query id i, which ties the start
 * of a query to the reading of its result.
 */
#include "vexil/src/device/query_gl.h"

#include <utility>

#include "base/clock.h"
#include "base/log.h"

namespace vexil {

namespace {

// The two kinds share their bookkeeping; only the query target and the result field differ.
template <typename Entry>
void enable_queries(gl::GlFunctionTable& gl, GpuQuerySet<Entry>& set, size_t count) {
  // Already on: keep the ids rather than leaking them under new ones.
  if (!set.query_ids.empty()) return;
  set.query_ids = gl.gen_queries(static_cast<gl::GLsizei>(count));
  // Entries recorded before the switch name no query of the new set.
  set.entries.clear();
  set.running = 0;
}

// A nonzero running id is the flag that a query of this target is active. GL reports an error when
// a query is ended with none active, so a second call in a row must do nothing.
template <typename Entry>
void end_running(gl::GlFunctionTable& gl, GpuQuerySet<Entry>& set, gl::GLenum target) {
  if (set.running == 0) return;
  gl.end_query(target);
  set.running = 0;
}

template <typename Entry>
void disable_queries(gl::GlFunctionTable& gl, GpuQuerySet<Entry>& set, gl::GLenum target) {
  // A query still running would be deleted while active; end it first.
  end_running(gl, set, target);
  if (!set.query_ids.empty()) gl.delete_queries(set.query_ids);
  set.query_ids.clear();
  // Their ids are gone, so these entries could never be read.
  set.entries.clear();
}

template <typename Entry>
void begin_next(gl::GlFunctionTable& gl, GpuQuerySet<Entry>& set, gl::GLenum target, Entry entry) {
  // With no ids left, or none because the kind is switched off, the request is dropped. Given 256
  // ids, the 257th timer of a frame gets no entry; its caller has already ended the 256th, so the
  // time that follows is charged to no timer.
  if (set.entries.size() >= set.query_ids.size()) return;
  // The number of entries is the index of the next free id: the first entry takes query_ids[0],
  // the second query_ids[1].
  gl::GLuint id = set.query_ids[set.entries.size()];
  set.entries.push_back(entry);
  set.running = id;
  gl.begin_query(target, id);
}

}  // namespace

// --- GpuMarker ---

GpuMarker GpuMarker::new_(const gl::SharedGl& gl, std::string_view label, GpuDebugMethod method) {
  // None returns before the table is stored, so that marker makes no GL call when it closes.
  // Otherwise the group is pushed here and the returned marker owes the one matching pop.
  switch (method) {
    case GpuDebugMethod::None: return GpuMarker();
    case GpuDebugMethod::MarkerEXT: gl->push_group_marker_ext(label); break;
    case GpuDebugMethod::KHR:
      gl->push_debug_group_khr(gl::DEBUG_SOURCE_APPLICATION, 0, label);
      break;
  }
  return GpuMarker(gl, method);
}

void GpuMarker::place(gl::GlFunctionTable& gl, std::string_view label, GpuDebugMethod method) {
  switch (method) {
    case GpuDebugMethod::None: return;
    case GpuDebugMethod::MarkerEXT: gl.insert_event_marker_ext(label); return;
    case GpuDebugMethod::KHR:
      gl.debug_message_insert_khr(gl::DEBUG_SOURCE_APPLICATION, gl::DEBUG_TYPE_MARKER, 0,
                                  gl::DEBUG_SEVERITY_NOTIFICATION, label);
      return;
  }
}

// The source is left with method None, so its close() pops nothing and the group is popped once,
// by the marker that ends up holding it.
GpuMarker::GpuMarker(GpuMarker&& other) noexcept
    : gl_(std::move(other.gl_)), method_(std::exchange(other.method_, GpuDebugMethod::None)) {}

GpuMarker& GpuMarker::operator=(GpuMarker&& other) noexcept {
  if (this != &other) {
    // Closes the group held so far before taking over the other. GL pops the innermost group, so
    // an old marker should be gone before the next group is opened if the labels are to pair up.
    close();
    gl_ = std::move(other.gl_);
    method_ = std::exchange(other.method_, GpuDebugMethod::None);
  }
  return *this;
}

GpuMarker::~GpuMarker() { close(); }

void GpuMarker::close() {
  if (!gl_) return;
  switch (method_) {
    case GpuDebugMethod::None: break;
    case GpuDebugMethod::MarkerEXT: gl_->pop_group_marker_ext(); break;
    case GpuDebugMethod::KHR: gl_->pop_debug_group_khr(); break;
  }
  gl_.reset();
  method_ = GpuDebugMethod::None;
}

// --- GpuFrameProfile ---

GpuFrameProfile::GpuFrameProfile(gl::SharedGl gl, GpuDebugMethod method)
    : gl_(std::move(gl)), debug_method_(method) {}

// The exchange leaves the source without query ids, so its release() has nothing to delete and
// each id keeps a single owner.
GpuFrameProfile::GpuFrameProfile(GpuFrameProfile&& other) noexcept
    : gl_(std::move(other.gl_)),
      timers_(std::exchange(other.timers_, {})),
      samplers_(std::exchange(other.samplers_, {})),
      frame_id_(other.frame_id_),
      begun_ns_(other.begun_ns_),
      inside_frame_(other.inside_frame_),
      debug_method_(other.debug_method_) {}

GpuFrameProfile& GpuFrameProfile::operator=(GpuFrameProfile&& other) noexcept {
  if (this != &other) {
    release();
    gl_ = std::move(other.gl_);
    timers_ = std::exchange(other.timers_, {});
    samplers_ = std::exchange(other.samplers_, {});
    frame_id_ = other.frame_id_;
    begun_ns_ = other.begun_ns_;
    inside_frame_ = other.inside_frame_;
    debug_method_ = other.debug_method_;
  }
  return *this;
}

GpuFrameProfile::~GpuFrameProfile() { release(); }

void GpuFrameProfile::release() {
  if (!gl_) return;
  // Needed when a profile is destroyed or assigned over with queries still switched on; GL does
  // not free the ids by itself.
  if (!timers_.query_ids.empty()) gl_->delete_queries(timers_.query_ids);
  if (!samplers_.query_ids.empty()) gl_->delete_queries(samplers_.query_ids);
  timers_ = {};
  samplers_ = {};
}

void GpuFrameProfile::enable_timers(size_t count) { enable_queries(*gl_, timers_, count); }

void GpuFrameProfile::disable_timers() { disable_queries(*gl_, timers_, gl::TIME_ELAPSED); }

void GpuFrameProfile::enable_samplers(size_t count) { enable_queries(*gl_, samplers_, count); }

void GpuFrameProfile::disable_samplers() { disable_queries(*gl_, samplers_, gl::SAMPLES_PASSED); }

void GpuFrameProfile::begin_frame(uint64_t frame_id) {
  frame_id_ = frame_id;
  // Taken before any query of the frame starts, so it bounds the length of each timer that
  // build_samples checks.
  begun_ns_ = monotonic_ns();
  // Results not yet taken by build_samples are lost here. The running ids are reset without a GL
  // call, which relies on end_frame having ended the queries.
  timers_.entries.clear();
  samplers_.entries.clear();
  timers_.running = 0;
  samplers_.running = 0;
  inside_frame_ = true;
}

void GpuFrameProfile::end_frame() {
  // The last timer has no later start_timer to stop it. The next frame uses another profile, whose
  // own running id is 0, so it would not end this query.
  end_running(*gl_, timers_, gl::TIME_ELAPSED);
  end_running(*gl_, samplers_, gl::SAMPLES_PASSED);
  inside_frame_ = false;
}

GpuMarker GpuFrameProfile::start_timer(const GpuProfileTag& tag) {
  // GL refuses a second active query on one target, so the old one ends first. The group is pushed
  // between the two queries, and is pushed even when timers are off.
  end_running(*gl_, timers_, gl::TIME_ELAPSED);
  GpuMarker marker = GpuMarker::new_(gl_, tag.label, debug_method_);
  begin_next(*gl_, timers_, gl::TIME_ELAPSED, GpuTimer{tag, 0});
  return marker;
}

void GpuFrameProfile::start_sampler(const GpuProfileTag& tag) {
  end_running(*gl_, samplers_, gl::SAMPLES_PASSED);
  begin_next(*gl_, samplers_, gl::SAMPLES_PASSED, GpuSampler{tag, 0});
}

void GpuFrameProfile::finish_sampler() { end_running(*gl_, samplers_, gl::SAMPLES_PASSED); }

GpuFrameSamples GpuFrameProfile::build_samples() {
  GpuFrameSamples out;
  out.frame_id = frame_id_;
  // Taking the entries out makes a second call return empty lists; the query ids stay for the next
  // use of the profile.
  out.timers = std::exchange(timers_.entries, {});
  out.samplers = std::exchange(samplers_.entries, {});
  for (size_t i = 0; i < out.timers.size(); ++i) {
    out.timers[i].time_ns = gl_->get_query_object_ui64v(timers_.query_ids[i], gl::QUERY_RESULT);
  }
  // Read after the results, which wait for the GPU: every timer of the frame ran in between.
  const uint64_t frame_ns = monotonic_ns() - begun_ns_;
  // If 16 ms passed between begin_frame and the reading, a 3 ms timer is kept while a 20 ms one is
  // set to 0 and counted. The entry stays in the list, so its tag still shows up.
  for (GpuTimer& timer : out.timers) {
    if (timer.time_ns <= frame_ns) continue;
    timer.time_ns = 0;
    ++out.discarded_timers;
  }
  for (size_t i = 0; i < out.samplers.size(); ++i) {
    out.samplers[i].count = gl_->get_query_object_ui64v(samplers_.query_ids[i], gl::QUERY_RESULT);
  }
  return out;
}

// --- GpuProfiler ---

GpuProfiler::GpuProfiler(gl::SharedGl gl, GpuDebugMethod method, bool supports_sample_queries)
    : gl_(gl),
      frames_{GpuFrameProfile(gl, method), GpuFrameProfile(gl, method), GpuFrameProfile(gl, method),
              GpuFrameProfile(gl, method)},
      debug_method_(method),
      supports_sample_queries_(supports_sample_queries) {
  // The profiles are listed by hand since GpuFrameProfile has no default constructor.
  static_assert(GPU_PROFILE_FRAMES == 4, "one initialiser per frame profile");
}

void GpuProfiler::enable_timers() {
  for (GpuFrameProfile& frame : frames_) frame.enable_timers(MAX_TIMERS_PER_FRAME);
}

void GpuProfiler::disable_timers() {
  for (GpuFrameProfile& frame : frames_) frame.disable_timers();
}

// The first profile stands for the whole ring, as the kinds are switched for every profile
// together.
void GpuProfiler::enable_samplers() {
  if (!supports_sample_queries_) {
    // GL ES has no samples-passed query; beginning one would be an invalid enum.
    VX_WARN(kQueryLogTarget, "Sample queries are not supported on GL ES; leaving them off");
    return;
  }
  // Already on: nothing switches, so nothing is logged.
  if (!frames_[0].samplers().query_ids.empty()) return;
  VX_WARN(kQueryLogTarget, "Expect macOS driver bugs related to sample queries");
  for (GpuFrameProfile& frame : frames_) frame.enable_samplers(MAX_SAMPLERS_PER_FRAME);
}

void GpuProfiler::disable_samplers() {
  for (GpuFrameProfile& frame : frames_) frame.disable_samplers();
}

// On the first pass round the ring the profile has recorded nothing, so the result has no entries
// and frame id 0.
GpuFrameSamples GpuProfiler::build_samples() {
  GpuFrameSamples samples = frames_[next_frame_].build_samples();
  if (samples.discarded_timers != 0 && !reported_discarded_timers_) {
    reported_discarded_timers_ = true;
    VX_WARN(
        kQueryLogTarget,
        "Discarded {} of {} GPU timer results of frame {}: longer than the frame itself, so the "
        "driver lost the start of their queries",
        samples.discarded_timers, samples.timers.size(), samples.frame_id);
  }
  return samples;
}

void GpuProfiler::begin_frame(uint64_t frame_id) { frames_[next_frame_].begin_frame(frame_id); }

void GpuProfiler::end_frame() {
  frames_[next_frame_].end_frame();
  // The index runs 0, 1, 2, 3, 0, so the profile after the one just closed is the oldest.
  next_frame_ = (next_frame_ + 1) % GPU_PROFILE_FRAMES;
}

GpuMarker GpuProfiler::start_timer(const GpuProfileTag& tag) {
  return frames_[next_frame_].start_timer(tag);
}

void GpuProfiler::start_sampler(const GpuProfileTag& tag) {
  frames_[next_frame_].start_sampler(tag);
}

void GpuProfiler::finish_sampler() { frames_[next_frame_].finish_sampler(); }

}  // namespace vexil
