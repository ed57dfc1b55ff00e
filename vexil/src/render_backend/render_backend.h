// The render backend: the engine's middle thread. It owns every document's frame-side state, the
// resource cache (with the texture cache, glyph cache and glyph rasterizer) and the CPU side of
// the GPU cache; it takes API messages, turns transactions into scene-build work for the two
// scene-builder threads, swaps the scenes they return into the documents, builds frames and
// publishes them to the renderer.
//
// Everything here runs on the render-backend thread; only `NEXT_NAMESPACE_ID` is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "base/thread.h"
#include "geom/units.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/freelist.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/profiler.h"
#include "vexil/src/record.h"
#include "vexil/src/render_backend/document.h"
#include "vexil/src/render_backend/frame_building.h"
#include "vexil/src/render_backend/result_msg.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil/src/texture_sampling.h"
#include "vexil_api/src/channel.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/messages.h"
#include "vx_malloc_size_of/malloc_size_of.h"

namespace vexil {

// The next identifier namespace that `ApiMsg::CloneApi` hands out; starts at 1.
extern std::atomic<uint64_t> NEXT_NAMESPACE_ID;

// An embedder's source of frame operations taken at each frame (animated scrolling and the like).
// The library supplies no implementation.
class AsyncPropertySampler {
 public:
  virtual ~AsyncPropertySampler() = default;
  virtual void attach() = 0;
  virtual std::vector<api::FrameMsg> collect_frame_ops(api::DocumentId document_id) = 0;
  virtual void detach() = 0;
};

// In order, the keys of the blob additions, blob updates and visible-area changes.
std::vector<api::BlobImageKey> get_blob_image_updates(
    const std::vector<api::ResourceUpdate>& updates);

// What the loop does after one API message.
struct ApiMsgStatus {
  struct Continue {};
  struct ShutDown {
    std::optional<api::MsgSender<api::EmptyReply>> reply;
  };

  std::variant<Continue, ShutDown> value;

  bool is_continue() const { return std::holds_alternative<Continue>(value); }
};

// The backend's ends of the engine's channels.
struct RenderBackendChannels {
  api::MsgReceiver<api::ApiMsg> api_receiver;
  api::Receiver<api::Payload> payload_receiver;
  api::Sender<BackendResultMsg> result_sender;
  api::Sender<SceneRequest> scene_request_sender;
  api::Sender<SceneRequest> low_priority_request_sender;
  api::Receiver<SceneResult> scene_result_receiver;
};

struct RenderBackend {
  RenderBackend(RenderBackendChannels channels, float initial_device_pixel_ratio,
                std::unique_ptr<ResourceCache> resource_cache,
                std::unique_ptr<api::RenderNotifier> notifier,
                FrameBuilderConfig frame_builder_config,
                std::unique_ptr<ApiRecordingReceiver> api_recorder,
                std::unique_ptr<AsyncPropertySampler> property_sampler,
                std::optional<MallocSizeOfOps> memory_ops, api::DebugFlags debug_flags,
                bool namespace_alloc_by_client, std::unique_ptr<FrameBuilderService> frame_builder);

  // The loop: drain the scene results without blocking, then block for one API message; it ends
  // when the API channel closes or on `ShutDown`, and returns after the exit sequence.
  void run(BackendProfileCounters& profile_counters);

  // Phase one of a loop iteration: handles every scene result queued now.
  void drain_scene_results(BackendProfileCounters& profile_counters, uint32_t& frame_counter);

  ApiMsgStatus process_api_msg(api::ApiMsg msg, BackendProfileCounters& profile_counters,
                               uint32_t& frame_counter);

  // Applies one scene message to the transaction being prepared or to its document.
  void process_scene_msg(api::DocumentId document_id, api::SceneMsg msg, uint32_t frame_counter,
                         scene_builder_thread::Transaction& txn, IpcProfileCounters& ipc);

  // Applies a transaction's frame-side work to its document and, when asked and needed, builds
  // and publishes a frame.
  void update_document(api::DocumentId document_id,
                       std::vector<api::ResourceUpdate> resource_updates,
                       std::optional<InternerUpdates> interner_updates,
                       std::vector<api::FrameMsg> frame_ops,
                       std::vector<api::NotificationRequest> notifications, bool render_frame,
                       bool invalidate_rendered_frame, uint32_t& frame_counter,
                       BackendProfileCounters& profile_counters, bool has_built_scene);

  // Throws the GPU cache away (memory pressure, a change of `GPU_CACHE_DBG`).
  void reset_gpu_cache();

  api::MsgReceiver<api::ApiMsg> api_receiver;
  api::Receiver<api::Payload> payload_receiver;
  api::Sender<BackendResultMsg> result_sender;
  api::Sender<SceneRequest> scene_request_sender;
  api::Sender<SceneRequest> low_priority_request_sender;
  api::Receiver<SceneResult> scene_result_receiver;
  // Payloads that arrived before the scene message that needs them, in arrival order.
  std::vector<api::Payload> early_payloads;
  float initial_device_pixel_ratio = 1.0f;
  GpuCache gpu_cache;
  std::unique_ptr<ResourceCache> resource_cache;
  FrameBuilderConfig frame_builder_config;
  HashMap<api::DocumentId, Document> documents;
  std::unique_ptr<api::RenderNotifier> notifier;
  std::unique_ptr<ApiRecordingReceiver> api_recorder;
  // The API recording file, switched by a debug command.
  std::unique_ptr<LogRecorder> log_file_recorder;
  std::unique_ptr<AsyncPropertySampler> property_sampler;
  std::optional<MallocSizeOfOps> memory_ops;
  Recycler recycler;
  api::DebugFlags debug_flags = 0;
  bool namespace_alloc_by_client = false;
  std::unique_ptr<FrameBuilderService> frame_builder;

 private:
  void handle_scene_result(SceneResult result, BackendProfileCounters& profile_counters,
                           uint32_t& frame_counter);
  // A batch of scene-build outputs: swap in their scenes and update their documents.
  void process_scene_outputs(std::vector<SceneBuildOutput> outputs,
                             std::optional<api::Sender<SwapReply>> swap,
                             BackendProfileCounters& profile_counters, uint32_t& frame_counter);
  void swap_scene(Document& doc, BuiltScene scene);
  void prepare_for_frames();
  // Documents outside `updated` get an update without a frame request when a cache demands a
  // frame build.
  void update_noop_documents(const HashSet<api::DocumentId>& updated,
                             BackendProfileCounters& profile_counters, uint32_t& frame_counter);
  void after_frames();
  void build_frame(Document& doc, uint32_t& frame_counter, BackendProfileCounters& profile_counters,
                   uint64_t& build_time_ns);
  bool apply_frame_op(Document& doc, api::FrameMsg msg);
  void update_documents(api::ApiMsg::UpdateDocuments msg, BackendProfileCounters& profile_counters,
                        uint32_t& frame_counter);
  void handle_debug_command(api::DebugCommand command);
  void report_memory(api::MsgSender<MemoryReport> reply);
  void remove_document(api::DocumentId id);
  void send_result(BackendResultMsg msg) const;
  // Runs the shut-down steps after the loop.
  void exit_sequence(std::optional<api::MsgSender<api::EmptyReply>> reply);

  // Set once a result found the renderer's end of the result channel gone.
  mutable bool renderer_gone_ = false;
};

// "VXRenderBackend#<n>".
std::string render_backend_thread_name(uint64_t renderer_id);

// What the render-backend thread body needs; the thread builds its caches from it.
struct RenderBackendThreadParams {
  explicit RenderBackendThreadParams(RenderBackendChannels channels_)
      : channels(std::move(channels_)) {}

  std::string thread_name;
  std::shared_ptr<ThreadListener> thread_listener;
  RenderBackendChannels channels;
  int32_t max_texture_size = 0;
  int32_t max_texture_layers = 0;
  geom::DeviceIntSize initial_size;
  TextureFormatPair<api::ImageFormat> color_formats;
  std::optional<Swizzle> swizzle;
  std::unique_ptr<GlyphRasterizer> glyph_rasterizer;
  size_t glyph_cache_bytes = 0;
  std::unique_ptr<api::BlobHandler> blob_handler;
  float initial_device_pixel_ratio = 1.0f;
  std::unique_ptr<api::RenderNotifier> notifier;
  FrameBuilderConfig frame_builder_config;
  std::unique_ptr<ApiRecordingReceiver> api_recorder;
  std::unique_ptr<AsyncPropertySampler> property_sampler;
  VoidPtrToSizeFn size_of_op = nullptr;
  VoidPtrToSizeFn enclosing_size_of_op = nullptr;
  BackendProfileCounters profile_counters;
  api::DebugFlags debug_flags = 0;
  bool namespace_alloc_by_client = false;
  std::unique_ptr<FrameBuilderService> frame_builder;
};

// The thread body: tells the listener, creates the texture cache and the resource cache on this
// thread, runs the backend until it stops and tells the listener again.
void render_backend_thread_main(RenderBackendThreadParams params);

// Starts the thread body on a thread registered under `params.thread_name`.
std::thread spawn_render_backend_thread(RenderBackendThreadParams params);

}  // namespace vexil
