// Splitting the planes of a preserve-3D group: each member picture adds its clipped rect as a
// polygon in world space to the group's BSP tree, and the root orders the pieces back to front,
// writing each piece's corners in its cluster's local space as GPU data of the frame.
#pragma once

#include <vector>

#include <absl/functional/function_ref.h>

#include "geom/units.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_context.h"
#include "vexil/src/spatial_node_index.h"

namespace vexil {

using SplitPolygon = sunder::Polygon<double, geom::WorldPixel, PlaneSplitAnchor>;

// Adds the member's rect, cut to its combined local clip rect, as world-space polygons: the rect
// itself under the root node, one mapped polygon under a pure translation, otherwise the pieces
// that the world rect's frustum keeps. False when the clipped rect is empty.
bool add_split_plane(PlaneSplitter& splitter, const ClipScrollTree& spatial_tree,
                     SpatialNodeIndex prim_spatial_node, const geom::LayoutRect& member_local_rect,
                     const geom::LayoutRect& combined_local_clip_rect,
                     const geom::WorldRect& world_rect, PlaneSplitAnchor anchor);

// Orders the splitter's pieces back to front for a viewer looking along +z and, for each piece
// that maps back into the local space of its cluster in `prim_list`, writes its four corners as
// two blocks of this frame and calls `emit(anchor, cluster node, address)`. Pieces whose
// cluster's world transform has no inverse, or whose corners land at or behind the viewer, are
// left out.
void order_split_planes(
    const PlaneSplitter& splitter, const PrimitiveList& prim_list,
    const ClipScrollTree& spatial_tree, GpuCache& gpu_cache,
    absl::FunctionRef<void(PlaneSplitAnchor, SpatialNodeIndex, GpuCacheAddress)> emit);

}  // namespace vexil
