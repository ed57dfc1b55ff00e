// What a picture keeps between closing its context and its own preparation: the mappers between
// its spaces and, on the root of a preserve-3D group, the plane splitter that collects the group's
// polygons.
#pragma once

#include <optional>

#include "geom/units.h"
#include "sunder/src/bsp.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/space.h"

namespace vexil {

// The polygons of a preserve-3D group, split against each other in world space.
struct PlaneSplitter {
  sunder::BspNode<double, geom::WorldPixel, PlaneSplitAnchor> tree;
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
