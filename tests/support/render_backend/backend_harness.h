// A render backend driven from a test: the test holds the other ends of its channels (it plays
// the client, the scene builders and the renderer), a stand-in frame builder that drives the
// caches through a frame as frame building does and returns a frame of a chosen shape, and a
// notifier that records its calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexil/src/render_backend/render_backend.h"
#include "vexil_api/src/channel.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/messages.h"

namespace vexil::test {

struct NotifierLog {
  struct FrameReady {
    api::DocumentId document_id;
    bool scrolled = false;
    bool composite = false;
    std::optional<uint64_t> render_time_ns;
  };

  mutable std::mutex mutex;
  // "wake_up", "new_frame_ready", "external_event", "shut_down", in call order.
  std::vector<std::string> calls;
  std::vector<FrameReady> frames;
  std::vector<api::ExternalEvent> events;

  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingNotifier final : public api::RenderNotifier {
 public:
  explicit RecordingNotifier(std::shared_ptr<NotifierLog> log) : log_(std::move(log)) {}
  std::unique_ptr<api::RenderNotifier> clone() const override {
    return std::make_unique<RecordingNotifier>(log_);
  }
  void wake_up() override;
  void new_frame_ready(api::DocumentId document_id, bool scrolled, bool composite_needed,
                       std::optional<uint64_t> render_time_ns) override;
  void external_event(const api::ExternalEvent& event) override;
  void shut_down() override;

 private:
  std::shared_ptr<NotifierLog> log_;
};

// What the stand-in frame builder was asked, and the shape of the frames it returns.
struct StubFrameLog {
  std::vector<FrameStamp> stamps;  // one per build
  std::vector<float> scales;
  // Per build: the configuration frame building got, and the texture cache's maximum size.
  std::vector<FrameBuilderConfig> configs;
  std::vector<int32_t> max_texture_sizes;
  int retained_scenes = 0;

  size_t pass_count = 1;
  bool picture_caching = false;
  std::vector<CompositeSurfaceDescriptor> descriptors;
};

class StubFrameBuilder final : public FrameBuilderService {
 public:
  explicit StubFrameBuilder(std::shared_ptr<StubFrameLog> log) : log_(std::move(log)) {}
  // Begins and ends the caches' frames and writes three blocks into the GPU cache when the
  // frame's default handle is not valid, as frame building does.
  Frame build(FrameBuildArgs& args) override;
  void retain_tiles(BuiltScene& old_scene, FrameBuilder& frame_builder) override;

 private:
  std::shared_ptr<StubFrameLog> log_;
};

class BackendHarness {
 public:
  struct Options {
    FrameBuilderConfig config;
    float device_pixel_ratio = 1.0f;
    bool namespace_alloc_by_client = false;
    std::optional<MallocSizeOfOps> memory_ops;
  };

  BackendHarness() : BackendHarness(Options{}) {}
  explicit BackendHarness(Options options);

  RenderBackend& backend() { return *backend_; }

  ApiMsgStatus handle(api::ApiMsg msg) {
    return backend_->process_api_msg(std::move(msg), counters, frame_counter);
  }
  // The backend's phase one: every scene result sent so far is handled.
  void drain() { backend_->drain_scene_results(counters, frame_counter); }

  void add_document(api::DocumentId id, geom::DeviceIntSize size = {800, 600});
  // One transaction for one document.
  ApiMsgStatus update(api::DocumentId id, api::TransactionMsg txn);
  void send_payload(api::Epoch epoch, api::PipelineId pipeline, std::vector<uint8_t> bytes);
  void send_scene_result(SceneResult result);

  // Everything queued on the result channel now, in order.
  std::vector<BackendResultMsg> take_results();
  // Their tags only.
  std::vector<uint8_t> take_result_tags();
  std::vector<SceneRequest> take_scene_requests();
  std::vector<SceneRequest> take_low_priority_requests();

  // A scene-build output with a new scene that has a root pipeline, as the scene builder sends
  // it for a transaction with a display list.
  static SceneBuildOutput output_with_scene(api::DocumentId id, bool render_frame);

  BackendProfileCounters counters;
  uint32_t frame_counter = 0;
  std::shared_ptr<NotifierLog> notifier = std::make_shared<NotifierLog>();
  std::shared_ptr<StubFrameLog> frames = std::make_shared<StubFrameLog>();

  api::MsgSender<api::ApiMsg> api_sender;
  api::MsgSender<api::Payload> payload_sender;
  api::Receiver<BackendResultMsg> results;
  api::Receiver<SceneRequest> scene_requests;
  api::Receiver<SceneRequest> low_priority_requests;
  api::Sender<SceneResult> scene_results;

 private:
  struct Ends;
  BackendHarness(Options options, Ends ends);

  std::unique_ptr<RenderBackend> backend_;
};

}  // namespace vexil::test
