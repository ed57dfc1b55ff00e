// Points, vectors and sizes in 2D and 3D, each tagged by the coordinate space U it lives in.
//
// Values of different spaces do not mix: a conversion between spaces is an explicit `cast_unit`
// (or a transform), a conversion between element types an explicit `cast` / `try_cast`.
// Debug forms: Point2D(x, y), Vector2D(x, y), Size2D(w, h), Point3D(x, y, z), Vector3D(x, y, z).
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/scalar.h"

#include <cmath>
#include <optional>

namespace geom {

// Coordinates without a named space.
struct UnknownUnit {};

// Declared ahead because the types below name each other in their signatures. The default for U
// stands on the definitions alone, since a default template argument may be given only once.
template <Scalar T, typename U>
struct Vector2D;
template <Scalar T, typename U>
struct Size2D;
template <Scalar T, typename U>
struct Vector3D;

// A position. The operators keep positions and displacements apart: point minus point gives a
// vector, point plus vector gives a point, and adding two points does not compile. U takes no
// storage; it only makes the types differ.
template <Scalar T, typename U = UnknownUnit>
struct Point2D {
  T x = 0;
  T y = 0;

  static constexpr Point2D zero() { return {}; }
  static constexpr Point2D splat(T v) { return {v, v}; }

  constexpr Vector2D<T, U> to_vector() const { return {x, y}; }
  // Works on each axis separately, so the result may be neither input: (1, 5) and (3, 2) give (1,
  // 2). With max it yields the corners of the box around two points.
  constexpr Point2D min(Point2D o) const { return {detail::min(x, o.x), detail::min(y, o.y)}; }
  constexpr Point2D max(Point2D o) const { return {detail::max(x, o.x), detail::max(y, o.y)}; }
  Point2D round() const { return {detail::round(x), detail::round(y)}; }
  Point2D floor() const { return {detail::floor(x), detail::floor(y)}; }
  Point2D ceil() const { return {detail::ceil(x), detail::ceil(y)}; }

  // Changes the element type but keeps the space U. Each component goes through convert, which has
  // no way to report failure here; try_cast is the form that does.
  template <Scalar N>
  constexpr Point2D<N, U> cast() const {
    return {convert<N>(x), convert<N>(y)};
  }
  // All or nothing: if either component cannot be converted the result is nullopt, so a caller
  // never sees a half-converted point.
  template <Scalar N>
  constexpr std::optional<Point2D<N, U>> try_cast() const {
    auto nx = try_convert<N>(x), ny = try_convert<N>(y);
    if (!nx || !ny) return std::nullopt;
    return Point2D<N, U>{*nx, *ny};
  }
  constexpr Point2D<int32_t, U> to_i32() const { return cast<int32_t>(); }
  constexpr Point2D<float, U> to_f32() const { return cast<float>(); }
  constexpr Point2D<double, U> to_f64() const { return cast<double>(); }
  // Changes only the tag and leaves the numbers as they are. No scale is applied, so it is right
  // only where both spaces share the same origin and scale.
  template <typename NewU>
  constexpr Point2D<T, NewU> cast_unit() const {
    return {x, y};
  }

  // Arithmetic goes through the detail helpers instead of bare operators, so the rules they set
  // for a scalar type hold for each component. New operators should use them too.
  constexpr Point2D operator+(Vector2D<T, U> v) const {
    return {detail::add(x, v.x), detail::add(y, v.y)};
  }
  constexpr Point2D operator-(Vector2D<T, U> v) const {
    return {detail::sub(x, v.x), detail::sub(y, v.y)};
  }
  constexpr Point2D& operator+=(Vector2D<T, U> v) { return *this = *this + v; }
  constexpr Point2D& operator-=(Vector2D<T, U> v) { return *this = *this - v; }
  // The displacement that leads from o to this point: (5, 7) - (2, 3) gives (3, 4), and o plus
  // that vector is this point again.
  constexpr Vector2D<T, U> operator-(Point2D o) const {
    return {detail::sub(x, o.x), detail::sub(y, o.y)};
  }
  constexpr Point2D operator*(T s) const { return {detail::mul(x, s), detail::mul(y, s)}; }
  // Offered for floating-point elements only, so dividing an integer point does not compile and
  // cannot silently truncate. Dividing by zero follows the floating-point rules and gives
  // infinities or NaN.
  constexpr Point2D operator/(T s) const requires std::floating_point<T> { return {x / s, y / s}; }
  // Exact comparison of each component, with no tolerance. A point holding a NaN is not equal even
  // to itself.
  constexpr bool operator==(const Point2D&) const = default;

  // Lists the same fields that operator== compares. A new field would join the comparison by
  // itself but must be added here and in debug_fmt by hand.
  VX_HASH_FIELDS(x, y)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Point2D").field(x).field(y).finish();
  }
};

// A displacement, so unlike a point it can be added to its own kind, negated and measured.
template <Scalar T, typename U = UnknownUnit>
struct Vector2D {
  T x = 0;
  T y = 0;

  static constexpr Vector2D zero() { return {}; }
  static constexpr Vector2D splat(T v) { return {v, v}; }

  constexpr Point2D<T, U> to_point() const { return {x, y}; }
  // Takes x as width and y as height with their signs, so a vector pointing left or up gives a
  // negative side.
  constexpr Size2D<T, U> to_size() const { return {x, y}; }
  // (1, 2) with (3, 4) gives 3 + 8 = 11. The result is 0 for perpendicular vectors and negative
  // when they point in opposing directions.
  constexpr T dot(Vector2D o) const {
    return detail::add(detail::mul(x, o.x), detail::mul(y, o.y));
  }
  // z of the 3D cross product: x·o.y − y·o.x.
  constexpr T cross(Vector2D o) const {
    // The sign tells the turn from this vector to o: (1, 0) with (0, 1) gives 1, the swapped pair
    // gives -1, and parallel vectors give 0.
    return detail::sub(detail::mul(x, o.y), detail::mul(y, o.x));
  }
  // Needs no square root, so it also exists for integer elements and suits comparing lengths.
  // Squares grow fast: a component of 50000 already gives 2500000000, beyond the range of int32_t.
  constexpr T square_length() const { return dot(*this); }
  T length() const requires std::floating_point<T> { return std::sqrt(square_length()); }
  // Keeps the direction and scales the length to 1: (3, 4) becomes (0.6, 0.8). A zero vector has
  // no direction and yields NaN components from 0 / 0, so callers must rule it out first.
  Vector2D normalize() const requires std::floating_point<T> { return *this / length(); }
  constexpr Vector2D min(Vector2D o) const { return {detail::min(x, o.x), detail::min(y, o.y)}; }
  constexpr Vector2D max(Vector2D o) const { return {detail::max(x, o.x), detail::max(y, o.y)}; }
  // Negates only components below zero. A NaN fails the comparison and passes through unchanged.
  Vector2D abs() const { return {x < 0 ? detail::neg(x) : x, y < 0 ? detail::neg(y) : y}; }
  Vector2D round() const { return {detail::round(x), detail::round(y)}; }
  Vector2D floor() const { return {detail::floor(x), detail::floor(y)}; }
  Vector2D ceil() const { return {detail::ceil(x), detail::ceil(y)}; }

  template <Scalar N>
  constexpr Vector2D<N, U> cast() const {
    return {convert<N>(x), convert<N>(y)};
  }
  // Succeeds only when both components convert, as for points.
  template <Scalar N>
  constexpr std::optional<Vector2D<N, U>> try_cast() const {
    auto nx = try_convert<N>(x), ny = try_convert<N>(y);
    if (!nx || !ny) return std::nullopt;
    return Vector2D<N, U>{*nx, *ny};
  }
  constexpr Vector2D<int32_t, U> to_i32() const { return cast<int32_t>(); }
  constexpr Vector2D<float, U> to_f32() const { return cast<float>(); }
  constexpr Vector2D<double, U> to_f64() const { return cast<double>(); }
  template <typename NewU>
  constexpr Vector2D<T, NewU> cast_unit() const {
    return {x, y};
  }

  constexpr Vector2D operator+(Vector2D o) const {
    return {detail::add(x, o.x), detail::add(y, o.y)};
  }
  constexpr Vector2D operator-(Vector2D o) const {
    return {detail::sub(x, o.x), detail::sub(y, o.y)};
  }
  constexpr Vector2D operator-() const { return {detail::neg(x), detail::neg(y)}; }
  constexpr Vector2D& operator+=(Vector2D o) { return *this = *this + o; }
  constexpr Vector2D& operator-=(Vector2D o) { return *this = *this - o; }
  constexpr Vector2D operator*(T s) const { return {detail::mul(x, s), detail::mul(y, s)}; }
  constexpr Vector2D operator/(T s) const requires std::floating_point<T> { return {x / s, y / s}; }
  constexpr bool operator==(const Vector2D&) const = default;

  VX_HASH_FIELDS(x, y)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Vector2D").field(x).field(y).finish();
  }
};

// An extent. Negative sides can be stored, since nothing here rejects or clamps them; is_empty is
// the test that catches them.
template <Scalar T, typename U = UnknownUnit>
struct Size2D {
  T width = 0;
  T height = 0;

  static constexpr Size2D zero() { return {}; }
  static constexpr Size2D splat(T v) { return {v, v}; }

  constexpr Vector2D<T, U> to_vector() const { return {width, height}; }
  // The plain product of the sides, signs included: -2 by -3 gives 6 although is_empty holds for
  // that size. Check is_empty before relying on the area.
  constexpr T area() const { return detail::mul(width, height); }
  // Empty unless both sides are positive (a NaN side counts as empty).
  constexpr bool is_empty() const { return !(width > 0) || !(height > 0); }
  // Takes the smaller of each side separately: 4 x 1 and 2 x 3 give 2 x 1, the largest size that
  // fits in both.
  constexpr Size2D min(Size2D o) const {
    return {detail::min(width, o.width), detail::min(height, o.height)};
  }
  constexpr Size2D max(Size2D o) const {
    return {detail::max(width, o.width), detail::max(height, o.height)};
  }
  Size2D round() const { return {detail::round(width), detail::round(height)}; }
  Size2D floor() const { return {detail::floor(width), detail::floor(height)}; }
  Size2D ceil() const { return {detail::ceil(width), detail::ceil(height)}; }

  template <Scalar N>
  constexpr Size2D<N, U> cast() const {
    return {convert<N>(width), convert<N>(height)};
  }
  template <Scalar N>
  constexpr std::optional<Size2D<N, U>> try_cast() const {
    auto nw = try_convert<N>(width), nh = try_convert<N>(height);
    if (!nw || !nh) return std::nullopt;
    return Size2D<N, U>{*nw, *nh};
  }
  constexpr Size2D<int32_t, U> to_i32() const { return cast<int32_t>(); }
  constexpr Size2D<float, U> to_f32() const { return cast<float>(); }
  constexpr Size2D<double, U> to_f64() const { return cast<double>(); }
  // Relabels the space without scaling the sides.
  template <typename NewU>
  constexpr Size2D<T, NewU> cast_unit() const {
    return {width, height};
  }

  constexpr Size2D operator+(Size2D o) const {
    return {detail::add(width, o.width), detail::add(height, o.height)};
  }
  // Can leave a negative side: 2 x 5 minus 3 x 1 gives -1 x 4, which counts as empty.
  constexpr Size2D operator-(Size2D o) const {
    return {detail::sub(width, o.width), detail::sub(height, o.height)};
  }
  constexpr Size2D operator*(T s) const { return {detail::mul(width, s), detail::mul(height, s)}; }
  constexpr Size2D operator/(T s) const requires std::floating_point<T> {
    return {width / s, height / s};
  }
  constexpr bool operator==(const Size2D&) const = default;

  VX_HASH_FIELDS(width, height)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Size2D").field(width).field(height).finish();
  }
};

// Follows the 2D point's rules for mixing with vectors, with a third axis. It has no rounding
// methods; xy leads back to 2D, where they exist.
template <Scalar T, typename U = UnknownUnit>
struct Point3D {
  T x = 0;
  T y = 0;
  T z = 0;

  static constexpr Point3D zero() { return {}; }

  constexpr Vector3D<T, U> to_vector() const { return {x, y, z}; }
  // Drops z.
  constexpr Point2D<T, U> xy() const { return {x, y}; }
  constexpr Point3D min(Point3D o) const {
    return {detail::min(x, o.x), detail::min(y, o.y), detail::min(z, o.z)};
  }
  constexpr Point3D max(Point3D o) const {
    return {detail::max(x, o.x), detail::max(y, o.y), detail::max(z, o.z)};
  }

  template <Scalar N>
  constexpr Point3D<N, U> cast() const {
    return {convert<N>(x), convert<N>(y), convert<N>(z)};
  }
  // One component that fails to convert, z included, makes the whole result nullopt.
  template <Scalar N>
  constexpr std::optional<Point3D<N, U>> try_cast() const {
    auto nx = try_convert<N>(x), ny = try_convert<N>(y), nz = try_convert<N>(z);
    if (!nx || !ny || !nz) return std::nullopt;
    return Point3D<N, U>{*nx, *ny, *nz};
  }
  constexpr Point3D<float, U> to_f32() const { return cast<float>(); }
  constexpr Point3D<double, U> to_f64() const { return cast<double>(); }
  template <typename NewU>
  constexpr Point3D<T, NewU> cast_unit() const {
    return {x, y, z};
  }

  constexpr Point3D operator+(Vector3D<T, U> v) const {
    return {detail::add(x, v.x), detail::add(y, v.y), detail::add(z, v.z)};
  }
  constexpr Point3D operator-(Vector3D<T, U> v) const {
    return {detail::sub(x, v.x), detail::sub(y, v.y), detail::sub(z, v.z)};
  }
  constexpr Point3D& operator+=(Vector3D<T, U> v) { return *this = *this + v; }
  constexpr Point3D& operator-=(Vector3D<T, U> v) { return *this = *this - v; }
  constexpr Vector3D<T, U> operator-(Point3D o) const {
    return {detail::sub(x, o.x), detail::sub(y, o.y), detail::sub(z, o.z)};
  }
  constexpr Point3D operator*(T s) const {
    return {detail::mul(x, s), detail::mul(y, s), detail::mul(z, s)};
  }
  constexpr Point3D operator/(T s) const requires std::floating_point<T> {
    return {x / s, y / s, z / s};
  }
  constexpr bool operator==(const Point3D&) const = default;

  VX_HASH_FIELDS(x, y, z)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Point3D").field(x).field(y).field(z).finish();
  }
};

// The displacement between two 3D points, and the type that carries the 3D dot and cross products.
template <Scalar T, typename U = UnknownUnit>
struct Vector3D {
  T x = 0;
  T y = 0;
  T z = 0;

  static constexpr Vector3D zero() { return {}; }

  constexpr Point3D<T, U> to_point() const { return {x, y, z}; }
  // Drops z without dividing by it, so this is a flat projection along the z axis.
  constexpr Vector2D<T, U> xy() const { return {x, y}; }
  // Adds x and y first and then z. With floating-point elements the grouping can affect the last
  // digits, so reordering the sum may change results slightly.
  constexpr T dot(Vector3D o) const {
    return detail::add(detail::add(detail::mul(x, o.x), detail::mul(y, o.y)), detail::mul(z, o.z));
  }
  // Gives a vector perpendicular to both inputs: (1, 0, 0) with (0, 1, 0) gives (0, 0, 1).
  // Swapping the operands flips the sign, and parallel inputs give zero. The last component equals
  // the 2D cross product of the xy parts.
  constexpr Vector3D cross(Vector3D o) const {
    return {detail::sub(detail::mul(y, o.z), detail::mul(z, o.y)),
            detail::sub(detail::mul(z, o.x), detail::mul(x, o.z)),
            detail::sub(detail::mul(x, o.y), detail::mul(y, o.x))};
  }
  constexpr T square_length() const { return dot(*this); }
  T length() const requires std::floating_point<T> { return std::sqrt(square_length()); }
  // As in 2D, the length must not be zero; the cross product of parallel vectors is a typical zero
  // input.
  Vector3D normalize() const requires std::floating_point<T> { return *this / length(); }

  template <Scalar N>
  constexpr Vector3D<N, U> cast() const {
    return {convert<N>(x), convert<N>(y), convert<N>(z)};
  }
  template <Scalar N>
  constexpr std::optional<Vector3D<N, U>> try_cast() const {
    auto nx = try_convert<N>(x), ny = try_convert<N>(y), nz = try_convert<N>(z);
    if (!nx || !ny || !nz) return std::nullopt;
    return Vector3D<N, U>{*nx, *ny, *nz};
  }
  constexpr Vector3D<float, U> to_f32() const { return cast<float>(); }
  constexpr Vector3D<double, U> to_f64() const { return cast<double>(); }
  template <typename NewU>
  constexpr Vector3D<T, NewU> cast_unit() const {
    return {x, y, z};
  }

  constexpr Vector3D operator+(Vector3D o) const {
    return {detail::add(x, o.x), detail::add(y, o.y), detail::add(z, o.z)};
  }
  constexpr Vector3D operator-(Vector3D o) const {
    return {detail::sub(x, o.x), detail::sub(y, o.y), detail::sub(z, o.z)};
  }
  constexpr Vector3D operator-() const { return {detail::neg(x), detail::neg(y), detail::neg(z)}; }
  constexpr Vector3D& operator+=(Vector3D o) { return *this = *this + o; }
  constexpr Vector3D& operator-=(Vector3D o) { return *this = *this - o; }
  constexpr Vector3D operator*(T s) const {
    return {detail::mul(x, s), detail::mul(y, s), detail::mul(z, s)};
  }
  // Restricted to floating-point elements like the 2D form; normalize relies on it.
  constexpr Vector3D operator/(T s) const requires std::floating_point<T> {
    return {x / s, y / s, z / s};
  }
  constexpr bool operator==(const Vector3D&) const = default;

  VX_HASH_FIELDS(x, y, z)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Vector3D").field(x).field(y).field(z).finish();
  }
};

}  // namespace geom
