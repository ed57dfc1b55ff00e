// The scene-builder threads and the scene-side state of every document.
//
// The scene-builder thread owns each document's scene and interners and turns batches of
// transactions into outputs for the render backend: `process_transaction` applies one
// transaction's lists, builds a new scene when the document has a root display list and the
// backend asked for a build, rasterises blob images, fires the scene-build notifications and packs
// the result. The low-priority thread is a front stage that rasterises the blobs of low-priority
// transactions, optionally sleeps, and passes every request on. Requests and results travel as
// `SceneRequest` and `SceneResult`; each result is followed by `ApiMsg::WakeUp` so that the
// backend's loop wakes up to collect it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "base/thread.h"
#include "geom/units.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/hit_test.h"
#include "vexil/src/intern_set.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/scene.h"
#include "vexil_api/src/channel.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/messages.h"
#include "vx_malloc_size_of/malloc_size_of.h"
#include "vx_malloc_size_of/memory_report.h"

namespace vexil {

// A new display list for one pipeline.
struct DisplayListChange {
  api::PipelineId pipeline;
  api::Epoch epoch;
  std::optional<api::ColorF> background;
  api::LayoutSize viewport_size;
  api::LayoutSize content_size;
  api::BuiltDisplayList display_list;
};

// A document's view: where it is drawn and at what scale. Scene building gets a copy.
struct DocumentView {
  geom::DeviceIntRect device_rect;
  int8_t layer = 0;
  geom::DeviceIntPoint pan;
  float device_pixel_ratio = 1.0f;
  float page_zoom_factor = 1.0f;
  float pinch_zoom_factor = 1.0f;
  // The document's quality flag: content after a scroll frame may get a picture-cache slice of
  // its own.
  bool allow_sacrificing_subpixel_aa = true;

  float accumulated_scale_factor() const {
    return device_pixel_ratio * page_zoom_factor * pinch_zoom_factor;
  }
};

// What a scene build needs from the render backend's document state.
struct SceneBuildParams {
  SharedFontInstanceMap font_instances;
  // Pipelines whose output the host asked for.
  HashSet<api::PipelineId> output_pipelines;
  DocumentView view;
};

// A blob rasteriser with the sequence number the render backend gave it.
struct SequencedBlobRasterizer {
  std::unique_ptr<api::BlobRasterizer> rasterizer;
  uint64_t sequence = 0;
};

// The list lengths of a document's last build, as initial capacities for its next one.
struct SceneCapacityHints {
  PrimitiveStoreStats prim_store;
  HitTestingSceneStats hit_testing_scene;
};

// The scene builder's record of one document.
struct SceneDocument {
  Scene scene;
  InternerSet interners;
  SceneCapacityHints capacity_hints;
};

namespace scene_builder_thread {

// One document's share of a client transaction, made by the render backend.
struct Transaction {
  api::DocumentId document_id;
  // Applied in order.
  std::vector<DisplayListChange> display_list_changes;
  std::vector<std::pair<api::PipelineId, api::DocumentId>> removed_pipelines;
  // Applied in order, after the display lists.
  std::vector<std::pair<api::PipelineId, api::Epoch>> epoch_updates;
  // Present when the render backend wants a scene built.
  std::optional<SceneBuildParams> build_params;
  std::vector<api::BlobImageParams> blob_requests;
  std::optional<SequencedBlobRasterizer> blob_rasterizer;
  std::vector<api::RasterizedBlob> rasterized_blobs;
  // Applied by the render backend after the build.
  std::vector<api::ResourceUpdate> resource_updates;
  std::vector<api::FrameMsg> frame_ops;
  std::vector<api::NotificationRequest> notifications;
  std::optional<api::PipelineId> set_root_pipeline;
  bool render_frame = false;
  bool invalidate_rendered_frame = false;

  // Rasterises the blob requests with the transaction's rasteriser, if it has one, appending the
  // results (in order) to those gathered so far.
  void rasterize_blobs(bool low_priority);
};

}  // namespace scene_builder_thread

// The result of one transaction, for the render backend.
struct SceneBuildOutput {
  // Present only when a scene was built.
  std::optional<BuiltScene> built_scene;
  std::vector<api::ResourceUpdate> resource_updates;
  std::vector<api::RasterizedBlob> rasterized_blobs;
  std::optional<SequencedBlobRasterizer> blob_rasterizer;
  std::vector<api::FrameMsg> frame_ops;
  std::vector<std::pair<api::PipelineId, api::DocumentId>> removed_pipelines;
  // The requests that did not fire during scene building, in their order.
  std::vector<api::NotificationRequest> notifications;
  // Present only when a scene was built.
  std::optional<InternerUpdates> interner_updates;
  // Monotonic-clock nanoseconds: when processing started, and when the build (or its omission)
  // ended, before blob rasterisation.
  uint64_t scene_build_start_time = 0;
  uint64_t scene_build_end_time = 0;
  api::DocumentId document_id;
  bool render_frame = false;
  bool invalidate_rendered_frame = false;
};

// The epochs and removed pipelines that the render backend reports after a scene swap.
struct PipelineInfo {
  HashMap<std::pair<api::PipelineId, api::DocumentId>, api::Epoch> epochs;
  std::vector<std::pair<api::PipelineId, api::DocumentId>> removed_pipelines;
};

// An embedder's view of scene building. The library supplies no implementation.
class SceneBuildObserver {
 public:
  virtual ~SceneBuildObserver() = default;
  virtual void on_thread_start() {}
  // At the start of every transaction's processing.
  virtual void before_scene_build() {}
  virtual void before_scene_swap(uint64_t build_time_ns) { (void)build_time_ns; }
  virtual void after_scene_swap(const std::vector<api::DocumentId>& document_ids, PipelineInfo info,
                                uint64_t swap_time_ns) {
    (void)document_ids, (void)info, (void)swap_time_ns;
  }
  virtual void after_resource_update(const std::vector<api::DocumentId>& document_ids) {
    (void)document_ids;
  }
  virtual void after_empty_scene_build() {}
  virtual void after_request() {}
  virtual void on_thread_stop() {}
};

// A request to the scene-builder threads, by variant number.
struct SceneRequest {
  // In build order.
  struct Transactions {
    std::vector<scene_builder_thread::Transaction> transactions;
  };
  struct ExternalEvent {
    api::ExternalEvent event;
  };
  struct DeleteDocument {
    api::DocumentId document_id;
  };
  struct WakeUp {};
  // Answered once every earlier request is done.
  struct Flush {
    api::MsgSender<api::EmptyReply> reply;
  };
  struct ClearNamespace {
    api::IdNamespace namespace_id;
  };
  struct SetConfig {
    FrameBuilderConfig config;
  };
  // For the scene-builder thread, in milliseconds.
  struct SetSlowBuildDelay {
    uint32_t delay_ms = 0;
  };
  // For the low-priority thread, in milliseconds.
  struct SetLowPrioritySlowBuildDelay {
    uint32_t delay_ms = 0;
  };
  struct Stop {};
  // The report, already measured by the render backend, goes back on `reply`.
  struct ReportMemory {
    std::unique_ptr<MemoryReport> report;
    api::MsgSender<MemoryReport> reply;
  };
  struct DebugQuery {};

  std::variant<Transactions, ExternalEvent, DeleteDocument, WakeUp, Flush, ClearNamespace,
               SetConfig, SetSlowBuildDelay, SetLowPrioritySlowBuildDelay, Stop, ReportMemory,
               DebugQuery>
      value;
};

// The render backend's answer on a batch's swap channel.
struct SwapReply {
  // The output was taken into its document, with the built scene swapped in; the backend waits
  // until the scene builder sends on (or drops) `resume`.
  struct Swapped {
    api::Sender<api::EmptyReply> resume;
  };
  // The output's document no longer exists.
  struct NotSwapped {};

  std::variant<Swapped, NotSwapped> value;
};

// A result of the scene-builder thread, by variant number.
struct SceneResult {
  // One output per transaction of the request, in the same order; the swap sender is present
  // only when an observer watches a batch that built a scene.
  struct Transactions {
    std::vector<SceneBuildOutput> outputs;
    std::optional<api::Sender<SwapReply>> swap;
  };
  struct ExternalEvent {
    api::ExternalEvent event;
  };
  struct FlushComplete {
    api::MsgSender<api::EmptyReply> reply;
  };
  struct NamespaceCleared {
    api::IdNamespace namespace_id;
  };
  struct Stopped {};
  struct DebugReply {
    std::string text;
  };

  std::variant<Transactions, ExternalEvent, FlushComplete, NamespaceCleared, Stopped, DebugReply>
      value;
};

// The scene builder's ends of its channels.
struct SceneBuilderThreadChannels {
  api::Receiver<SceneRequest> request_receiver;
  api::Sender<SceneResult> result_sender;
  // A clone of the render backend's API sender (a weak one when the renderer makes it), used only
  // to post `ApiMsg::WakeUp`.
  api::MsgSender<api::ApiMsg> api_sender;

  struct Created;
  // Makes the request and result channels; the request sender and the result receiver are the
  // render backend's.
  static Created new_(api::MsgSender<api::ApiMsg> api_sender);
};

struct SceneBuilderThreadChannels::Created {
  SceneBuilderThreadChannels channels;
  api::Sender<SceneRequest> request_sender;
  api::Receiver<SceneResult> result_receiver;
};

// The scene-side state of every document, owned by the scene-builder thread.
struct SceneBuilderThread {
  HashMap<api::DocumentId, SceneDocument> documents;
  // Absent for a thread state that only processes transactions directly.
  std::optional<SceneBuilderThreadChannels> channels;
  // Every scene build copies it.
  FrameBuilderConfig config;
  // Without them a memory report goes back as it came.
  std::optional<MallocSizeOfOps> size_of_ops;
  std::unique_ptr<SceneBuildObserver> observer;
  // Slept once per transaction, to simulate slow builds.
  uint32_t slow_build_delay_ms = 0;

  SceneBuilderThread() = default;
  SceneBuilderThread(SceneBuilderThreadChannels channels, FrameBuilderConfig config,
                     std::optional<MallocSizeOfOps> size_of_ops,
                     std::unique_ptr<SceneBuildObserver> observer);

  // Applies the transaction to its document (creating the document on first use) and returns
  // the output; the transaction keeps what was not moved out.
  SceneBuildOutput process_transaction(scene_builder_thread::Transaction& txn);

  // Handles requests until `SceneRequest::Stop` or until every request sender is gone.
  void run();

  // Adds the heap bytes of every document's interners into the report's interner counters.
  void report_memory(const MallocSizeOfOps& ops, MemoryReport& report) const;

 private:
  // False once the loop is to end.
  bool handle(SceneRequest request);
  void process_batch(std::vector<scene_builder_thread::Transaction> transactions);
  // Sends the result, then the wake-up (whose failure is ignored).
  void post(SceneResult result) const;
};

// The front stage for low-priority work: rasterises the blobs of its transactions, sleeps its
// own delay and passes every request on to the scene builder.
struct LowPrioritySceneBuilderThread {
  api::Receiver<SceneRequest> request_receiver;
  // Into the scene builder's request channel.
  api::Sender<SceneRequest> scene_builder_sender;
  // Milliseconds, slept once per low-priority transaction.
  uint32_t slow_build_delay_ms = 0;

  // Forwards requests until it has passed `SceneRequest::Stop` on or every sender is gone.
  void run();
};

// "VXSceneBuilder#<n>" and "VXSceneBuilderLP#<n>".
std::string scene_builder_thread_name(uint64_t renderer_id);
std::string low_priority_scene_builder_thread_name(uint64_t renderer_id);

// Start the thread bodies on named threads: each registers its full name, tells the listener
// (when there is one) that it started, runs its loop and tells the listener that it stopped.
std::thread spawn_scene_builder_thread(uint64_t renderer_id,
                                       std::shared_ptr<ThreadListener> listener,
                                       SceneBuilderThread thread);
std::thread spawn_low_priority_scene_builder_thread(uint64_t renderer_id,
                                                    std::shared_ptr<ThreadListener> listener,
                                                    LowPrioritySceneBuilderThread thread);

}  // namespace vexil
