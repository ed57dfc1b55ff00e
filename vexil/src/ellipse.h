// Axis-aligned ellipses centred on the origin, as the corners of rounded rectangles use them.
#pragma once

#include "geom/units.h"

namespace vexil {

struct Ellipse {
  // Half-widths along x and y, layout pixels.
  geom::LayoutSize radius;

  // Whether `point` (relative to the centre) lies inside the ellipse or on its outline. Decided
  // by the ellipse's equation in double precision, which stays exact near the centre and on the
  // axes, where a nearest-point construction loses the sign of the distance.
  bool contains(geom::LayoutPoint point) const {
    const double x = static_cast<double>(point.x) / radius.width;
    const double y = static_cast<double>(point.y) / radius.height;
    return x * x + y * y <= 1.0;
  }
};

}  // namespace vexil
