// What the preparation pass knows of the picture whose primitives it prepares: the picture's
// context (its surface, its spatial and raster nodes, its subpixel mode) and state (the mappers
// between its spaces and, for the root of a preserve-3D group, the plane splitter), and the dirty
// regions that cull and clip its content.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geom/units.h"
#include "sunder/src/bsp.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/space.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_index.h"

namespace vexil {

enum class SubpixelMode : uint8_t { Allow = 0, Deny = 1 };

// Bit i stands for dirty rect i of the current dirty region.
using DirtyRectMask = uint16_t;
inline constexpr DirtyRectMask kDirtyRectMaskAll = 0xffff;
inline constexpr size_t DIRTY_RECT_LIMIT = 16;

struct DirtyRect {
  geom::WorldRect world_rect;
  DirtyRectMask visibility_mask = 0;
};

// Up to `DIRTY_RECT_LIMIT` world rects to redraw, with their union.
struct DirtyRegion {
  std::vector<DirtyRect> dirty_rects;
  geom::WorldRect combined;

  // One rect covering `rect`, named by every mask bit.
  static DirtyRegion covering(const geom::WorldRect& rect) {
    return {{DirtyRect{rect, kDirtyRectMaskAll}}, rect};
  }
};

// The polygons of a preserve-3D group, split against each other in world space.
struct PlaneSplitter {
  sunder::BspNode<double, geom::WorldPixel, PlaneSplitAnchor> tree;
};

struct PictureContext {
  PictureIndex pic_index;
  // The surface the content draws into: the picture's own, or its parent's when it has none.
  SurfaceIndex surface_index;
  // Dirty regions pushed when the context was taken.
  uint64_t dirty_region_depth = 0;
  SpatialNodeIndex surface_node;
  SpatialNodeIndex raster_node;
  bool uses_local_clip_rect = true;
  // The picture draws straight into its parent's surface.
  bool is_passthrough = false;
  SubpixelMode subpixel_mode = SubpixelMode::Allow;
};

struct PictureState {
  // Present only on the root of a preserve-3D group.
  std::optional<PlaneSplitter> splitter;
  SpaceMapper<geom::LayoutPixel, geom::PicturePixel> local_to_picture;
  SpaceMapper<geom::PicturePixel, geom::WorldPixel> picture_to_world;
  SpaceMapper<geom::PicturePixel, geom::RasterPixel> picture_to_raster;
  SpaceMapper<geom::RasterPixel, geom::WorldPixel> raster_to_world;
};

}  // namespace vexil
