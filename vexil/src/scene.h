// A document's content as it moves between threads: the scene-builder thread's `Scene` (the
// display lists of its pipelines, their epochs and the root pipeline), the `BuiltScene` that one
// scene build produces for the render backend, and the render backend's `SceneProperties` (the
// current values of animated property bindings).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/clip.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/hit_test.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/messages.h"
#include "vexil_api/src/units.h"

namespace vexil {

// The last display list set for one pipeline.
struct ScenePipelineEntry {
  api::PipelineId pipeline;
  api::LayoutSize viewport_size;
  api::LayoutSize content_size;
  std::optional<api::ColorF> background;
  api::BuiltDisplayList display_list;
};

// The scene-builder thread's store of one document's pipelines. Entries and epochs stay from
// transaction to transaction; only `drop_pipeline` removes them.
struct Scene {
  HashMap<api::PipelineId, ScenePipelineEntry> pipelines;
  HashMap<api::PipelineId, api::Epoch> pipeline_epochs;
  std::optional<api::PipelineId> root_pipeline;

  // Replaces (and releases) any earlier entry of the pipeline, then records the epoch.
  void set_display_list(api::PipelineId pipeline, api::Epoch epoch,
                        api::BuiltDisplayList display_list, std::optional<api::ColorF> background,
                        api::LayoutSize viewport_size, api::LayoutSize content_size);
  void set_pipeline_epoch(api::PipelineId pipeline, api::Epoch epoch);
  void set_root_pipeline(api::PipelineId pipeline);
  // Removes the pipeline's entry and epoch; the root becomes unset when it was this pipeline.
  void drop_pipeline(api::PipelineId pipeline);
  // A root pipeline is set and has an entry.
  bool has_root_display_list() const;
};

// What one scene build produces; it moves to the render backend, which swaps it into the
// document. Only the hit-testing scene is shared afterwards, read-only.
struct BuiltScene {
  // The scene's pipeline epochs at the end of the build.
  HashMap<api::PipelineId, api::Epoch> pipeline_epochs;
  // The picture that popping the root stacking context produced.
  PictureIndex root_pic;
  PrimitiveStore prim_store;
  ClipStore clip_store;
  // The copy the build used.
  FrameBuilderConfig config;
  ClipScrollTree clip_scroll_tree;
  std::shared_ptr<const HitTestingScene> hit_testing_scene;
  size_t picture_cache_slice_count = 0;
  // The spatial nodes recorded by picture-cache slicing.
  HashSet<SpatialNodeIndex> picture_cache_spatial_nodes;
  // The scene's tile-cache pictures (its content slices).
  std::vector<PictureIndex> tile_cache_pictures;
  // Origin (0, 0) and the size of the document view's device rectangle.
  geom::DeviceIntRect output_rect;
  // The root pipeline's background when its alpha is above 0.
  std::optional<api::ColorF> background_color;
  // The scene had a root pipeline with a display list when the build ended.
  bool has_root_pipeline = false;

  // The scene of a new document: nothing in it, and the default frame-building configuration.
  static BuiltScene empty();
};

// The current values of animated transforms and floats of one document, used on the render
// backend's thread. Values arrive into a pending set and become current at a flush; resolution
// always reads the maps as of the last flush that returned true.
struct SceneProperties {
  HashMap<api::PropertyBindingId, api::LayoutTransform> transform_properties;
  HashMap<api::PropertyBindingId, float> float_properties;
  // The set the two maps were last rebuilt from.
  api::DynamicProperties current_properties;
  // Values received since, not yet current.
  std::optional<api::DynamicProperties> pending_properties;

  // The pending set becomes `properties`.
  void replace_pending(api::DynamicProperties properties);
  // Appends the values, in order, to the pending set (starting an empty one when there is none).
  void add_properties(api::DynamicProperties properties);
  // Makes the pending set current when it differs from the current set; true when the maps were
  // rebuilt. Values compare as floats, so a NaN anywhere makes every flush rebuild. After a
  // rebuild the pending set keeps one entry per id (the later value, in first-seen order), so a
  // host that appends every frame does not grow it without bound.
  bool flush_pending_updates();

  // A plain value as it is; a binding's current value, or its default when it has none.
  api::LayoutTransform resolve_layout_transform(
      const api::PropertyBinding<api::LayoutTransform>& property) const;
  float resolve_float(const api::PropertyBinding<float>& property) const;
};

}  // namespace vexil
