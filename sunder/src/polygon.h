// Convex planar quadrilaterals in 3D and the plane geometry under them: polygons from transformed
// rectangles, mapping through a transform, classification against a plane and splitting along the
// line where two planes meet. Generic over the scalar (f32 or f64), the coordinate space U and the
// anchor A, a tag that the caller attaches and that every piece made from a polygon keeps.
//
// Matrices follow geom's row-vector convention (translation in m41..m43).
#pragma once

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "geom/point.h"
#include "geom/rect.h"
#include "geom/transform.h"

#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

namespace sunder {

inline constexpr const char* kPolygonLogTarget = "sunder::polygon";

// A plane: the signed distance of p is normal · p + offset.
template <std::floating_point T, typename U = geom::UnknownUnit>
struct Plane {
  geom::Vector3D<T, U> normal;  // unit length
  T offset = 0;

  T signed_distance_to(const geom::Point3D<T, U>& p) const {
    return normal.dot(p.to_vector()) + offset;
  }

  bool operator==(const Plane&) const = default;
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugStruct(out, "Plane").field("normal", normal).field("offset", offset).finish();
  }
};

template <std::floating_point T, typename U = geom::UnknownUnit>
struct Line {
  geom::Point3D<T, U> origin;
  geom::Vector3D<T, U> dir;  // unit length

  bool operator==(const Line&) const = default;
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugStruct(out, "Line").field("origin", origin).field("dir", dir).finish();
  }
};

// How a polygon lies against a plane. The variant order is the tag order.
template <std::floating_point T, typename U = geom::UnknownUnit>
struct PlaneIntersection {
  struct Coplanar {};
  // Every point strictly on one side.
  struct Outside {};
  // The polygon reaches the plane; `line` is where the two planes meet.
  struct Inside {
    Line<T, U> line;
  };
  std::variant<Coplanar, Outside, Inside> value;

  bool is_coplanar() const { return std::holds_alternative<Coplanar>(value); }
  bool is_outside() const { return std::holds_alternative<Outside>(value); }
  const Line<T, U>* inside_line() const {
    const Inside* in = std::get_if<Inside>(&value);
    return in ? &in->line : nullptr;
  }
};

template <std::floating_point T, typename U, typename A>
struct BspCut;

template <std::floating_point T, typename U = geom::UnknownUnit, typename A = int32_t>
struct Polygon {
  using Point = geom::Point3D<T, U>;
  using Vector = geom::Vector3D<T, U>;

  // Corners in order around the polygon; a triangle repeats its last point.
  std::array<Point, 4> points;
  Plane<T, U> plane;
  A anchor{};

  // The rectangle in the plane z = 0, normal (0, 0, 1).
  static Polygon from_rect(const geom::Rect<T, U>& rect, A anchor) {
    const T x0 = rect.min_x(), y0 = rect.min_y(), x1 = rect.max_x(), y1 = rect.max_y();
    return Polygon{{Point{x0, y0, 0}, Point{x1, y0, 0}, Point{x1, y1, 0}, Point{x0, y1, 0}},
                   Plane<T, U>{Vector{0, 0, 1}, 0},
                   std::move(anchor)};
  }

  // The rectangle of the local plane z = 0 mapped into U. The plane is taken from the transform
  // and its inverse, so every rectangle of one local plane gets the same plane. None when a
  // corner lands at or behind the viewer (w ≤ 0) or the transform has no usable plane.
  template <typename V>
  static std::optional<Polygon> from_transformed_rect_with_inverse(
      const geom::Rect<T, V>& rect, const geom::Transform3D<T, V, U>& transform,
      const geom::Transform3D<T, U, V>& inverse, A anchor) {
    const geom::Point2D<T, V> corners[4] = {rect.min(), rect.top_right(), rect.bottom_right(),
                                            rect.bottom_left()};
    std::array<Point, 4> mapped;
    for (int i = 0; i < 4; ++i) {
      auto h = transform.transform_point2d_homogeneous(corners[i]);
      if (!(h.w > 0)) return std::nullopt;
      mapped[i] = Point{h.x / h.w, h.y / h.w, h.z / h.w};
    }
    if (std::abs(transform.m44) < T(1e-6)) return std::nullopt;
    const Vector raw{inverse.m13, inverse.m23, inverse.m33};
    const T square_length = raw.dot(raw);
    if (square_length < T(1e-6)) return std::nullopt;
    const Vector normal = raw / std::sqrt(square_length);
    const T offset =
        -(transform.m41 * normal.x + transform.m42 * normal.y + transform.m43 * normal.z) /
        transform.m44;
    return Polygon{mapped, Plane<T, U>{normal, offset}, std::move(anchor)};
  }

  // The polygon mapped into V with w clamped to at least 1e-6; none when its diagonals collapse.
  template <typename V>
  std::optional<Polygon<T, V, A>> transform(const geom::Transform3D<T, U, V>& m) const {
    using PointV = geom::Point3D<T, V>;
    std::array<PointV, 4> p;
    for (int i = 0; i < 4; ++i) {
      auto h = m.transform_point3d_homogeneous(points[i]);
      // A NaN w becomes the floor as well.
      const T w = h.w > T(1e-6) ? h.w : T(1e-6);
      p[i] = PointV{h.x / w, h.y / w, h.z / w};
    }
    constexpr T eps = std::numeric_limits<T>::epsilon();
    if ((p[2] - p[0]).square_length() < eps || (p[3] - p[1]).square_length() < eps)
      return std::nullopt;
    const auto c1 = (p[1] - p[0]).cross(p[2] - p[0]);
    const auto c2 = (p[2] - p[0]).cross(p[3] - p[0]);
    const auto normal = c1.square_length() > c2.square_length() ? c1.normalize() : c2.normalize();
    const T offset = -p[0].to_vector().dot(normal);
    return Polygon<T, V, A>{p, Plane<T, V>{normal, offset}, anchor};
  }

  // Σ over the four points of their signed distance to `p`, in point order.
  T signed_distance_sum_to(const Plane<T, U>& p) const {
    T sum = 0;
    for (const auto& q : points) sum += p.signed_distance_to(q);
    return sum;
  }

  // Whether a diagonal has collapsed (squared length below the machine epsilon).
  bool is_degenerate() const {
    constexpr T eps = std::numeric_limits<T>::epsilon();
    return (points[0] - points[2]).square_length() < eps ||
           (points[1] - points[3]).square_length() < eps;
  }

  PlaneIntersection<T, U> intersect_plane(const Plane<T, U>& other) const {
    using PI = PlaneIntersection<T, U>;
    const T d0 = other.signed_distance_to(points[0]);
    bool outside = true;
    for (int k = 1; k < 4; ++k) outside = outside && other.signed_distance_to(points[k]) * d0 > 0;
    if (outside) {
      VX_DEBUG(kPolygonLogTarget, "\t\tOutside of the plane");
      return PI{typename PI::Outside{}};
    }
    const T t = plane.normal.dot(other.normal);
    if (T(1) - t * t < T(1e-12)) {
      VX_DEBUG(kPolygonLogTarget, "\t\tCoplanar");
      return PI{typename PI::Coplanar{}};
    }
    return PI{typename PI::Inside{meeting_line(plane, other, t)}};
  }

  // Splits the polygon along `line`, with `normal` the normal of the cutting plane. The polygon
  // keeps one piece and up to two further pieces are returned; all keep the input's winding,
  // plane and anchor. A line that misses the polygon changes nothing.
  std::pair<std::optional<Polygon>, std::optional<Polygon>> split_with_normal(
      const Line<T, U>& line, const Vector& normal) {
    VX_DEBUG(kPolygonLogTarget, "\tSplitting with normal");
    T d[4];
    for (int k = 0; k < 4; ++k) d[k] = normal.dot(points[k] - line.origin);

    struct Cut {
      int edge = -1;
      Point point;
    };
    Cut entry, exit;
    for (int k = 0; k < 4; ++k) {
      const int n = (k + 1) % 4;
      const bool enters = d[k] < 0 && d[n] >= 0;
      const bool leaves = !enters && d[k] > 0 && d[n] <= 0;
      if (!enters && !leaves) continue;
      const T scale = std::abs(d[k] - d[n]);
      const Point cut =
          ((points[k].to_vector() * std::abs(d[n]) + points[n].to_vector() * std::abs(d[k])) /
           scale)
              .to_point();
      (enters ? entry : exit) = Cut{k, cut};
    }
    if (entry.edge < 0 || exit.edge < 0) return {};

    const int i0 = entry.edge;
    const int i1 = exit.edge < i0 ? exit.edge + 4 : exit.edge;
    VX_DEBUG(kPolygonLogTarget, "\t\tReached complex case [{}, {}]", i0, i1);
    VX_ASSERT(i0 < 4);
    const Point e = entry.point, x = exit.point;
    auto q = [&](int k) { return points[(i0 + k) % 4]; };
    auto piece = [&](Point a, Point b, Point c, Point dd) {
      return Polygon{{a, b, c, dd}, plane, anchor};
    };
    switch (i1 - i0) {
      case 1: {
        Polygon first = piece(e, x, q(2), q(0));
        Polygon second = piece(q(2), q(3), q(0), q(0));
        points = {e, q(1), x, x};
        return {std::move(first), std::move(second)};
      }
      case 2: {
        Polygon first = piece(e, q(1), q(2), x);
        points = {e, x, q(3), q(0)};
        return {std::move(first), std::nullopt};
      }
      case 3: {
        Polygon first = piece(e, q(1), q(3), x);
        Polygon second = piece(q(1), q(2), q(3), q(3));
        points = {e, x, q(0), q(0)};
        return {std::move(first), std::move(second)};
      }
      default: vexil::fatalf("Unexpected indices {} {}", i0, i1);
    }
  }

  // Cuts `poly` by this polygon's plane for the BSP tree (bsp.h).
  BspCut<T, U, A> cut(Polygon poly) const;

  bool operator==(const Polygon&) const = default;
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugStruct(out, "Polygon")
        .field("points", points)
        .field("plane", plane)
        .field("anchor", anchor)
        .finish();
  }

  // The line where planes a and b (t = a.normal · b.normal, not aligned) meet: its origin is the
  // point of both planes nearest the coordinate origin.
  static Line<T, U> meeting_line(const Plane<T, U>& a, const Plane<T, U>& b, T t) {
    const T u = T(1) - t * t;
    const T alpha = (b.offset * t - a.offset) / u;
    const T beta = (b.offset - t * a.offset) / u;
    const Vector origin = a.normal * alpha - b.normal * beta;
    return Line<T, U>{origin.to_point(), a.normal.cross(b.normal).normalize()};
  }
};

}  // namespace sunder
