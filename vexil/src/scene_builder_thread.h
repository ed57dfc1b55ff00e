// The scene-builder thread's state and what one scene-side transaction does to it: the
// transaction that the render backend sends per document, the document's scene-side record, and
// `process_transaction`, which applies the transaction's lists, builds a new scene when the
// document has a root display list and the backend asked for a build, rasterises blob images,
// fires the scene-build notifications and packs the result for the render backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/hit_test.h"
#include "vexil/src/intern_set.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/scene.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/messages.h"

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

// The document's view as scene building reads it.
struct DocumentView {
  geom::DeviceIntRect device_rect;
  float device_pixel_ratio = 1.0f;
  float page_zoom_factor = 1.0f;
  // The document's quality flag: content after a scroll frame may get a picture-cache slice of
  // its own.
  bool allow_sacrificing_subpixel_aa = true;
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

// The scene-side state of every document, owned by the scene-builder thread.
struct SceneBuilderThread {
  HashMap<api::DocumentId, SceneDocument> documents;
  // Every scene build copies it.
  FrameBuilderConfig config;
  std::unique_ptr<SceneBuildObserver> observer;
  // Slept once per transaction, to simulate slow builds.
  uint32_t slow_build_delay_ms = 0;

  // Applies the transaction to its document (creating the document on first use) and returns
  // the output; the transaction keeps what was not moved out.
  SceneBuildOutput process_transaction(scene_builder_thread::Transaction& txn);
};

}  // namespace vexil
