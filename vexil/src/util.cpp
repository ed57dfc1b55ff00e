// Classification of 4×4 transforms into the compact forms of util.h.
#include "vexil/src/util.h"

#include <cmath>

namespace vexil {
namespace {

bool near_zero_inclusive(float v) { return !(std::fabs(v) > kTransformEpsilon); }

}  // namespace

namespace MatrixHelpers {

bool is_simple_2d_translation_entries(const geom::Transform3D<float>& m) {
  if (std::fabs(m.m11 - 1) > kTransformEpsilon || std::fabs(m.m22 - 1) > kTransformEpsilon ||
      std::fabs(m.m33 - 1) > kTransformEpsilon || std::fabs(m.m44 - 1) > kTransformEpsilon) {
    return false;
  }
  // Off-diagonal entries must be strictly inside ε (a NaN is not).
  const float off_diagonal[] = {m.m12, m.m13, m.m14, m.m21, m.m23,
                                m.m24, m.m31, m.m32, m.m34, m.m43};
  for (float v : off_diagonal) {
    if (!(std::fabs(v) < kTransformEpsilon)) return false;
  }
  return true;
}

}  // namespace MatrixHelpers

std::optional<ScaleOffset> ScaleOffset::from_transform_entries(const geom::Transform3D<float>& m) {
  if (m.m11 < 0 || m.m22 < 0) return std::nullopt;
  const float off_diagonal[] = {m.m12, m.m13, m.m14, m.m21, m.m23,
                                m.m24, m.m31, m.m32, m.m34, m.m43};
  for (float v : off_diagonal) {
    if (!near_zero_inclusive(v)) return std::nullopt;
  }
  if (!near_zero_inclusive(m.m33 - 1) || !near_zero_inclusive(m.m44 - 1)) return std::nullopt;
  return ScaleOffset{{m.m11, m.m22}, {m.m41, m.m42}};
}

ScaleOffset ScaleOffset::inverse() const {
  return ScaleOffset{{1.0f / scale.x, 1.0f / scale.y}, {-offset.x / scale.x, -offset.y / scale.y}};
}

}  // namespace vexil
