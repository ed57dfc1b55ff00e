#include "bench/frame/engine_frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bench/frame/timed_gl.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/renderer/renderer.h"
#include "vexil_api/src/transaction.h"

namespace vexil::frame_bench {

namespace {

constexpr api::PipelineId kPipeline{1, 1};
// The glyph size of the text runs, in 1/60 px.
constexpr api::Px60 kGlyphSizePx60 = static_cast<api::Px60>(kGlyphSize * 60);
constexpr auto kFrameTimeout = std::chrono::seconds(30);

// Counts the frames the backend publishes, for the host thread that waits on them.
struct FrameSignal {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t frames = 0;
  // Whether the last frame changed what is on screen.
  bool composite_needed = false;
};

class SignalNotifier : public api::RenderNotifier {
 public:
  explicit SignalNotifier(std::shared_ptr<FrameSignal> signal) : signal_(std::move(signal)) {}
  std::unique_ptr<api::RenderNotifier> clone() const override {
    return std::make_unique<SignalNotifier>(signal_);
  }
  void wake_up() override {}
  void new_frame_ready(api::DocumentId, bool, bool composite_needed,
                       std::optional<uint64_t>) override {
    {
      std::lock_guard lock(signal_->mutex);
      ++signal_->frames;
      signal_->composite_needed = composite_needed;
    }
    signal_->changed.notify_all();
  }

 private:
  std::shared_ptr<FrameSignal> signal_;
};

// The frame builder's scopes of interest, timed from the process-wide profiler hooks. Scopes
// open and close on the backend thread; the host reads the sums after the frame was published.
class ScopeTimer final : public ProfilerHooks {
 public:
  enum Scope : size_t { BuildFrame, Batching, kScopeCount };

  void begin_marker(std::string_view label) override {
    if (auto s = scope_of(label)) open_[*s] = monotonic_ns();
  }
  void end_marker(std::string_view label) override {
    if (auto s = scope_of(label)) {
      sums_[*s].fetch_add(monotonic_ns() - open_[*s], std::memory_order_relaxed);
    }
  }
  void add_text_marker(std::string_view, std::string_view, std::chrono::nanoseconds) override {}
  // No GL call timing: it would slow the frames it measures.
  bool thread_is_being_profiled() override { return false; }

  uint64_t take(Scope s) { return sums_[s].exchange(0, std::memory_order_relaxed); }

 private:
  static std::optional<Scope> scope_of(std::string_view label) {
    if (label == "BuildFrame") return BuildFrame;
    if (label == "Batching") return Batching;
    return std::nullopt;
  }

  // Written by the backend thread only.
  std::array<uint64_t, kScopeCount> open_{};
  std::array<std::atomic<uint64_t>, kScopeCount> sums_{};
};

uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

std::optional<std::vector<uint8_t>> read_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

StageTimes& StageTimes::operator+=(const StageTimes& o) {
  display_list_ns += o.display_list_ns;
  scene_build_ns += o.scene_build_ns;
  frame_build_ns += o.frame_build_ns;
  batching_ns += o.batching_ns;
  render_own_ns += o.render_own_ns;
  driver_thread_ns += o.driver_thread_ns;
  gl_calls += o.gl_calls;
  uploads_ns += o.uploads_ns;
  render_cpu_ns += o.render_cpu_ns;
  renderer_wall_ns += o.renderer_wall_ns;
  return *this;
}

struct EngineFrames::State {
  // The host's table, and the engine's wrapping of it (null when GL calls are not timed).
  gl::SharedGl gl;
  std::shared_ptr<TimedGlTable> timed_gl;
  int32_t width = 0;
  int32_t height = 0;
  std::shared_ptr<FrameSignal> signal = std::make_shared<FrameSignal>();
  ScopeTimer scopes;
  ProfilerHooks* previous_hooks = nullptr;
  std::optional<RendererCreated> engine;
  std::optional<api::RenderApi> api;
  api::DocumentId document;
  SceneResources resources;
  uint32_t epoch = 0;
  bool scrolled = false;
  // The host thread's CPU time building the display list of the frame being sent.
  uint64_t display_list_ns = 0;
};

EngineFrames::EngineFrames(std::unique_ptr<State> state) : state_(std::move(state)) {}

EngineFrames::~EngineFrames() {
  State& s = *state_;
  if (s.engine) {
    s.api->shut_down(true);
    s.api.reset();
    Renderer::deinit(std::move(s.engine->renderer));
  }
  PROFILER_HOOKS.store(s.previous_hooks);
}

Result<std::unique_ptr<EngineFrames>, std::string> EngineFrames::create(const gl::SharedGl& gl,
                                                                        int32_t width,
                                                                        int32_t height,
                                                                        bool picture_caching,
                                                                        bool time_gl_calls) {
  using R = Result<std::unique_ptr<EngineFrames>, std::string>;
  std::optional<std::vector<uint8_t>> font = read_file(kSceneFontPath);
  if (!font) return R::err("cannot read the scene's font " + std::string(kSceneFontPath));

  auto state = std::make_unique<State>();
  State& s = *state;
  s.gl = gl;
  if (time_gl_calls) s.timed_gl = std::make_shared<TimedGlTable>(gl);
  s.width = width;
  s.height = height;
  s.previous_hooks = PROFILER_HOOKS.exchange(&s.scopes);
  auto frames = std::make_unique<EngineFrames>(std::move(state));

  RendererOptions options;
  options.global_enable_picture_caching = picture_caching;
  // One CPU profile per render: the renderer's own CPU time of the frame.
  options.profile_history_length = 1;
  auto created = Renderer::new_(s.timed_gl ? gl::SharedGl(s.timed_gl) : gl,
                                std::make_unique<SignalNotifier>(s.signal), std::move(options),
                                nullptr, {width, height});
  if (!created) return R::err("the renderer cannot start: " + debug_string(created.error()));
  s.engine.emplace(std::move(created).value());
  s.api.emplace(s.engine->sender.create_api());
  s.document = s.api->add_document({width, height}, 0);

  const api::FontKey font_key = s.api->generate_font_key();
  s.resources = {s.api->generate_image_key(), s.api->generate_font_instance_key()};
  api::Transaction txn;
  txn.add_image(s.resources.image,
                api::ImageDescriptor::new_(kImageSize, kImageSize, api::ImageFormat::RGBA8, 0),
                api::ImageContent::new_raw(ByteBuf::copy_of(frame_image_pixels())), std::nullopt);
  txn.add_raw_font(font_key, std::move(*font), 0);
  txn.add_font_instance(s.resources.font_instance, font_key, kGlyphSizePx60, std::nullopt,
                        std::nullopt, {});
  s.api->send_transaction(s.document, std::move(txn));
  return R::ok(std::move(frames));
}

template <typename Fill>
bool EngineFrames::frame(Fill&& fill, std::span<uint8_t> pixels, bool force_render) {
  State& s = *state_;
  Renderer& renderer = *s.engine->renderer;
  api::Transaction txn;
  s.display_list_ns = 0;
  fill(txn);
  txn.generate_frame();
  uint64_t before;
  {
    std::lock_guard lock(s.signal->mutex);
    before = s.signal->frames;
  }
  s.api->send_transaction(s.document, std::move(txn));
  bool composite_needed = false;
  {
    std::unique_lock lock(s.signal->mutex);
    if (!s.signal->changed.wait_for(lock, kFrameTimeout,
                                    [&] { return s.signal->frames > before; })) {
      error_ = "no frame was published in time";
      return false;
    }
    composite_needed = s.signal->composite_needed;
  }
  renderer.update();
  StageTimes stages;
  stages.display_list_ns = s.display_list_ns;
  stages.scene_build_ns =
      std::exchange(renderer.backend_profile_counters.scene_build_time.nanoseconds, 0);
  const uint64_t build = s.scopes.take(ScopeTimer::BuildFrame);
  stages.batching_ns = s.scopes.take(ScopeTimer::Batching);
  stages.frame_build_ns = build > stages.batching_ns ? build - stages.batching_ns : 0;

  // As a host does: when the backend says nothing on screen changed, the framebuffer already
  // shows the frame and is only read back.
  last_draw_calls_ = 0;
  if (composite_needed || force_render) {
    if (s.timed_gl) s.timed_gl->begin_render();
    const uint64_t cpu_start = thread_cpu_ns();
    const auto wall_start = std::chrono::steady_clock::now();
    auto output = renderer.render({s.width, s.height});
    const uint64_t render_wall =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - wall_start)
                                  .count());
    const uint64_t render_cpu = thread_cpu_ns() - cpu_start;
    TimedGlTable::Totals gl_totals;
    if (s.timed_gl) {
      s.timed_gl->end_render();
      gl_totals = s.timed_gl->take();
    }
    other_thread_gl_calls_ += gl_totals.other_thread_calls;
    if (output.is_err()) {
      error_ = std::to_string(output.error().size()) + " render errors, the first " +
               debug_string(output.error().front());
      return false;
    }
    stages.uploads_ns =
        output.value().texture_cache_update_time_ns + output.value().gpu_cache_upload_time_ns;
    // The renderer's CPU profile times the render on the clock, and so includes the waits for
    // the driver's drawing (a software driver finishes a target before it is sampled); the
    // render thread's own CPU time does not.
    stages.renderer_wall_ns = renderer.cpu_profiles.entries.empty()
                                  ? 0
                                  : renderer.cpu_profiles.entries.back().composite_time_ns;
    // Both on the clock: the render's time outside GL calls, which is the renderer's own work
    // (and any preemption of it), bounded by the thread's CPU time.
    stages.driver_thread_ns = gl_totals.gl_ns;
    stages.gl_calls = gl_totals.calls;
    const uint64_t outside_gl = render_wall > gl_totals.gl_ns ? render_wall - gl_totals.gl_ns : 0;
    stages.render_own_ns = std::min(outside_gl, render_cpu);
    stages.render_cpu_ns = render_cpu;
    last_draw_calls_ = output.value().stats.total_draw_calls;
  }
  last_stages_ = stages;

  renderer.device.reset_read_target();
  s.gl->read_pixels_into_buffer(0, 0, s.width, s.height, gl::RGBA, gl::UNSIGNED_BYTE, pixels);
  return true;
}

Renderer& EngineFrames::renderer() { return *state_->engine->renderer; }

bool EngineFrames::full_frame(const FrameScene& scene, std::span<uint8_t> pixels) {
  State& s = *state_;
  s.scrolled = false;
  return frame(
      [&](api::Transaction& txn) {
        txn.set_root_pipeline(kPipeline);
        const uint64_t cpu_start = thread_cpu_ns();
        auto list = build_frame_list(scene, kPipeline, s.resources);
        s.display_list_ns = thread_cpu_ns() - cpu_start;
        txn.set_display_list(api::Epoch{++s.epoch}, api::ColorF::WHITE,
                             {static_cast<float>(s.width), static_cast<float>(s.height)},
                             std::move(list), false);
      },
      pixels);
}

bool EngineFrames::unchanged_frame(std::span<uint8_t> pixels, bool forced) {
  return frame([](api::Transaction&) {}, pixels, forced);
}

bool EngineFrames::scrolled_frame(std::span<uint8_t> pixels) {
  State& s = *state_;
  s.scrolled = !s.scrolled;
  return frame(
      [&](api::Transaction& txn) {
        txn.scroll_node_with_id({0, s.scrolled ? kScrollStep : 0},
                                api::ExternalScrollId{kScrollFrameId, kPipeline},
                                api::ScrollClamping::ToContentBounds);
      },
      pixels);
}

}  // namespace vexil::frame_bench
