/*
 * Runs a render backend on the calling thread, with the test holding the far end of each channel.
 * Messages passed to `handle` go straight into the backend, while scene results and payloads are
 * queued on channels first; `drain` makes the backend take the queued scene results. What the
 * backend sends back waits in receivers until a `take_` method empties them. The notifier and the
 * frame builder write to logs that the harness shares with them, so a test can read the logs, or
 * change the shape of later frames, while the backend lives.
 */
#include "tests/support/render_backend/backend_harness.h"

#include <gtest/gtest.h>

#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/worker_pool.h"

namespace vexil::test {

void RecordingNotifier::wake_up() {
  // Clones of the notifier append to the same log, so each callback takes the log's mutex, the one
  // `snapshot` takes too.
  std::lock_guard lock(log_->mutex);
  log_->calls.push_back("wake_up");
}

void RecordingNotifier::new_frame_ready(api::DocumentId document_id, bool scrolled,
                                        bool composite_needed,
                                        std::optional<uint64_t> render_time_ns) {
  std::lock_guard lock(log_->mutex);
  log_->calls.push_back("new_frame_ready");
  log_->frames.push_back({document_id, scrolled, composite_needed, render_time_ns});
}

void RecordingNotifier::external_event(const api::ExternalEvent& event) {
  std::lock_guard lock(log_->mutex);
  log_->calls.push_back("external_event");
  log_->events.push_back(event);
}

void RecordingNotifier::shut_down() {
  std::lock_guard lock(log_->mutex);
  log_->calls.push_back("shut_down");
}

// Logs the arguments first, one entry per build in each of the four vectors, so the same index in
// all of them means the same build. The cache calls then follow a fixed order: both caches begin
// the frame, requests are made, resources are waited for, and both frames end.
Frame StubFrameBuilder::build(FrameBuildArgs& args) {
  log_->stamps.push_back(args.stamp);
  log_->scales.push_back(args.global_device_pixel_scale);
  log_->configs.push_back(args.config);
  log_->max_texture_sizes.push_back(args.resource_cache.max_texture_size());
  args.resource_cache.begin_frame(args.stamp);
  args.gpu_cache.begin_frame(args.stamp);
  if (auto request = args.gpu_cache.request(args.frame_builder.default_image_handle)) {
    request->push(std::array<float, 4>{1, 1, 1, 1});
    request->push(std::array<float, 4>{1, 1, 1, 1});
    request->push(std::array<float, 4>{-1, 0, 0, 0});
  }
  // Comes after the block request and before either `end_frame`, while both caches are still
  // inside the frame.
  args.resource_cache.block_until_all_resources_added(args.gpu_cache,
                                                      args.profile_counters.resources);
  Frame frame;
  // The frame carries the id that the GPU cache gives on ending its frame, which ties it to that
  // cache state.
  frame.gpu_cache_frame_id =
      args.gpu_cache.end_frame(args.profile_counters.resources.gpu_cache).frame_id;
  args.resource_cache.end_frame(args.profile_counters.resources.texture_cache);
  for (size_t i = 0; i < log_->pass_count; ++i) {
    frame.passes.push_back(RenderPass{RenderPass::MainFramebuffer{}, {}, {}});
  }
  frame.composite_state.picture_caching_is_enabled = log_->picture_caching;
  frame.composite_state.descriptors = log_->descriptors;
  // Only the size comes from the scene; the origin is the caller's. With a device origin of (10,
  // 20) and an 800 by 600 output rect, the result is 800 by 600 at (10, 20), wherever the output
  // rect itself starts.
  frame.device_rect = geom::DeviceIntRect{args.device_origin, args.scene.output_rect.size};
  frame.layer = args.layer;
  return frame;
}

void StubFrameBuilder::retain_tiles(BuiltScene&, FrameBuilder&) { log_->retained_scenes += 1; }

// Both sides of the channels in one value: `backend` holds the halves the render backend consumes,
// the other fields the halves that become the harness's members.
struct BackendHarness::Ends {
  RenderBackendChannels backend;
  api::MsgSender<api::ApiMsg> api_sender;
  api::MsgSender<api::Payload> payload_sender;
  api::Receiver<BackendResultMsg> results;
  api::Receiver<SceneRequest> scene_requests;
  api::Receiver<SceneRequest> low_priority_requests;
  api::Sender<SceneResult> scene_results;

  static Ends make() {
    auto api = api::msg_channel<api::ApiMsg>();
    auto payload = api::payload_channel();
    auto result = api::channel<BackendResultMsg>();
    auto scene = api::channel<SceneRequest>();
    auto low = api::channel<SceneRequest>();
    auto scene_result = api::channel<SceneResult>();
    return Ends{RenderBackendChannels{
                    std::move(api.receiver),
                    api::MsgReceiver<api::Payload>::to_mpsc_receiver(std::move(payload.receiver)),
                    std::move(result.sender), std::move(scene.sender), std::move(low.sender),
                    std::move(scene_result.receiver)},
                std::move(api.sender),
                std::move(payload.sender),
                std::move(result.receiver),
                std::move(scene.receiver),
                std::move(low.receiver),
                std::move(scene_result.sender)};
  }
};

// Delegates so that a single set of channels exists before any member is initialised; the private
// constructor can then split it between the members and the backend.
BackendHarness::BackendHarness(Options options) : BackendHarness(options, Ends::make()) {}

BackendHarness::BackendHarness(Options options, Ends ends)
    : api_sender(std::move(ends.api_sender)),
      payload_sender(std::move(ends.payload_sender)),
      results(std::move(ends.results)),
      scene_requests(std::move(ends.scene_requests)),
      low_priority_requests(std::move(ends.low_priority_requests)),
      scene_results(std::move(ends.scene_results)) {
  // Static, so the pool is built by the first harness and shared by all later ones in the process.
  static std::shared_ptr<WorkerPool> pool =
      std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
  TextureCache texture_cache(4096, 32, {}, {512, 512},
                             {api::ImageFormat::RGBA8, api::ImageFormat::RGBA8}, std::nullopt);
  auto resource_cache = std::make_unique<ResourceCache>(
      std::move(texture_cache), std::move(GlyphRasterizer::new_(pool)).value(),
      GlyphCache(6 * 1024 * 1024), nullptr);
  // `notifier` and `frames` are already set by their member initialisers here. The backend's
  // objects get copies of these shared pointers, so both sides see the same logs.
  backend_ = std::make_unique<RenderBackend>(
      std::move(ends.backend), options.device_pixel_ratio, std::move(resource_cache),
      std::make_unique<RecordingNotifier>(notifier), options.config, nullptr, nullptr,
      options.memory_ops, 0, options.namespace_alloc_by_client,
      std::make_unique<StubFrameBuilder>(frames));
}

void BackendHarness::add_document(api::DocumentId id, geom::DeviceIntSize size) {
  handle(api::ApiMsg{api::ApiMsg::AddDocument{id, size, 0}});
}

// Sends one id and one transaction, each at index 0 of its list, and returns the backend's status.
ApiMsgStatus BackendHarness::update(api::DocumentId id, api::TransactionMsg txn) {
  api::ApiMsg::UpdateDocuments msg;
  msg.document_ids.push_back(id);
  msg.transactions.push_back(std::move(txn));
  return handle(api::ApiMsg{std::move(msg)});
}

void BackendHarness::send_payload(api::Epoch epoch, api::PipelineId pipeline,
                                  std::vector<uint8_t> bytes) {
  ByteBuf data = ByteBuf::copy_of(bytes);
  // A failed assertion returns from this helper only; the calling test records the failure and
  // carries on.
  ASSERT_TRUE(payload_sender.send(api::Payload{epoch, pipeline, std::move(data)}));
}

void BackendHarness::send_scene_result(SceneResult result) {
  ASSERT_TRUE(scene_results.send(std::move(result)));
}

// Never waits: it stops at the first empty poll and returns an empty vector when nothing is
// queued. The messages are removed, so a second call returns only what arrived in between.
std::vector<BackendResultMsg> BackendHarness::take_results() {
  std::vector<BackendResultMsg> out;
  while (auto r = results.try_recv()) out.push_back(std::move(r).value());
  return out;
}

// Consumes the messages as `take_results` does, so their contents are gone afterwards; call only
// one of the two for the same batch.
std::vector<uint8_t> BackendHarness::take_result_tags() {
  std::vector<uint8_t> tags;
  for (const BackendResultMsg& msg : take_results()) tags.push_back(msg.tag());
  return tags;
}

std::vector<SceneRequest> BackendHarness::take_scene_requests() {
  std::vector<SceneRequest> out;
  while (auto r = scene_requests.try_recv()) out.push_back(std::move(r).value());
  return out;
}

std::vector<SceneRequest> BackendHarness::take_low_priority_requests() {
  std::vector<SceneRequest> out;
  while (auto r = low_priority_requests.try_recv()) out.push_back(std::move(r).value());
  return out;
}

// Only builds the value. To reach the backend it has to go into a `SceneResult`, through
// `send_scene_result`, and then be picked up by `drain`.
SceneBuildOutput BackendHarness::output_with_scene(api::DocumentId id, bool render_frame) {
  SceneBuildOutput output;
  output.document_id = id;
  output.built_scene = BuiltScene::empty();
  output.built_scene->has_root_pipeline = true;
  output.render_frame = render_frame;
  output.interner_updates = InternerUpdates{};
  return output;
}

}  // namespace vexil::test
