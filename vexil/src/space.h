// Snapping to device pixels: `SpaceSnapper` rounds the edges of rectangles given in one spatial
// node's space to whole device pixels of a reference node's raster space, where the relation
// between the two is a plain scale and offset.
#pragma once

#include <cstdint>
#include <optional>

#include "geom/units.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/util.h"

namespace vexil {

struct ClipScrollTree;

struct SpaceSnapper {
  SpatialNodeIndex reference_node;
  // All ones until the first target is set.
  SpatialNodeIndex target_node{UINT32_MAX};
  // From the target's space into device pixels of the reference's raster space; none when either
  // node is not a scale-offset away from the root.
  std::optional<ScaleOffset> snapping_transform;
  float device_pixel_scale = 1.0f;

  static SpaceSnapper new_(SpatialNodeIndex reference_node, float device_pixel_scale) {
    return {reference_node, SpatialNodeIndex{UINT32_MAX}, std::nullopt, device_pixel_scale};
  }
  static SpaceSnapper new_with_target(SpatialNodeIndex reference_node, SpatialNodeIndex target_node,
                                      float device_pixel_scale, const ClipScrollTree& tree);

  // Does nothing when `target` is already the target. Fatal for a node outside the tree.
  void set_target_spatial_node(SpatialNodeIndex target, const ClipScrollTree& tree);

  // Each edge moved to the nearest device pixel (halves up); unchanged without a transform.
  geom::LayoutRect snap_rect(const geom::LayoutRect& rect) const;
};

}  // namespace vexil
