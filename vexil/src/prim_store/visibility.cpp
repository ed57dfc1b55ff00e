#include "vexil/src/prim_store/visibility.h"

namespace vexil {

std::optional<geom::PictureRect> update_visibility(PrimitiveStore&, PictureIndex, SurfaceIndex,
                                                   const geom::WorldRect&,
                                                   const FrameVisibilityContext&,
                                                   FrameVisibilityState&) {
  return std::nullopt;
}

}  // namespace vexil
