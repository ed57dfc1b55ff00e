// CPU references of the shaders' anti-aliasing helpers, written from their definitions in double
// precision: the coverage of a signed distance and the signed distance to a rect.
#pragma once

#include <array>

namespace vexil::test {

// The shaders' tolerance at the ends of the anti-aliasing ramp.
inline constexpr float kAaEpsilon = 0.0001f;

// Coverage of a point at `signed_distance` (negative inside) from an edge whose ramp is
// `aa_range` wide.
double ref_distance_aa(double aa_range, double signed_distance);
// Signed distance from (x, y) to the rect (x0, y0, x1, y1), negative inside.
double ref_distance_rect(double x, double y, std::array<double, 4> r);

}  // namespace vexil::test
