/*
 * Computes edge coverage and rect distance in plain double arithmetic.
 */
#include "tests/support/gl/distance_reference.h"

#include <algorithm>
#include <cmath>

namespace vexil::test {

double ref_distance_aa(double aa_range, double signed_distance) {
  const double d = 0.5 * signed_distance / aa_range;
  if (d <= -0.5 + kAaEpsilon) return 1.0;
  if (d >= 0.5 - kAaEpsilon) return 0.0;
  return 0.5 + d * (0.8431027 * d * d - 1.14453603);
}

double ref_distance_rect(double x, double y, std::array<double, 4> r) {
  const double dx = std::max(r[0] - x, x - r[2]);
  const double dy = std::max(r[1] - y, y - r[3]);
  // Only one term is nonzero: for a rect from 0 to 10, (13, 14) gives 5 and (5, 2) gives -2.
  return std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(0.0, std::max(dx, dy));
}

}  // namespace vexil::test
