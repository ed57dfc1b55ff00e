/*
 * Snaps layout rects to whole device pixels and works out which part of a picture or clip is
 * visible, as device or local rects. Snapping has two stages: choosing a target caches one scale
 * and offset, and later snaps only apply it, so the target must be set first. The visibility
 * functions keep no state. The two that give device rects share one path: raster rect into world
 * space, clip there, back to raster space, then scale and round outwards. An empty optional at any
 * stage ends that path early.
 */
#include "vexil/src/space.h"

#include <cmath>

#include "base/fatal.h"
#include "vexil/src/clip_scroll_tree.h"

namespace vexil {

SpaceSnapper SpaceSnapper::new_with_target(SpatialNodeIndex reference_node,
                                           SpatialNodeIndex target_node, float device_pixel_scale,
                                           const ClipScrollTree& tree) {
  // The new snapper's target is all ones, so the call below does not return early, even when the
  // target is the reference node itself.
  SpaceSnapper snapper = new_(reference_node, device_pixel_scale);
  snapper.set_target_spatial_node(target_node, tree);
  return snapper;
}

void SpaceSnapper::set_target_spatial_node(SpatialNodeIndex target, const ClipScrollTree& tree) {
  // Only the index is compared, so a tree that changed under the same target is not noticed; a new
  // snapper picks the change up.
  if (target == target_node) return;
  const SpatialNode& ref = tree.node(reference_node);
  const SpatialNode& node = tree.node(target);
  target_node = target;
  // Cleared before the test below, so a target without a transform does not inherit the previous
  // target's and its rects pass through unsnapped.
  snapping_transform.reset();
  if (!ref.snapping_transform || !node.snapping_transform) return;
  const ScaleOffset& r = *ref.snapping_transform;
  const ScaleOffset& t = *node.snapping_transform;
  // The reference's inverse, then the target's, then scaled into device pixels (the offset is in
  // the reference's units and is not scaled).
  snapping_transform = ScaleOffset{
      {t.scale.x / r.scale.x * device_pixel_scale, t.scale.y / r.scale.y * device_pixel_scale},
      {(t.offset.x - r.offset.x) / r.scale.x, (t.offset.y - r.offset.y) / r.scale.y}};
}

namespace {

// One axis: origin x and size w through d = x·s + o, both ends rounded, then mapped back.
void snap_axis(float& x, float& w, float s, float o) {
  // With x = 1.3, w = 1.1, s = 2 and o = 0.5, d is 3.1 and the ends round to 3 and 5, giving x =
  // 1.25 and w = 1. Rounding the ends rather than the size keeps both on pixel edges, but a rect
  // narrower than a pixel can end up with zero width. s must not be zero.
  const float d = x * s + o;
  const float x0 = std::floor(d + 0.5f);
  const float x1 = std::floor(w * s + d + 0.5f);
  x = (x0 - o) / s;
  w = (x1 - x0) / s;
}

}  // namespace

geom::LayoutRect SpaceSnapper::snap_rect(const geom::LayoutRect& rect) const {
  if (!snapping_transform) return rect;
  geom::LayoutRect out = rect;
  snap_axis(out.origin.x, out.size.width, snapping_transform->scale.x,
            snapping_transform->offset.x);
  snap_axis(out.origin.y, out.size.height, snapping_transform->scale.y,
            snapping_transform->offset.y);
  return out;
}

namespace {

template <typename U>
geom::DeviceRect to_device(const geom::Rectangle<U>& rect, float device_pixel_scale) {
  return rect.template cast_unit<geom::DevicePixel>().scale(device_pixel_scale, device_pixel_scale);
}

// The callers clip to a world bounding rectangle first, so the rounded rectangle fits in i32.
// A float truncates into an i32 exactly when it lies in [-2^31, 2^31) (NaN does not): the test
// `try_cast` makes after truncating, without a call to truncate each field.
geom::DeviceIntRect to_device_int(const geom::DeviceRect& rounded) {
  // The upper bound is strict: 2^31 is an exact float but one more than the largest i32.
  const auto fits = [](float v) { return v >= -2147483648.0f && v < 2147483648.0f; };
  // Must come before the casts, since converting an out-of-range float to an integer is undefined
  // in C++.
  if (!fits(rounded.origin.x) || !fits(rounded.origin.y) || !fits(rounded.size.width) ||
      !fits(rounded.size.height)) {
    fatalf("device rect out of i32 range: {}", debug_string(rounded));
  }
  return {{static_cast<int32_t>(rounded.origin.x), static_cast<int32_t>(rounded.origin.y)},
          {static_cast<int32_t>(rounded.size.width), static_cast<int32_t>(rounded.size.height)}};
}

// `raster` clipped to what of it the world bounding rectangle shows, in raster space.
std::optional<geom::RasterRect> clip_raster_rect_to_world(
    const geom::RasterRect& raster,
    const SpaceMapper<geom::RasterPixel, geom::WorldPixel>& map_to_world,
    const geom::WorldRect& world_bounds) {
  std::optional<geom::WorldRect> world = map_to_world.map(raster);
  if (!world) return std::nullopt;
  std::optional<geom::WorldRect> visible_world = world->intersection(world_bounds);
  if (!visible_world) return std::nullopt;
  std::optional<geom::RasterRect> visible = map_to_world.unmap(*visible_world);
  if (!visible) return std::nullopt;
  // Under a full matrix, the way there and back through bounding rects can return more than went
  // in, so the result is cut to the input again.
  return visible->intersection(raster);
}

}  // namespace

std::optional<std::pair<geom::DeviceIntRect, geom::DeviceRect>> get_raster_rects(
    const geom::PictureRect& pic_rect,
    const SpaceMapper<geom::PicturePixel, geom::RasterPixel>& map_to_raster,
    const SpaceMapper<geom::RasterPixel, geom::WorldPixel>& map_to_world,
    const geom::WorldRect& world_bounds, float device_pixel_scale) {
  std::optional<geom::RasterRect> raster = map_to_raster.map(pic_rect);
  if (!raster) return std::nullopt;
  // Taken before clipping and left as floats, so it may exceed the i32 range.
  const geom::DeviceRect unclipped = to_device(*raster, device_pixel_scale).round_out();
  std::optional<geom::RasterRect> visible =
      clip_raster_rect_to_world(*raster, map_to_world, world_bounds);
  if (!visible) return std::nullopt;
  // Rounding outwards keeps partly covered pixels: edges at 0.6 and 10.4 become 0 and 11.
  const geom::DeviceRect clipped = to_device(*visible, device_pixel_scale).round_out();
  if (clipped.width() == 0 || clipped.height() == 0) return std::nullopt;
  return std::pair{to_device_int(clipped), unclipped};
}

std::optional<geom::DeviceIntRect> get_clipped_device_rect(
    const geom::DeviceRect& unclipped,
    const SpaceMapper<geom::RasterPixel, geom::WorldPixel>& map_to_world,
    const geom::WorldRect& world_bounds, float device_pixel_scale) {
  const float inv = 1.0f / device_pixel_scale;
  // Undoes the device scale, as the world mapping takes raster units: at scale 2, device x = 300
  // is raster x = 150.
  const geom::RasterRect raster = unclipped.cast_unit<geom::RasterPixel>().scale(inv, inv);
  std::optional<geom::RasterRect> visible =
      clip_raster_rect_to_world(raster, map_to_world, world_bounds);
  // Tested before rounding, which would widen an empty strip at 10.5 into a whole pixel.
  if (!visible || visible->width() == 0 || visible->height() == 0) return std::nullopt;
  return to_device_int(to_device(*visible, device_pixel_scale).round_out());
}

geom::LayoutRect compute_conservative_visible_rect(
    const geom::LayoutRect& local_clip_rect, const geom::WorldRect& world_culling_rect,
    const SpaceMapper<geom::LayoutPixel, geom::WorldPixel>& map_local_to_world) {
  std::optional<geom::LayoutRect> culling = map_local_to_world.unmap(world_culling_rect);
  if (!culling) return local_clip_rect;
  // No overlap gives the zero rect, unlike a failed unmapping, which keeps the whole clip rect so
  // that nothing visible is lost.
  return local_clip_rect.intersection(*culling).value_or(geom::LayoutRect::zero());
}

}  // namespace vexil
