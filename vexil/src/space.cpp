#include "vexil/src/space.h"

#include <cmath>

#include "vexil/src/clip_scroll_tree.h"

namespace vexil {

SpaceSnapper SpaceSnapper::new_with_target(SpatialNodeIndex reference_node,
                                           SpatialNodeIndex target_node, float device_pixel_scale,
                                           const ClipScrollTree& tree) {
  SpaceSnapper snapper = new_(reference_node, device_pixel_scale);
  snapper.set_target_spatial_node(target_node, tree);
  return snapper;
}

void SpaceSnapper::set_target_spatial_node(SpatialNodeIndex target, const ClipScrollTree& tree) {
  if (target == target_node) return;
  const SpatialNode& ref = tree.node(reference_node);
  const SpatialNode& node = tree.node(target);
  target_node = target;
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

}  // namespace vexil
