/*
 * Keeps two kinds of document state current: pipelines with their display lists, and animated
 * property values. Scene changes overwrite or erase map entries by pipeline id, and the root check
 * tells whether there is something to build from. Property values take a longer path: they gather
 * in a pending set, a flush compares that set with the current one and rebuilds the lookup maps if
 * they differ, and the resolve methods look bindings up in those maps.
 */
#include "vexil/src/scene.h"

#include <utility>
#include <vector>

namespace vexil {

void Scene::set_display_list(api::PipelineId pipeline, api::Epoch epoch,
                             api::BuiltDisplayList display_list,
                             std::optional<api::ColorF> background, api::LayoutSize viewport_size,
                             api::LayoutSize content_size) {
  pipelines.insert_or_assign(pipeline, ScenePipelineEntry{pipeline, viewport_size, content_size,
                                                          background, std::move(display_list)});
  set_pipeline_epoch(pipeline, epoch);
}

void Scene::set_pipeline_epoch(api::PipelineId pipeline, api::Epoch epoch) {
  pipeline_epochs.insert_or_assign(pipeline, epoch);
}

void Scene::set_root_pipeline(api::PipelineId pipeline) { root_pipeline = pipeline; }

void Scene::drop_pipeline(api::PipelineId pipeline) {
  if (root_pipeline == pipeline) root_pipeline.reset();
  pipelines.erase(pipeline);
  pipeline_epochs.erase(pipeline);
}

bool Scene::has_root_display_list() const {
  return root_pipeline && pipelines.contains(*root_pipeline);
}

BuiltScene BuiltScene::empty() {
  BuiltScene scene;
  // A default-made BuiltScene holds a null pointer here; a new document gets an empty object to
  // point at instead.
  scene.hit_testing_scene = std::make_shared<const HitTestingScene>();
  return scene;
}

namespace {

template <typename T>
bool same_values(const std::vector<api::PropertyValue<T>>& a,
                 const std::vector<api::PropertyValue<T>>& b) {
  // Order counts too: {A=1, B=2} and {B=2, A=1} compare as different, and the flush then rebuilds
  // equal maps.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Float equality on purpose: a NaN never equals, so such a set is always new.
    if (a[i].key != b[i].key || !(a[i].value == b[i].value)) return false;
  }
  return true;
}

bool same_properties(const api::DynamicProperties& a, const api::DynamicProperties& b) {
  return same_values(a.transforms, b.transforms) && same_values(a.floats, b.floats);
}

// Keeps one entry per id, where the id first appeared, holding the id's last value.
template <typename T>
void keep_last_per_id(std::vector<api::PropertyValue<T>>& values) {
  HashMap<api::PropertyBindingId, size_t> slot;
  slot.reserve(values.size());
  size_t kept = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // For A=1, B=2, A=3 the ids take slots 0 and 1, then the second A finds slot 0 and overwrites
    // its value, leaving A=3, B=2.
    auto [it, inserted] = slot.try_emplace(values[i].key, kept);
    if (inserted) {
      // Skips the self-move while nothing has been dropped yet; `kept` never passes `i`, so no
      // unread entry is overwritten.
      if (kept != i) values[kept] = std::move(values[i]);
      ++kept;
    } else {
      values[it->second].value = std::move(values[i].value);
    }
  }
  values.resize(kept);
}

}  // namespace

void SceneProperties::replace_pending(api::DynamicProperties properties) {
  pending_properties = std::move(properties);
}

void SceneProperties::add_properties(api::DynamicProperties properties) {
  if (!pending_properties) pending_properties.emplace();
  auto& pending = *pending_properties;
  pending.transforms.insert(pending.transforms.end(),
                            std::make_move_iterator(properties.transforms.begin()),
                            std::make_move_iterator(properties.transforms.end()));
  pending.floats.insert(pending.floats.end(), std::make_move_iterator(properties.floats.begin()),
                        std::make_move_iterator(properties.floats.end()));
}

bool SceneProperties::flush_pending_updates() {
  if (!pending_properties) return false;
  auto& pending = *pending_properties;
  if (same_properties(pending, current_properties)) return false;

  // Starts from nothing, so an id absent from the pending set loses its value and resolves to its
  // binding's default.
  transform_properties.clear();
  float_properties.clear();
  for (const auto& p : pending.transforms) transform_properties.insert_or_assign(p.key, p.value);
  for (const auto& p : pending.floats) float_properties.insert_or_assign(p.key, p.value);

  // The maps already hold the later value of every id; the compacted set resolves the same.
  keep_last_per_id(pending.transforms);
  keep_last_per_id(pending.floats);
  // A copy, since the pending set must outlive the flush: a later add_properties extends the full
  // set, and ids it does not name keep their values.
  current_properties = pending;
  return true;
}

api::LayoutTransform SceneProperties::resolve_layout_transform(
    const api::PropertyBinding<api::LayoutTransform>& property) const {
  if (!property.is_binding()) return property.value;
  auto it = transform_properties.find(property.id);
  return it != transform_properties.end() ? it->second : property.value;
}

float SceneProperties::resolve_float(const api::PropertyBinding<float>& property) const {
  if (!property.is_binding()) return property.value;
  auto it = float_properties.find(property.id);
  return it != float_properties.end() ? it->second : property.value;
}

}  // namespace vexil
