// Axis-aligned rectangles: `Rect` (origin and size, the form the engine stores and sends) and
// `Box2D` (minimum and maximum corners).
//
// The rules every user relies on:
// - intersection: two rectangles intersect only when each one's minimum lies strictly below the
//   other's maximum on both axes; rectangles that only touch do not intersect;
// - union: a rectangle whose width and height are both exactly 0 counts as absent, so the union
//   with it is the other rectangle; a 0 × 5 rectangle is not absent;
// - point containment is half-open: the right and bottom edges are outside;
// - a rectangle contains every rectangle of zero or negative width or height.
// The origin is the minimum corner; a negative size is kept as given and never normalised.
// Debug forms: Rect(Point2D(x, y), Size2D(w, h)), Box2D(Point2D(..), Point2D(..)).
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/point.h"
#include "geom/scale.h"
#include "geom/side_offsets.h"

#include <optional>
#include <span>

namespace geom {

template <Scalar T, typename U>
struct Box2D;

template <Scalar T, typename U = UnknownUnit>
struct Rect {
  Point2D<T, U> origin;
  Size2D<T, U> size;

  static constexpr Rect zero() { return {}; }
  static constexpr Rect from_min_max(Point2D<T, U> min, Point2D<T, U> max) {
    return {min, {detail::sub(max.x, min.x), detail::sub(max.y, min.y)}};
  }
  // The bounding rectangle of the points (the zero rectangle for none).
  static constexpr Rect from_points(std::span<const Point2D<T, U>> points) {
    if (points.empty()) return {};
    Point2D<T, U> lo = points[0], hi = points[0];
    for (const auto& p : points.subspan(1)) {
      lo = lo.min(p);
      hi = hi.max(p);
    }
    return from_min_max(lo, hi);
  }
  static constexpr Rect from_points(std::initializer_list<Point2D<T, U>> points) {
    return from_points(std::span<const Point2D<T, U>>(points.begin(), points.size()));
  }

  constexpr T min_x() const { return origin.x; }
  constexpr T min_y() const { return origin.y; }
  constexpr T max_x() const { return detail::add(origin.x, size.width); }
  constexpr T max_y() const { return detail::add(origin.y, size.height); }
  constexpr T width() const { return size.width; }
  constexpr T height() const { return size.height; }
  constexpr Point2D<T, U> min() const { return origin; }
  constexpr Point2D<T, U> max() const { return {max_x(), max_y()}; }
  constexpr Point2D<T, U> top_right() const { return {max_x(), min_y()}; }
  constexpr Point2D<T, U> bottom_left() const { return {min_x(), max_y()}; }
  constexpr Point2D<T, U> bottom_right() const { return max(); }
  constexpr Point2D<T, U> center() const requires std::floating_point<T> {
    return {origin.x + size.width / T(2), origin.y + size.height / T(2)};
  }
  constexpr T area() const { return size.area(); }
  // Empty unless both sides are positive (a NaN side counts as empty).
  constexpr bool is_empty() const { return size.is_empty(); }
  // The union's notion of absence: width and height both exactly 0.
  constexpr bool is_zero_sized() const { return size.width == 0 && size.height == 0; }

  // Strict overlap on both axes; touching edges do not intersect.
  constexpr bool intersects(const Rect& o) const {
    return min_x() < o.max_x() && o.min_x() < max_x() && min_y() < o.max_y() && o.min_y() < max_y();
  }
  // The overlap (larger minimum, smaller maximum per axis), when the rectangles intersect. Inputs
  // with a negative size whose overlap would come out with a negative size give nothing.
  constexpr std::optional<Rect> intersection(const Rect& o) const {
    if (!intersects(o)) return std::nullopt;
    Point2D<T, U> lo = min().max(o.min());
    Point2D<T, U> hi = max().min(o.max());
    if (hi.x < lo.x || hi.y < lo.y) return std::nullopt;
    return from_min_max(lo, hi);
  }
  // The bounding rectangle of both; a rectangle whose width and height are both 0 is absent (this
  // one is tested first).
  constexpr Rect union_rect(const Rect& o) const {
    if (is_zero_sized()) return o;
    if (o.is_zero_sized()) return *this;
    return from_min_max(min().min(o.min()), max().max(o.max()));
  }
  // Half-open: x in [min_x, max_x) and y in [min_y, max_y).
  constexpr bool contains(Point2D<T, U> p) const {
    return p.x >= min_x() && p.x < max_x() && p.y >= min_y() && p.y < max_y();
  }
  // True when `o` has zero or negative width or height, or lies within this rectangle (edges
  // included).
  constexpr bool contains_rect(const Rect& o) const {
    if (o.size.width <= 0 || o.size.height <= 0) return true;
    return min_x() <= o.min_x() && min_y() <= o.min_y() && o.max_x() <= max_x() &&
           o.max_y() <= max_y();
  }

  // Grows by `w` on the left and right and by `h` at the top and bottom (negative shrinks).
  constexpr Rect inflate(T w, T h) const {
    return {{detail::sub(origin.x, w), detail::sub(origin.y, h)},
            {detail::add(size.width, detail::mul(T(2), w)),
             detail::add(size.height, detail::mul(T(2), h))}};
  }
  // Shrinks by each side's offset.
  constexpr Rect inner_rect(const SideOffsets2D<T, U>& o) const {
    return {{detail::add(origin.x, o.left), detail::add(origin.y, o.top)},
            {detail::sub(size.width, o.horizontal()), detail::sub(size.height, o.vertical())}};
  }
  // Grows by each side's offset.
  constexpr Rect outer_rect(const SideOffsets2D<T, U>& o) const {
    return {{detail::sub(origin.x, o.left), detail::sub(origin.y, o.top)},
            {detail::add(size.width, o.horizontal()), detail::add(size.height, o.vertical())}};
  }
  constexpr Rect translate(Vector2D<T, U> v) const { return {origin + v, size}; }
  // Scales origin and size per axis.
  constexpr Rect scale(T sx, T sy) const {
    return {{detail::mul(origin.x, sx), detail::mul(origin.y, sy)},
            {detail::mul(size.width, sx), detail::mul(size.height, sy)}};
  }

  // Rounds both corners to the nearest integer (half away from zero).
  Rect round() const { return from_min_max(min().round(), max().round()); }
  // The largest integer rectangle inside: minimum rounded up, maximum rounded down. A rectangle
  // with no whole pixel inside gets a zero size at its rounded-up minimum.
  Rect round_in() const {
    Point2D<T, U> lo = min().ceil();
    return from_min_max(lo, max().floor().max(lo));
  }
  // The smallest integer rectangle around: minimum rounded down, maximum rounded up.
  Rect round_out() const { return from_min_max(min().floor(), max().ceil()); }

  constexpr Box2D<T, U> to_box2d() const { return {min(), max()}; }

  template <Scalar N>
  constexpr Rect<N, U> cast() const {
    return {origin.template cast<N>(), size.template cast<N>()};
  }
  template <Scalar N>
  constexpr std::optional<Rect<N, U>> try_cast() const {
    auto o = origin.template try_cast<N>();
    auto s = size.template try_cast<N>();
    if (!o || !s) return std::nullopt;
    return Rect<N, U>{*o, *s};
  }
  constexpr Rect<int32_t, U> to_i32() const { return cast<int32_t>(); }
  constexpr Rect<float, U> to_f32() const { return cast<float>(); }
  constexpr Rect<double, U> to_f64() const { return cast<double>(); }
  template <typename NewU>
  constexpr Rect<T, NewU> cast_unit() const {
    return {origin.template cast_unit<NewU>(), size.template cast_unit<NewU>()};
  }

  constexpr bool operator==(const Rect&) const = default;

  VX_HASH_FIELDS(origin, size)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Rect").field(origin).field(size).finish();
  }
};

template <Scalar T, typename Src, typename Dst>
constexpr Rect<T, Dst> operator*(const Rect<T, Src>& r, Scale<T, Src, Dst> s) {
  return {r.origin * s, r.size * s};
}
template <std::floating_point T, typename Src, typename Dst>
constexpr Rect<T, Src> operator/(const Rect<T, Dst>& r, Scale<T, Src, Dst> s) {
  return {r.origin / s, r.size / s};
}

template <Scalar T, typename U = UnknownUnit>
struct Box2D {
  Point2D<T, U> min;
  Point2D<T, U> max;

  static constexpr Box2D zero() { return {}; }

  constexpr T width() const { return detail::sub(max.x, min.x); }
  constexpr T height() const { return detail::sub(max.y, min.y); }
  constexpr Size2D<T, U> size() const { return {width(), height()}; }
  // Empty unless max lies strictly beyond min on both axes.
  constexpr bool is_empty() const { return !(max.x > min.x) || !(max.y > min.y); }
  constexpr bool intersects(const Box2D& o) const {
    return min.x < o.max.x && o.min.x < max.x && min.y < o.max.y && o.min.y < max.y;
  }
  constexpr std::optional<Box2D> intersection(const Box2D& o) const {
    if (!intersects(o)) return std::nullopt;
    Box2D r{min.max(o.min), max.min(o.max)};
    if (r.max.x < r.min.x || r.max.y < r.min.y) return std::nullopt;
    return r;
  }
  // Half-open, as Rect::contains.
  constexpr bool contains(Point2D<T, U> p) const {
    return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y;
  }
  constexpr Rect<T, U> to_rect() const { return Rect<T, U>::from_min_max(min, max); }

  template <Scalar N>
  constexpr Box2D<N, U> cast() const {
    return {min.template cast<N>(), max.template cast<N>()};
  }
  template <typename NewU>
  constexpr Box2D<T, NewU> cast_unit() const {
    return {min.template cast_unit<NewU>(), max.template cast_unit<NewU>()};
  }
  constexpr bool operator==(const Box2D&) const = default;

  VX_HASH_FIELDS(min, max)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Box2D").field(min).field(max).finish();
  }
};

}  // namespace geom
