// Classification of 4×4 transforms into the compact forms of util.h.
#include "vexil/src/util.h"

#include "base/small_vec.h"
#include "sunder/src/clip.h"

#include <cmath>
#include <span>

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

// Rectangle projection: forward through the frustum clipper, and back onto the plane z = 0.
namespace vexil {

namespace util {

std::optional<geom::Rect<float>> project_rect_entries(const geom::Transform3D<float>& transform,
                                                      const geom::Rect<float>& rect,
                                                      const geom::Rect<float>& bounds) {
  using Point = geom::Point2D<float>;
  const Point corners[4] = {rect.min(), rect.top_right(), rect.bottom_left(), rect.bottom_right()};
  geom::HomogeneousVector<float> mapped[4];
  bool all_in_front = true;
  for (int i = 0; i < 4; ++i) {
    mapped[i] = transform.transform_point2d_homogeneous(corners[i]);
    // A NaN w counts as behind.
    if (!(mapped[i].w > 0)) all_in_front = false;
  }
  if (all_in_front) {
    return geom::Rect<float>::from_points(
        {Point{mapped[0].x / mapped[0].w, mapped[0].y / mapped[0].w},
         Point{mapped[1].x / mapped[1].w, mapped[1].y / mapped[1].w},
         Point{mapped[2].x / mapped[2].w, mapped[2].y / mapped[2].w},
         Point{mapped[3].x / mapped[3].w, mapped[3].y / mapped[3].w}});
  }

  // Part of the rectangle lies at or behind the viewer: keep only what is in front of it and
  // inside the bounds before dividing.
  auto planes = sunder::Clipper<float>::frustum_planes(transform, bounds);
  if (!planes) return std::nullopt;
  sunder::Clipper<float> clipper;
  for (const auto& plane : *planes) clipper.add(plane);
  const auto pieces = clipper.clip(sunder::Polygon<float>::from_rect(rect, 1));
  if (pieces.empty()) return std::nullopt;

  SmallVec<Point, 16> points;
  for (const auto& piece : pieces) {
    for (const auto& p : piece.points) {
      const auto h = transform.transform_point2d_homogeneous(p.xy());
      // Points on the w = 0 plane stay finite; a NaN w is floored as well.
      const float w = h.w > 1e-8f ? h.w : 1e-8f;
      points.push_back(Point{h.x / w, h.y / w});
    }
  }
  return geom::Rect<float>::from_points(std::span<const Point>(points.data(), points.size()));
}

}  // namespace util

namespace MatrixHelpers {

std::optional<geom::Rect<float>> inverse_rect_footprint_entries(const geom::Transform3D<float>& m,
                                                                const geom::Rect<float>& rect) {
  using Point = geom::Point2D<float>;
  const Point corners[4] = {rect.min(), rect.top_right(), rect.bottom_left(), rect.bottom_right()};
  Point solved[4];
  for (int i = 0; i < 4; ++i) {
    const float x = corners[i].x, y = corners[i].y;
    // The source point (u, v, 0, 1) maps onto (x, y) when u·a11 + v·a12 = −b1 and
    // u·a21 + v·a22 = −b2.
    const float a11 = m.m11 - x * m.m14, a12 = m.m21 - x * m.m24, b1 = m.m41 - x * m.m44;
    const float a21 = m.m12 - y * m.m14, a22 = m.m22 - y * m.m24, b2 = m.m42 - y * m.m44;
    const float det = a11 * a22 - a12 * a21;
    if (det == 0) return std::nullopt;
    solved[i] = Point{(a12 * b2 - a22 * b1) / det, (a21 * b1 - a11 * b2) / det};
  }
  return geom::Rect<float>::from_points({solved[0], solved[1], solved[2], solved[3]});
}

}  // namespace MatrixHelpers

}  // namespace vexil
