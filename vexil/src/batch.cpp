#include "vexil/src/batch.h"

#include <algorithm>

namespace vexil {

namespace {

bool overlaps_any(const std::vector<geom::PictureRect>& rects, const geom::PictureRect& rect) {
  return std::any_of(rects.begin(), rects.end(),
                     [&rect](const geom::PictureRect& r) { return r.intersects(rect); });
}

}  // namespace

std::vector<PrimitiveInstanceData>& AlphaBatchList::set_params_and_get_batch(
    const BatchKey& key, BatchFeatures features, const geom::PictureRect& bounding_rect,
    int32_t z_id) {
  // Further items of the same primitive (segments, glyphs, tiles) join its batch without a
  // rect of their own.
  if (z_id == current_z_id && current_batch_index &&
      batches[*current_batch_index].key.is_compatible_with(key)) {
    DrawBatch& batch = batches[*current_batch_index];
    batch.features |= features;
    return batch.instances;
  }

  std::optional<size_t> selected;
  const bool bg_color = key.blend_mode.is<BlendMode::SubpixelWithBgColor>();
  const bool isolated = key.blend_mode.is<BlendMode::Advanced>() && isolate_advanced_blends;
  if (!isolated) {
    const size_t count = std::min<uint64_t>(lookback_count, batches.size());
    for (size_t n = 0; n < count; ++n) {
      const size_t i = batches.size() - 1 - n;
      // Text drawn over its own background colour must not join a batch it overlaps, even a
      // compatible one: the two passes of such a batch would paint over each other.
      if (bg_color) {
        if (overlaps_any(item_rects[i], bounding_rect)) break;
        if (batches[i].key.is_compatible_with(key)) {
          selected = i;
          break;
        }
      } else {
        if (batches[i].key.is_compatible_with(key)) {
          selected = i;
          break;
        }
        if (overlaps_any(item_rects[i], bounding_rect)) break;
      }
    }
  }

  if (!selected) {
    selected = batches.size();
    batches.push_back(DrawBatch{key, {}, {}});
    item_rects.emplace_back();
  }
  current_batch_index = selected;
  item_rects[*selected].push_back(bounding_rect);
  current_z_id = z_id;

  DrawBatch& batch = batches[*selected];
  batch.features |= features;
  return batch.instances;
}

std::vector<PrimitiveInstanceData>& OpaqueBatchList::set_params_and_get_batch(
    const BatchKey& key, BatchFeatures features, const geom::PictureRect& bounding_rect) {
  std::optional<size_t> selected;
  if (current_batch_index && batches[*current_batch_index].key.is_compatible_with(key)) {
    selected = current_batch_index;
  } else {
    const float area = bounding_rect.width() * bounding_rect.height();
    // A large item stays in the newest batch: scanning back buys little for it.
    const uint64_t tries = area > pixel_area_threshold ? 1 : lookback_count;
    const size_t count = std::min<uint64_t>(tries, batches.size());
    for (size_t n = 0; n < count; ++n) {
      const size_t i = batches.size() - 1 - n;
      if (batches[i].key.is_compatible_with(key)) {
        selected = i;
        break;
      }
    }
  }
  if (!selected) {
    selected = batches.size();
    batches.push_back(DrawBatch{key, {}, {}});
  }
  current_batch_index = selected;

  DrawBatch& batch = batches[*selected];
  batch.features |= features;
  return batch.instances;
}

AlphaBatchBuilder::AlphaBatchBuilder(geom::DeviceIntSize screen_size,
                                     bool break_advanced_blend_batches, uint64_t lookback_count,
                                     RenderTaskId render_task_id,
                                     std::optional<RenderTaskAddress> render_task_address,
                                     uint16_t visibility_mask)
    : alpha_batch_list(lookback_count, break_advanced_blend_batches),
      opaque_batch_list(
          static_cast<float>(int64_t{screen_size.width} * int64_t{screen_size.height}) * 0.25f,
          lookback_count),
      render_task_id(render_task_id),
      render_task_address(render_task_address),
      visibility_mask(visibility_mask) {}

void AlphaBatchBuilder::push_single_instance(const BatchKey& key, BatchFeatures features,
                                             const geom::PictureRect& bounding_rect, int32_t z_id,
                                             PrimitiveInstanceData instance) {
  if (key.blend_mode.is<BlendMode::None>()) {
    opaque_batch_list.set_params_and_get_batch(key, features, bounding_rect).push_back(instance);
  } else {
    alpha_batch_list.set_params_and_get_batch(key, features, bounding_rect, z_id)
        .push_back(instance);
  }
}

void AlphaBatchBuilder::build(std::vector<AlphaBatchContainer>& containers,
                              AlphaBatchContainer& merged, const geom::DeviceIntRect& task_rect,
                              std::optional<geom::DeviceIntRect> task_scissor_rect) && {
  // Items were added back to front; the depth-tested opaque pass wants the nearest first.
  for (DrawBatch& batch : opaque_batch_list.batches) {
    std::reverse(batch.instances.begin(), batch.instances.end());
  }
  if (task_scissor_rect) {
    containers.push_back(AlphaBatchContainer{std::move(opaque_batch_list.batches),
                                             std::move(alpha_batch_list.batches), task_scissor_rect,
                                             task_rect});
    return;
  }
  merged.merge(std::move(*this), task_rect);
}

void AlphaBatchContainer::merge(AlphaBatchBuilder&& builder, const geom::DeviceIntRect& rect) {
  task_rect = task_rect.union_rect(rect);

  for (DrawBatch& batch : builder.opaque_batch_list.batches) {
    auto it = std::find_if(opaque_batches.begin(), opaque_batches.end(),
                           [&](const DrawBatch& b) { return b.key.is_compatible_with(batch.key); });
    if (it == opaque_batches.end()) {
      opaque_batches.push_back(std::move(batch));
      continue;
    }
    it->instances.insert(it->instances.end(), batch.instances.begin(), batch.instances.end());
    it->features |= batch.features;
  }

  // The tasks of one container never overlap, so an alpha batch may join any later compatible
  // batch; it may not move before the batch its predecessor joined.
  size_t min_index = 0;
  for (DrawBatch& batch : builder.alpha_batch_list.batches) {
    auto it = std::find_if(alpha_batches.begin() + static_cast<std::ptrdiff_t>(min_index),
                           alpha_batches.end(),
                           [&](const DrawBatch& b) { return b.key.is_compatible_with(batch.key); });
    if (it == alpha_batches.end()) {
      alpha_batches.push_back(std::move(batch));
      min_index = alpha_batches.size();
      continue;
    }
    it->instances.insert(it->instances.end(), batch.instances.begin(), batch.instances.end());
    it->features |= batch.features;
    min_index = static_cast<size_t>(it - alpha_batches.begin());
  }
}

}  // namespace vexil
