/*
 * Sets up an empty document and makes its hit tester from the scene's clip-scroll tree, which must
 * already reflect the current pan, scale and properties when make_hit_tester runs on its own.
 */
#include "vexil/src/render_backend/document.h"

#include "base/clock.h"

namespace vexil {

Document Document::new_(api::DocumentId id, geom::DeviceIntSize initial_size, int8_t layer,
                        float device_pixel_ratio) {
  Document doc;
  doc.id = id;
  doc.view.device_rect = geom::DeviceIntRect{{0, 0}, initial_size};
  doc.view.layer = layer;
  doc.view.device_pixel_ratio = device_pixel_ratio;
  doc.stamp = FrameStamp{FrameId{0}, wall_now(), id, GlobalFrameId{0}};
  doc.scene = BuiltScene::empty();
  return doc;
}

geom::WorldPoint Document::world_pan() const {
  const float scale = view.accumulated_scale_factor();
  // The cast comes before the division, so fractions survive: a pan of 3 at scale 2 gives 1.5.
  return geom::WorldPoint{static_cast<float>(view.pan.x) / scale,
                          static_cast<float>(view.pan.y) / scale};
}

void Document::rebuild_hit_tester() {
  scene.clip_scroll_tree.update_tree(world_pan(), view.accumulated_scale_factor(), properties);
  make_hit_tester();
}

void Document::make_hit_tester() {
  // emplace destroys the previous tester before building the new one, so references into the old
  // one end here.
  hit_tester.emplace(scene.hit_testing_scene, scene.clip_scroll_tree, scene.clip_store,
                     data_stores.clip);
  hit_tester_valid = true;
}

HashMap<std::pair<api::PipelineId, api::DocumentId>, api::Epoch> Document::pipeline_epochs() const {
  HashMap<std::pair<api::PipelineId, api::DocumentId>, api::Epoch> epochs;
  epochs.reserve(scene.pipeline_epochs.size());
  for (const auto& [pipeline, epoch] : scene.pipeline_epochs)
    epochs.emplace(std::pair{pipeline, id}, epoch);
  return epochs;
}

}  // namespace vexil
