/*
 * Runs whole renderer engines over wrapped GL tables and checks what they create, decide and leave
 * behind. One group of tests builds an engine through `create` or `detect` and inspects live GL
 * objects, recorded calls or the detected configuration; the other replaces the renderer's result
 * channel with its own and steps `update` by hand. Teardown has a fixed order: stop the threads
 * through the API, wait until the backend has dropped its state, and only then deinit the
 * renderer. `backend_state` is shared by the whole program and follows the latest engine created,
 * so a test must shut one engine down before it starts the next.
 */
#include "vexil/src/renderer/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"
#include "tests/support/gl/spoofing_gl.h"
#include "tests/support/render_backend/backend_harness.h"
#include "vexil/src/render_backend/render_backend.h"
#include "vexil/src/scene_builder_thread.h"

namespace vexil {
namespace {

using test::CountingGlTable;
using test::GlFlavourTest;
using test::SpoofingGlTable;

// Engine threads call in while the test reads, so both sets are used only under the mutex. They
// are multisets so that two threads started under one name count as two and fail a check for
// exactly one.
class RecordingListener final : public ThreadListener {
 public:
  void on_thread_start(std::string_view name) override {
    std::lock_guard lock(mutex_);
    started_.emplace(name);
  }
  void on_thread_stop(std::string_view name) override {
    std::lock_guard lock(mutex_);
    // The name goes in under the same lock that the waiting predicate runs under, so a stop cannot
    // slip in between the waiter's check and its sleep.
    stopped_.emplace(name);
    changed_.notify_all();
  }
  std::multiset<std::string> started() const {
    std::lock_guard lock(mutex_);
    // Hands out a copy made under the lock, so the caller can iterate over it while threads still
    // report.
    return started_;
  }
  // Waits (bounded) until every name in `names` has stopped.
  bool wait_stopped(const std::vector<std::string>& names) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's last value: true at once if the names have stopped already, false
    // after 20 seconds without them. One stop per name is enough, so a listener reused for a
    // second engine would be satisfied by the first one's stops.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::all_of(names.begin(), names.end(),
                         [&](const std::string& n) { return stopped_.count(n) > 0; });
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<std::string> started_;
  std::multiset<std::string> stopped_;
};

std::shared_ptr<WorkerPool> small_pool() {
  WorkerPoolOptions options;
  options.num_threads = 2;
  return WorkerPool::build(std::move(options)).value();
}

RendererOptions options_with(std::shared_ptr<WorkerPool> pool,
                             std::shared_ptr<ThreadListener> listener = nullptr) {
  RendererOptions options;
  options.worker_pool = std::move(pool);
  options.thread_listener = std::move(listener);
  return options;
}

// The backend thread's copy of the notifier holds this log; it is gone once the thread has
// dropped its state.
std::weak_ptr<test::NotifierLog> backend_state;

Result<RendererCreated, RendererError> create(gl::SharedGl gl, RendererOptions options) {
  auto log = std::make_shared<test::NotifierLog>();
  // Set before the engine exists. The local strong reference ends with this function, after which
  // only the notifiers keep the log alive and its expiry can stand for the end of the backend's
  // state.
  backend_state = log;
  return Renderer::new_(
      std::move(gl), std::make_unique<test::RecordingNotifier>(log), std::move(options), nullptr,
      geom::DeviceIntSize{256, 256},
      std::make_unique<test::StubFrameBuilder>(std::make_shared<test::StubFrameLog>()));
}

// Stops the engine threads the way a host does, and waits until the backend thread has let go
// of its state, so that no engine thread outlives the test.
void shut_down(RendererCreated& created) {
  created.sender.create_api().shut_down(true);
  // A weak pointer offers nothing to block on, so this polls. 20000 sleeps of at least 1 ms allow
  // 20 seconds or more, after which the expectation fails and the test does not hang.
  for (int i = 0; i < 20000 && !backend_state.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(backend_state.expired());
}

class RendererOnDriver : public GlFlavourTest {};

// Records what the engine threads do with the hooks they were handed.
struct HookLog {
  // The sampler and the observer of one test share this log and may report from different threads,
  // hence the lock around each access and the copy in `snapshot`.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class RecordingSampler final : public AsyncPropertySampler {
 public:
  explicit RecordingSampler(std::shared_ptr<HookLog> log) : log_(std::move(log)) {}
  void attach() override { log_->add("sampler attach"); }
  // Supplies no frame messages, so the sampler's only trace is its attach and detach.
  std::vector<api::FrameMsg> collect_frame_ops(api::DocumentId) override { return {}; }
  void detach() override { log_->add("sampler detach"); }

 private:
  std::shared_ptr<HookLog> log_;
};

class RecordingObserver final : public SceneBuildObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<HookLog> log) : log_(std::move(log)) {}
  void on_thread_start() override { log_->add("hooks start"); }
  void on_thread_stop() override { log_->add("hooks stop"); }

 private:
  std::shared_ptr<HookLog> log_;
};

TEST_P(RendererOnDriver, StartsNamedThreadsWithTheirHooksAndDeinitLeavesNoGlObject) {
  auto listener = std::make_shared<RecordingListener>();
  auto hooks = std::make_shared<HookLog>();
  auto counting = std::make_shared<CountingGlTable>(shared_gl());
  // No pool in the options: the renderer builds its own, with named workers.
  RendererOptions options = options_with(nullptr, listener);
  // The id becomes the suffix of the scene builder and backend thread names, which is why this
  // test waits for #7 and the tests that leave it unset wait for #0. The worker's number does not
  // follow it.
  options.renderer_id = 7;
  options.low_priority_scene_builder = true;
  options.enable_dithering = true;
  options.debug_flags = api::debug_flags::GPU_TIME_QUERIES;
  options.property_sampler = std::make_unique<RecordingSampler>(hooks);
  options.scene_builder_hooks = std::make_unique<RecordingObserver>(hooks);
  auto created = create(counting, std::move(options));
  ASSERT_TRUE(created.is_ok());
  RendererCreated engine = std::move(created).value();
  Renderer& renderer = *engine.renderer;
  EXPECT_TRUE(renderer.dither_texture.has_value());
  // The debug renderer is made on first request. Checking that it is absent here proves that the
  // request below really adds GL objects after creation.
  EXPECT_FALSE(renderer.debug_renderer.has_value());
  EXPECT_GT(counting->total_live(), 0u);

  // What later renders create is deleted by deinit as well: the debug renderer and the
  // framebuffers of frame outputs.
  ASSERT_NE(renderer.debug_renderer_or_create(), nullptr);
  const gl::GLuint host_texture = counting->gen_textures(1).at(0);
  renderer.device.begin_frame();
  // Entered by hand in place of rendering a frame output. The framebuffer belongs to the renderer,
  // which must delete it in deinit; the texture stays the host's.
  renderer.output_framebuffers[host_texture] =
      OutputFramebuffer{1, renderer.device.create_fbo_for_external_texture(host_texture)};
  renderer.device.end_frame();

  shut_down(engine);
  ASSERT_TRUE(
      listener->wait_stopped({"VXSceneBuilder#7", "VXSceneBuilderLP#7", "VXRenderBackend#7"}));
  const auto started = listener->started();
  // The three names above leave out the workers. Waiting for every name that was started covers
  // the threads of the renderer's own pool too.
  ASSERT_TRUE(listener->wait_stopped(std::vector<std::string>(started.begin(), started.end())));
  for (const char* name :
       {"VXSceneBuilder#7", "VXSceneBuilderLP#7", "VXRenderBackend#7", "VXWorker#0"}) {
    EXPECT_EQ(started.count(name), 1u) << name;
  }
  const auto events = hooks->snapshot();
  for (const char* event : {"sampler attach", "sampler detach", "hooks start", "hooks stop"}) {
    EXPECT_EQ(std::count(events.begin(), events.end(), event), 1) << event;
  }

  Renderer::deinit(std::move(engine.renderer));
  // The host made this texture through the same counting table, so it has to go before the total
  // can be zero.
  counting->delete_textures(std::span<const gl::GLuint>(&host_texture, 1));
  EXPECT_EQ(counting->total_live(), 0u) << counting->describe_live();
}

TEST_P(RendererOnDriver, RepeatedCreationLeavesNothingBehind) {
  auto pool = small_pool();
  auto counting = std::make_shared<CountingGlTable>(shared_gl());
  for (int i = 0; i < 100; ++i) {
    // Each cycle needs a new listener: the thread names repeat, and stops recorded in an earlier
    // cycle would end the wait at once. The pool and the counting table are shared, so the
    // assertion at the end of the loop stops at the first cycle that leaks.
    auto listener = std::make_shared<RecordingListener>();
    auto created = create(counting, options_with(pool, listener));
    ASSERT_TRUE(created.is_ok());
    RendererCreated engine = std::move(created).value();
    shut_down(engine);
    ASSERT_TRUE(listener->wait_stopped({"VXSceneBuilder#0", "VXRenderBackend#0"}));
    Renderer::deinit(std::move(engine.renderer));
    ASSERT_EQ(counting->total_live(), 0u) << "cycle " << i << ": " << counting->describe_live();
  }
}

// Deinit submits its deletes: a host that neither presents nor reads back would otherwise leave
// the driver holding what the last commands used (a deleted program's data among it).
TEST_P(RendererOnDriver, DeinitFlushesAfterItsLastDelete) {
  auto recording = std::make_shared<test::RecordingGlTable>(shared_gl());
  auto listener = std::make_shared<RecordingListener>();
  auto created = create(recording, options_with(small_pool(), listener));
  ASSERT_TRUE(created.is_ok());
  RendererCreated engine = std::move(created).value();
  shut_down(engine);
  ASSERT_TRUE(listener->wait_stopped({"VXSceneBuilder#0", "VXRenderBackend#0"}));
  // Cleared after the threads have stopped and just before deinit, so the log holds deinit's calls
  // alone and both the position and the number of flushes can be checked.
  recording->clear();
  Renderer::deinit(std::move(engine.renderer));
  const std::vector<test::GlCall>& calls = recording->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, gl::GlOp::flush) << calls.back().text();
  EXPECT_EQ(recording->calls_of(gl::GlOp::flush).size(), 1u);
}

// What creation decided, as the backend received it: the configuration of the first frame
// built and the texture cache's maximum size. Spoofs the extension list (the driver's, with
// `add` added and `drop` removed) and a device maximum of 8192.
struct Detected {
  FrameBuilderConfig config;
  int32_t max_texture_size = 0;
};
std::optional<Detected> detect(const gl::SharedGl& driver, const std::vector<std::string>& add,
                               const std::vector<std::string>& drop, RendererOptions options) {
  std::vector<std::string> extensions = gl::get_extensions(*driver);
  // Takes out the names in `add` as well as those in `drop`, because `add` is appended afterwards:
  // an extension the driver already offers is then listed once, not twice.
  std::erase_if(extensions, [&](const std::string& e) {
    return std::find(drop.begin(), drop.end(), e) != drop.end() ||
           std::find(add.begin(), add.end(), e) != add.end();
  });
  extensions.insert(extensions.end(), add.begin(), add.end());
  auto spoofing = std::make_shared<SpoofingGlTable>(driver);
  spoofing->spoof_extensions(extensions);
  spoofing->spoof_integer(gl::MAX_TEXTURE_SIZE, 8192);

  // The test keeps this log to read what the stub frame builder was given. `create` makes a log of
  // its own and keeps no hold on it, so this function calls `new_` directly.
  auto frames = std::make_shared<test::StubFrameLog>();
  // The log lives only in the notifiers, so that it expires when the backend lets go of it.
  std::unique_ptr<api::RenderNotifier> notifier = [] {
    auto log = std::make_shared<test::NotifierLog>();
    backend_state = log;
    return std::make_unique<test::RecordingNotifier>(log);
  }();
  auto created = Renderer::new_(spoofing, std::move(notifier), std::move(options), nullptr,
                                geom::DeviceIntSize{256, 256},
                                std::make_unique<test::StubFrameBuilder>(frames));
  if (created.is_err()) {
    ADD_FAILURE() << "creation failed";
    return std::nullopt;
  }
  RendererCreated engine = std::move(created).value();
  {
    // An empty display list, a root pipeline and a frame request are enough to make the backend
    // build a frame. The block ends the life of this api object before `shut_down` makes another.
    api::RenderApi api = engine.sender.create_api();
    const api::PipelineId pipeline{1, 0};
    const api::DocumentId document = api.add_document({256, 256}, 0);
    api::Transaction txn;
    txn.set_display_list(api::Epoch{1}, std::nullopt, {256, 256},
                         api::DisplayListBuilder(pipeline, {256, 256}).finalize(), false);
    txn.set_root_pipeline(pipeline);
    txn.generate_frame();
    api.send_transaction(document, std::move(txn));
  }
  // The frame is built on other threads and is only taken in by `update` on this one, so both are
  // repeated until a document shows up, for at least 10 seconds before giving up.
  for (int i = 0; i < 10000 && engine.renderer->active_documents.empty(); ++i) {
    engine.renderer->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::optional<Detected> detected;
  // The frame came over the result channel after the build that logged it.
  if (!engine.renderer->active_documents.empty() && !frames->configs.empty()) {
    detected = Detected{frames->configs.front(), frames->max_texture_sizes.front()};
  } else {
    ADD_FAILURE() << "no frame was built";
  }
  // Reached whether or not a frame was built, so a failed case still leaves no engine running.
  // Only a failed creation returns earlier, and then there is no engine to stop.
  shut_down(engine);
  Renderer::deinit(std::move(engine.renderer));
  return detected;
}

TEST_P(RendererOnDriver, CreationDetectsDualSourceAndCoherentBlendingAndLimitsTheTextureSize) {
  // Desktop GL needs both extensions for dual-source blending, ES just the one. The case added
  // further down for desktop offers the first without the second and expects no support.
  const std::vector<std::string> dual =
      is_es() ? std::vector<std::string>{"GL_EXT_blend_func_extended"}
              : std::vector<std::string>{"GL_ARB_blend_func_extended",
                                         "GL_ARB_explicit_attrib_location"};
  const std::string coherent = "GL_KHR_blend_equation_advanced_coherent";
  std::vector<std::string> all = dual;
  all.push_back(coherent);
  struct Case {
    const char* name;
    std::vector<std::string> add, drop;
    bool allow_dual_source;
    std::optional<int32_t> max_texture_size;
    bool dual_source, advanced_coherent;
    int32_t effective_max;
  };
  // The expected size is the smaller of the option and the spoofed device maximum of 8192: 4096
  // gives 4096, no option gives 8192. 512 is the smallest option accepted, as the next test shows
  // with 511.
  std::vector<Case> cases = {
      {"everything offered, a limit of 4096", all, {}, true, 4096, true, true, 4096},
      {"nothing offered, a limit of 512", {}, all, true, 512, false, false, 512},
      {"dual-source blending not allowed, no limit",
       all,
       {},
       false,
       std::nullopt,
       false,
       true,
       8192},
  };
  if (!is_es()) {
    cases.push_back({"blend_func_extended without explicit_attrib_location",
                     {"GL_ARB_blend_func_extended"},
                     {"GL_ARB_explicit_attrib_location", coherent},
                     true,
                     std::nullopt,
                     false,
                     false,
                     8192});
  }
  auto pool = small_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererOptions options = options_with(pool);
    options.allow_dual_source_blending = c.allow_dual_source;
    options.max_texture_size = c.max_texture_size;
    const std::optional<Detected> detected = detect(shared_gl(), c.add, c.drop, std::move(options));
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->config.dual_source_blending_is_supported, c.dual_source);
    EXPECT_EQ(detected->config.advanced_blend_is_coherent, c.advanced_coherent);
    EXPECT_EQ(detected->max_texture_size, c.effective_max);
  }
}

TEST_P(RendererOnDriver, AMaximumTextureSizeOptionBelow512IsFatal) {
  // In this style googletest runs the test binary again for the child process and does not carry
  // on from a bare fork, which suits a statement that starts worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log::set_max_level(log::Level::Error);  // only the fatal text reaches stderr
        RendererOptions options = options_with(small_pool());
        options.max_texture_size = 511;
        (void)create(shared_gl(), std::move(options));
      },
      vx_test::exact("assertion failed: user_limit >= MIN_TEXTURE_SIZE"));
}

// A device that is too small comes back as an error the host can handle, while an option that is
// too small aborts. No engine was started here, so there is nothing to shut down.
TEST_P(RendererOnDriver, MaximumTextureSizeBelowTheMinimumFailsCreation) {
  auto spoofing = std::make_shared<SpoofingGlTable>(shared_gl());
  spoofing->spoof_integer(0x0D33 /* GL_MAX_TEXTURE_SIZE */, 256);
  auto created = create(spoofing, options_with(small_pool()));
  ASSERT_TRUE(created.is_err());
  EXPECT_TRUE(std::holds_alternative<RendererError::MaxTextureSize>(created.error().value));
}

// A renderer whose result channel the test feeds.
class RendererUpdate : public GlFlavourTest {
 protected:
  void SetUp() override {
    GlFlavourTest::SetUp();
    listener_ = std::make_shared<RecordingListener>();
    auto created = create(shared_gl(), options_with(small_pool(), listener_));
    ASSERT_TRUE(created.is_ok());
    engine_.emplace(std::move(created).value());
    auto [tx, rx] = api::channel<BackendResultMsg>();
    tx_.emplace(std::move(tx));
    // From here on `update` sees only what the test sends; messages from the running backend no
    // longer reach it. That makes the counts and orders below exact.
    renderer().result_rx = std::move(rx);
  }
  void TearDown() override {
    // Empty when SetUp stopped early or when a test has already taken its engine down. The base
    // fixture goes last because deinit still needs the GL context.
    if (engine_) {
      shut_down(*engine_);
      EXPECT_TRUE(listener_->wait_stopped({"VXSceneBuilder#0", "VXRenderBackend#0"}));
      if (engine_->renderer) Renderer::deinit(std::move(engine_->renderer));
    }
    GlFlavourTest::TearDown();
  }
  Renderer& renderer() { return *engine_->renderer; }
  void send(BackendResultMsg msg) { ASSERT_TRUE(tx_->send(std::move(msg))); }
  // The namespace is fixed, so two frames belong to the same document exactly when `doc` is equal.
  static BackendResultMsg frame(uint32_t doc, bool texture_tasks, bool new_scene = false) {
    BackendResultMsg::PublishFrame publish;
    publish.document_id = api::DocumentId::new_(api::IdNamespace{1}, doc);
    publish.document.frame.has_texture_cache_tasks = texture_tasks;
    publish.document.is_new_scene = new_scene;
    return BackendResultMsg{std::move(publish)};
  }

  std::shared_ptr<RecordingListener> listener_;
  std::optional<RendererCreated> engine_;
  std::optional<api::Sender<BackendResultMsg>> tx_;
};

class RecordingCheckpoint final : public api::CheckpointHandler {
 public:
  // Keeps a reference to the test's log, so the log must outlive the handlers, including any that
  // still wait inside the renderer.
  RecordingCheckpoint(std::vector<std::pair<int, api::Checkpoint>>& log, int tag)
      : log_(log), tag_(tag) {}
  void on_checkpoint(api::Checkpoint when) override { log_.emplace_back(tag_, when); }

 private:
  std::vector<std::pair<int, api::Checkpoint>>& log_;
  int tag_;
};

TEST_P(RendererUpdate, FramesOfOneDocumentKeepTheLastAndDrawPendingTextureWork) {
  renderer().update();  // nothing waiting
  EXPECT_TRUE(renderer().active_documents.empty());

  send(frame(1, /*texture_tasks=*/true, /*new_scene=*/true));
  send(frame(2, false));
  // Replaces the first frame of document 1 while its texture cache tasks are still undrawn, so
  // `update` has to render once before it lets that frame go. Only the first frame has tasks, so
  // the flag also tells which of the two was kept.
  send(frame(1, false, true));
  renderer().update();
  ASSERT_EQ(renderer().active_documents.size(), 2u);
  // Document 1 keeps its place at the front although its last frame arrived after document 2's.
  EXPECT_EQ(renderer().active_documents[0].first.id, 1u);
  EXPECT_FALSE(renderer().active_documents[0].second.frame.has_texture_cache_tasks);
  EXPECT_EQ(renderer().update_renders, 1u);
  // Counts the replaced frame as well: the first and third messages announced a new scene, the
  // second did not.
  EXPECT_EQ(renderer().new_scene_indicator, 2u);
  // The in-between render started a new span of seen documents.
  EXPECT_EQ(renderer().documents_seen.size(), 1u);
  // The in-between render applied the two lists before it; the last frame's list waits.
  EXPECT_EQ(renderer().pending_texture_updates.size(), 1u);

  // Memory pressure drops every document and empties the render-target pool, which holds a
  // target left by an earlier frame.
  Device& device = renderer().device;
  device.begin_frame();
  renderer().texture_resolver->render_target_pool.push_back(
      device
          .create_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, 16, 16,
                          TextureFilter::Linear, RenderTargetInfo{false}, 1)
          .value());
  device.end_frame();
  ASSERT_EQ(renderer().texture_resolver->render_target_pool.size(), 1u);
  // The list of updates is empty, so what follows is the effect of the memory pressure flag alone.
  send(BackendResultMsg{BackendResultMsg::UpdateTextures{{}, true}});
  renderer().update();
  EXPECT_TRUE(renderer().active_documents.empty());
  EXPECT_TRUE(renderer().pending_texture_updates.empty());
  EXPECT_TRUE(renderer().texture_resolver->render_target_pool.empty());
}

TEST_P(RendererUpdate, NotificationsForTextureUpdatesFireOnlyWithNothingPending) {
  std::vector<std::pair<int, api::Checkpoint>> fired;
  // Tags run from `base` to `base + 2`, with the AfterRender request in the middle, so the
  // renderer must choose by checkpoint and cannot simply take the first ones.
  auto requests = [&](int base) {
    std::vector<api::NotificationRequest> list;
    list.emplace_back(std::make_unique<RecordingCheckpoint>(fired, base),
                      api::Checkpoint::AfterTextureUpdates);
    list.emplace_back(std::make_unique<RecordingCheckpoint>(fired, base + 1),
                      api::Checkpoint::AfterRender);
    list.emplace_back(std::make_unique<RecordingCheckpoint>(fired, base + 2),
                      api::Checkpoint::AfterTextureUpdates);
    return BackendResultMsg{BackendResultMsg::Notifications{std::move(list)}};
  };
  send(requests(0));
  renderer().update();
  using C = api::Checkpoint;
  EXPECT_EQ(fired, (std::vector<std::pair<int, C>>{{0, C::AfterTextureUpdates},
                                                   {2, C::AfterTextureUpdates}}));
  EXPECT_EQ(renderer().notifications.size(), 1u);

  // The frame leaves a texture update pending, so the new texture requests must wait too: one left
  // from before plus three new ones makes four, and `fired` stays at two.
  send(frame(1, false));
  send(requests(10));
  renderer().update();
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_EQ(renderer().notifications.size(), 4u);
  // Destroying a request still calls its handler, so the four waiting ones bring the count from
  // two to six. It must happen while `fired` is alive, since the handlers write into it.
  renderer().notifications.clear();  // dropped unfired
  EXPECT_EQ(fired.size(), 6u);
}

TEST_P(RendererUpdate, GpuCacheDebugChunksFollowAllocationsReleasesAndClears) {
  auto list = [](bool clear, std::vector<GpuCacheDebugCommand> commands) {
    GpuCacheUpdateList l;
    l.clear = clear;
    l.debug_commands = std::move(commands);
    return BackendResultMsg{BackendResultMsg::UpdateGpuCache{std::move(l)}};
  };
  using Cmd = GpuCacheDebugCommand;
  // The second part of an address is the row, so row 2 makes the table grow to three rows with the
  // first two empty. Freeing {8, 2} takes out the middle chunk and leaves its neighbours in order.
  send(list(false, {Cmd{Cmd::Alloc{{0, 2}, 4}}, Cmd{Cmd::Alloc{{8, 2}, 1}},
                    Cmd{Cmd::Alloc{{16, 2}, 2}}, Cmd{Cmd::Free{{8, 2}}}}));
  renderer().update();
  // A reference to the renderer's own table, so the checks after later updates see the new state.
  auto& rows = renderer().gpu_cache_debug_chunks;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].empty());
  EXPECT_EQ(rows[2], (std::vector<GpuCacheDebugChunk>{{{0, 2}, 4}, {{16, 2}, 2}}));
  ASSERT_EQ(renderer().pending_gpu_cache_updates.size(), 1u);
  // The debug commands are used up as the list arrives, while the list itself stays queued.
  EXPECT_TRUE(renderer().pending_gpu_cache_updates[0].debug_commands.empty());

  send(list(true, {}));
  send(BackendResultMsg{BackendResultMsg::Redraw{}});
  // Reset by hand, so that finding it true afterwards proves this `update` set it.
  renderer().redraw_needed = false;
  renderer().update();
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(renderer().pending_gpu_cache_clear);
  EXPECT_TRUE(renderer().redraw_needed);

  send(list(false, {Cmd{Cmd::Free{{3, 9}}}}));
  // The clear emptied the table, so there is no chunk to free. The statement runs in a child
  // process, and in this process the message stays unread in the channel.
  EXPECT_DEATH(renderer().update(), "never allocated|holds nothing");
}

TEST_P(RendererUpdate, DebugCommandsSetFlagsOnceAndRefuseBackendCommands) {
  auto set_flags = [](api::DebugFlags flags) {
    return BackendResultMsg{
        BackendResultMsg::ForwardedDebugCommand{{api::DebugCommand::SetFlags{flags}}}};
  };
  send(set_flags(api::debug_flags::GPU_TIME_QUERIES | api::debug_flags::PROFILER_DBG));
  // The same flags again must leave them as they are: a command that toggled would turn both off.
  send(set_flags(api::debug_flags::GPU_TIME_QUERIES | api::debug_flags::PROFILER_DBG));
  renderer().update();
  EXPECT_EQ(renderer().debug_flags,
            api::debug_flags::GPU_TIME_QUERIES | api::debug_flags::PROFILER_DBG);
  send(set_flags(0));
  renderer().update();
  EXPECT_EQ(renderer().debug_flags, 0u);

  send(BackendResultMsg{
      BackendResultMsg::ForwardedDebugCommand{{api::DebugCommand::SetDualSourceBlending{}}}});
  EXPECT_DEATH(renderer().update(), "Should be handled by render backend");
}

// Writes calls down as text, so one comparison checks both their order and their arguments.
// Binding and the frame brackets leave no trace and are therefore missing from the expected lists.
class RecordingCompositor final : public NativeCompositor {
 public:
  void create_surface(NativeSurfaceId id, int32_t, int32_t, bool) override {
    calls.push_back("create " + std::to_string(id.value));
  }
  void destroy_surface(NativeSurfaceId id) override {
    calls.push_back("destroy " + std::to_string(id.value));
  }
  void create_tile(NativeTileId id) override {
    calls.push_back("tile " + std::to_string(id.surface_id.value));
  }
  void destroy_tile(NativeTileId) override { calls.push_back("untile"); }
  NativeSurfaceInfo bind(NativeTileId, geom::DeviceIntRect) override { return {}; }
  void unbind() override {}
  void begin_frame() override {}
  void add_surface(NativeSurfaceId id, geom::DeviceIntPoint p, geom::DeviceIntRect c) override {
    calls.push_back(fmt::format("add {} {} {} {} {} {} {}", id.value, p.x, p.y, c.origin.x,
                                c.origin.y, c.size.width, c.size.height));
  }
  void end_frame() override {}

  std::vector<std::string> calls;
};

TEST_P(RendererUpdate, NativeSurfaceOperationsReachTheCompositorInOrder) {
  using Op = NativeSurfaceOperation;
  // Refers to the renderer's own queue, which each `update_native_surfaces` empties, so the same
  // reference serves for the next batch.
  auto& ops = renderer().pending_native_surface_updates;
  // Without a native compositor nothing is carried out.
  ops.push_back(Op{Op::CreateSurface{NativeSurfaceId{5}, {256, 256}, true}});
  renderer().update_native_surfaces();
  EXPECT_TRUE(renderer().native_surfaces.empty());
  EXPECT_TRUE(ops.empty());  // dropped, not kept for a compositor that never comes

  auto compositor = std::make_shared<RecordingCompositor>();
  renderer().compositor_config.value = CompositorConfig::Native{0, compositor};
  ops.push_back(Op{Op::CreateSurface{NativeSurfaceId{1}, {256, 256}, true}});
  ops.push_back(Op{Op::CreateTile{NativeTileId{NativeSurfaceId{1}, 0, 0}}});
  ops.push_back(Op{Op::DestroySurface{NativeSurfaceId{1}}});
  // Surface 9 was never created, yet its destruction is passed on. Only surface 2 is still
  // recorded after the batch, since surface 1 was created and destroyed within it.
  ops.push_back(Op{Op::DestroySurface{NativeSurfaceId{9}}});
  ops.push_back(Op{Op::CreateSurface{NativeSurfaceId{2}, {256, 256}, false}});
  renderer().update_native_surfaces();
  EXPECT_EQ(compositor->calls,
            (std::vector<std::string>{"create 1", "tile 1", "destroy 1", "destroy 9", "create 2"}));
  EXPECT_EQ(renderer().native_surfaces, HashSet<NativeSurfaceId>{NativeSurfaceId{2}});

  compositor->calls.clear();
  CompositeSurfaceDescriptor d;
  d.native_surface_id = NativeSurfaceId{2};
  // Coordinates are cut towards zero, not floored: 10.9 becomes 10, -3.7 becomes -3 and -1.5
  // becomes -1. The clip size of 100.9 by 50.2 becomes 100 by 50.
  d.device_position = {10.9f, -3.7f};
  d.clip_rect = {{0.5f, -1.5f}, {100.9f, 50.2f}};
  composite_native({d}, *compositor);
  EXPECT_EQ(compositor->calls, (std::vector<std::string>{"add 2 10 -3 0 -1 100 50"}));
  d.native_surface_id.reset();
  EXPECT_DEATH(composite_native({d}, *compositor), "bug: no native surface allocated");

  // Shutdown destroys what is left, then the debug overlay's surface.
  compositor->calls.clear();
  // Set directly, as if an overlay had been shown, to give deinit a second surface to destroy. Its
  // id in the expected calls is the largest unsigned 64-bit value.
  renderer().debug_overlay_surface = geom::DeviceIntSize{256, 256};
  shut_down(*engine_);
  EXPECT_TRUE(listener_->wait_stopped({"VXSceneBuilder#0", "VXRenderBackend#0"}));
  Renderer::deinit(std::move(engine_->renderer));
  // The test did TearDown's work itself in order to look at the compositor after deinit. The reset
  // keeps TearDown from doing it again.
  engine_.reset();
  EXPECT_EQ(compositor->calls,
            (std::vector<std::string>{"destroy 2", "destroy 18446744073709551615"}));
}

class CountingUnlocks final : public api::ExternalImageHandler {
 public:
  api::LockedImage lock(api::ExternalImageId, uint8_t, api::ImageRendering) override { return {}; }
  void unlock(api::ExternalImageId id, uint8_t channel) override {
    unlocked.emplace_back(id, channel);
  }
  std::vector<std::pair<api::ExternalImageId, uint8_t>> unlocked;
};

TEST_P(RendererUpdate, ExternalImagesAreUnlockedOnceEach) {
  renderer().unlock_external_images();  // nothing locked, no handler needed
  auto& images = renderer().texture_resolver->external_images;
  // Placed straight into the map as if a frame had locked it. The death check below runs in a
  // child process, so the entry is still here for the real unlock.
  images[ExternalImageKey{api::ExternalImageId{4}, 1}] = ExternalTexture{};
  EXPECT_DEATH(renderer().unlock_external_images(), "Found external image, but no handler set!");

  auto handler = std::make_unique<CountingUnlocks>();
  // Ownership moves to the renderer on the next line; this pointer is good for as long as the
  // renderer keeps the handler.
  CountingUnlocks* seen = handler.get();
  renderer().set_external_image_handler(std::move(handler));
  renderer().unlock_external_images();
  // The first call emptied the map, so this one finds nothing and the handler hears of the image
  // once.
  renderer().unlock_external_images();
  ASSERT_EQ(seen->unlocked.size(), 1u);
  EXPECT_EQ(seen->unlocked[0].second, 1u);
  EXPECT_TRUE(images.empty());
}

TEST(ProfileRing, KeepsTheNewestEntriesUpToItsCapacity) {
  struct Case {
    size_t capacity;
    std::vector<uint64_t> kept;
  };
  // Frames 1 to 5 are pushed: capacity 0 stores nothing, capacity 2 ends with 4 and 5, and
  // capacity 8 never fills. Entries stay ordered from oldest to newest.
  for (const Case& c : {Case{0, {}}, Case{2, {4, 5}}, Case{8, {1, 2, 3, 4, 5}}}) {
    ProfileRing<GpuProfile> ring{c.capacity, {}};
    for (uint64_t frame = 1; frame <= 5; ++frame) ring.push(GpuProfile{frame, 10 * frame});
    std::vector<uint64_t> kept;
    for (const GpuProfile& p : ring.entries) kept.push_back(p.frame_id);
    EXPECT_EQ(kept, c.kept) << "capacity " << c.capacity;
  }
}

// Parameterised tests run only through an instantiation, so a new fixture of this kind needs its
// own line here.
VX_INSTANTIATE_GL_FLAVOURS(RendererOnDriver);
VX_INSTANTIATE_GL_FLAVOURS(RendererUpdate);

}  // namespace
}  // namespace vexil
