#include "vexil/src/scene_builder_thread.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "vexil/src/scene_building.h"
#include "vexil/src/space.h"

namespace vexil {

namespace scene_builder_thread {

void Transaction::rasterize_blobs(bool low_priority) {
  if (!blob_rasterizer || !blob_rasterizer->rasterizer) return;
  std::vector<api::RasterizedBlob> results =
      blob_rasterizer->rasterizer->rasterize(blob_requests, low_priority);
  if (rasterized_blobs.empty()) {
    rasterized_blobs = std::move(results);
    return;
  }
  for (api::RasterizedBlob& result : results) rasterized_blobs.push_back(std::move(result));
}

}  // namespace scene_builder_thread

namespace {

// The root pipeline's scene, built from the document's kept display lists.
struct BuildResult {
  BuiltScene scene;
  InternerUpdates interner_updates;
};

BuildResult build_scene(SceneDocument& doc, const SceneBuildParams& params,
                        const FrameBuilderConfig& config) {
  const Scene& scene = doc.scene;
  const api::PipelineId root_pipeline = *scene.root_pipeline;
  const ScenePipelineEntry& root = scene.pipelines.at(root_pipeline);

  // A NaN alpha is not above 0.
  std::optional<api::ColorF> background_color;
  if (root.background && root.background->a > 0.0f) background_color = root.background;

  const float device_pixel_scale = params.view.device_pixel_ratio * params.view.page_zoom_factor;

  SceneBuilder builder(scene, params.font_instances, params.output_pipelines, config, doc.interners,
                       PrimitiveStore(doc.capacity_hints.prim_store),
                       HitTestingScene(doc.capacity_hints.hit_testing_scene),
                       params.view.allow_sacrificing_subpixel_aa);

  if (const auto* chase = std::get_if<ChasePrimitive::Id>(&config.chase_primitive.value)) {
    const std::string line =
        "Chasing PrimitiveDebugId(" + std::to_string(chase->id.value) + ") by index\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

  builder.id_to_index_mapper.add_clip_chain(api::ClipId::root(root_pipeline), ClipChainId::NONE, 0);
  const SpatialNodeIndex root_reference_frame =
      builder.spatial_tree.add_spatial_node(SpatialNode::new_reference_frame(
          std::nullopt, api::TransformStyle::Flat,
          api::PropertyBinding<geom::LayoutTransform>::plain(geom::LayoutTransform::identity()),
          api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}}, geom::LayoutVector{0, 0},
          root_pipeline));
  builder.id_to_index_mapper.map_spatial_node(api::SpatialId::root_reference_frame(root_pipeline),
                                              root_reference_frame);

  // The root viewport and content size snap to device pixels.
  const SpaceSnapper snapper = SpaceSnapper::new_with_target(
      root_reference_frame, root_reference_frame, device_pixel_scale, builder.spatial_tree);
  const geom::LayoutRect viewport = snapper.snap_rect(geom::LayoutRect{{0, 0}, root.viewport_size});
  const geom::LayoutSize content_size =
      snapper.snap_rect(geom::LayoutRect{{0, 0}, root.content_size}).size;

  const SpatialNodeIndex root_scroll_frame =
      builder.spatial_tree.add_spatial_node(SpatialNode::new_scroll_frame(
          root_pipeline, root_reference_frame, api::ExternalScrollId{0, root_pipeline}, viewport,
          content_size, api::ScrollSensitivity::ScriptAndInputEvents, ScrollFrameKind::PipelineRoot,
          geom::LayoutVector{0, 0}));
  builder.id_to_index_mapper.map_spatial_node(api::SpatialId::root_scroll_node(root_pipeline),
                                              root_scroll_frame);

  builder.pipeline_path.push_back(root_pipeline);
  builder.push_stacking_context(root_pipeline, StackingContextEffects{}, api::TransformStyle::Flat,
                                api::PrimitiveFlags{}, root_reference_frame, ClipChainId::NONE,
                                api::RasterSpace::screen(), true, device_pixel_scale);
  api::BuiltDisplayListIter iter = root.display_list.iter();
  builder.build_items(iter, root_pipeline, true);
  builder.pop_stacking_context();
  builder.pipeline_path.pop_back();

  BuiltScene built;
  built.pipeline_epochs = scene.pipeline_epochs;
  built.root_pic = builder.root_pic_index;
  built.prim_store = std::move(builder.prim_store);
  built.clip_store = std::move(builder.clip_store);
  built.config = builder.config;
  built.clip_scroll_tree = std::move(builder.spatial_tree);
  built.picture_cache_slice_count = builder.picture_cache_slice_count;
  built.picture_cache_spatial_nodes = std::move(builder.picture_cache_spatial_nodes);
  built.tile_cache_pictures = std::move(builder.tile_cache_pictures);
  built.output_rect = geom::DeviceIntRect{{0, 0}, params.view.device_rect.size};
  built.background_color = background_color;
  built.has_root_pipeline = scene.has_root_display_list();
  built.hit_testing_scene =
      std::make_shared<const HitTestingScene>(std::move(builder.hit_testing_scene));

  doc.capacity_hints = {built.prim_store.get_stats(), built.hit_testing_scene->get_stats()};
  return {std::move(built), doc.interners.end_frame_and_get_pending_updates()};
}

}  // namespace

SceneBuildOutput SceneBuilderThread::process_transaction(scene_builder_thread::Transaction& txn) {
  if (observer) observer->before_scene_build();
  const uint64_t build_start = monotonic_ns();

  SceneDocument& doc = documents.try_emplace(txn.document_id).first->second;

  for (DisplayListChange& change : std::exchange(txn.display_list_changes, {})) {
    doc.scene.set_display_list(change.pipeline, change.epoch, std::move(change.display_list),
                               change.background, change.viewport_size, change.content_size);
  }
  for (const auto& [pipeline, epoch] : txn.epoch_updates)
    doc.scene.set_pipeline_epoch(pipeline, epoch);
  if (txn.set_root_pipeline) doc.scene.set_root_pipeline(*txn.set_root_pipeline);
  for (const auto& removed : txn.removed_pipelines) doc.scene.drop_pipeline(removed.first);

  std::optional<BuiltScene> built_scene;
  std::optional<InternerUpdates> interner_updates;
  if (doc.scene.has_root_display_list() && txn.build_params) {
    const SceneBuildParams params = std::move(*txn.build_params);
    txn.build_params.reset();
    BuildResult result = build_scene(doc, params, config);
    built_scene = std::move(result.scene);
    interner_updates = std::move(result.interner_updates);
  }

  const uint64_t build_end = monotonic_ns();
  txn.rasterize_blobs(false);
  api::fire_checkpoint(txn.notifications, api::Checkpoint::AfterSceneBuild);
  if (slow_build_delay_ms != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_build_delay_ms));

  return SceneBuildOutput{
      std::move(built_scene),
      std::exchange(txn.resource_updates, {}),
      std::exchange(txn.rasterized_blobs, {}),
      std::exchange(txn.blob_rasterizer, std::nullopt),
      std::exchange(txn.frame_ops, {}),
      std::exchange(txn.removed_pipelines, {}),
      std::exchange(txn.notifications, {}),
      std::move(interner_updates),
      build_start,
      build_end,
      txn.document_id,
      txn.render_frame,
      txn.invalidate_rendered_frame,
  };
}

}  // namespace vexil
