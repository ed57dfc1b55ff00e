// 4×4 transforms from space Src to space Dst, with f32 or f64 entries m11 … m44 stored row by row.
//
// Row-vector convention: a point is the row vector (x, y, z, w) multiplied from the left,
//   x' = x·m11 + y·m21 + z·m31 + w·m41,   y' = x·m12 + y·m22 + z·m32 + w·m42,
//   z' = x·m13 + y·m23 + z·m33 + w·m43,   w' = x·m14 + y·m24 + z·m34 + w·m44,
// so the translation sits in m41, m42, m43 and a 2D point is (x, y, 0, 1).
// Composition: `a.then(b)` (also written `a * b`) maps through a first and then through b; as
// matrices it is the product a × b. `pre_*` operations apply their step before the transform,
// `post_*` operations after it.
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/angle.h"
#include "geom/point.h"
#include "geom/rect.h"

#include <array>
#include <cmath>
#include <optional>

namespace geom {

// The homogeneous result (x, y, z, w) of a point transform, before the division by w.
template <std::floating_point T, typename U = UnknownUnit>
struct HomogeneousVector {
  T x = 0;
  T y = 0;
  T z = 0;
  T w = 0;

  // (x/w, y/w) when w > 0; a point at or behind the viewer (w ≤ 0 or NaN) has none.
  constexpr std::optional<Point2D<T, U>> to_point2d() const {
    if (!(w > 0)) return std::nullopt;
    return Point2D<T, U>{x / w, y / w};
  }
  constexpr std::optional<Point3D<T, U>> to_point3d() const {
    if (!(w > 0)) return std::nullopt;
    return Point3D<T, U>{x / w, y / w, z / w};
  }
  constexpr bool operator==(const HomogeneousVector&) const = default;

  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "HomogeneousVector").field(x).field(y).field(z).field(w).finish();
  }
};

template <std::floating_point T, typename Src = UnknownUnit, typename Dst = UnknownUnit>
struct Transform3D {
  T m11 = 1, m12 = 0, m13 = 0, m14 = 0;
  T m21 = 0, m22 = 1, m23 = 0, m24 = 0;
  T m31 = 0, m32 = 0, m33 = 1, m34 = 0;
  T m41 = 0, m42 = 0, m43 = 0, m44 = 1;

  static constexpr Transform3D identity() { return {}; }
  // Entries row by row (m11, m12, m13, m14, m21, …, m44).
  static constexpr Transform3D from_array(const std::array<T, 16>& a) {
    return {a[0], a[1], a[2],  a[3],  a[4],  a[5],  a[6],  a[7],
            a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]};
  }
  // The 2D affine map x' = x·m11 + y·m21 + m41, y' = x·m12 + y·m22 + m42.
  static constexpr Transform3D affine_2d(T m11, T m12, T m21, T m22, T m41, T m42) {
    Transform3D t;
    t.m11 = m11;
    t.m12 = m12;
    t.m21 = m21;
    t.m22 = m22;
    t.m41 = m41;
    t.m42 = m42;
    return t;
  }
  static constexpr Transform3D translation(T x, T y, T z) {
    Transform3D t;
    t.m41 = x;
    t.m42 = y;
    t.m43 = z;
    return t;
  }
  static constexpr Transform3D scale(T x, T y, T z) {
    Transform3D t;
    t.m11 = x;
    t.m22 = y;
    t.m33 = z;
    return t;
  }
  // Rotation by `angle` about the axis (x, y, z) (normalised here; a zero axis gives the
  // identity). About (0, 0, 1) a positive angle turns +x towards +y, which on a y-down screen is
  // clockwise.
  static Transform3D rotation(T x, T y, T z, Angle<T> angle) {
    T len = std::sqrt(x * x + y * y + z * z);
    if (len == 0) return {};
    x /= len;
    y /= len;
    z /= len;
    // t = 1 − cos(angle), taken as 2·sin²(angle/2) for precision; the diagonal is written as
    // 1 − (…)·t so that an axis-aligned rotation leaves its own axis entry exactly 1.
    const T half_sin = std::sin(angle.radians / T(2));
    const T t = T(2) * half_sin * half_sin, s = std::sin(angle.radians);
    Transform3D r;
    r.m11 = T(1) - (y * y + z * z) * t;
    r.m12 = x * y * t + z * s;
    r.m13 = x * z * t - y * s;
    r.m21 = x * y * t - z * s;
    r.m22 = T(1) - (x * x + z * z) * t;
    r.m23 = y * z * t + x * s;
    r.m31 = x * z * t + y * s;
    r.m32 = y * z * t - x * s;
    r.m33 = T(1) - (x * x + y * y) * t;
    return r;
  }
  // Perspective with the viewer at distance d on +z: m34 = −1/d.
  static constexpr Transform3D perspective(T d) {
    Transform3D t;
    t.m34 = T(-1) / d;
    return t;
  }

  constexpr std::array<T, 16> to_array() const {
    return {m11, m12, m13, m14, m21, m22, m23, m24, m31, m32, m33, m34, m41, m42, m43, m44};
  }

  // This transform, then `o`: the matrix product this × o.
  template <typename NewDst>
  constexpr Transform3D<T, Src, NewDst> then(const Transform3D<T, Dst, NewDst>& o) const {
    Transform3D<T, Src, NewDst> r;
    r.m11 = m11 * o.m11 + m12 * o.m21 + m13 * o.m31 + m14 * o.m41;
    r.m12 = m11 * o.m12 + m12 * o.m22 + m13 * o.m32 + m14 * o.m42;
    r.m13 = m11 * o.m13 + m12 * o.m23 + m13 * o.m33 + m14 * o.m43;
    r.m14 = m11 * o.m14 + m12 * o.m24 + m13 * o.m34 + m14 * o.m44;
    r.m21 = m21 * o.m11 + m22 * o.m21 + m23 * o.m31 + m24 * o.m41;
    r.m22 = m21 * o.m12 + m22 * o.m22 + m23 * o.m32 + m24 * o.m42;
    r.m23 = m21 * o.m13 + m22 * o.m23 + m23 * o.m33 + m24 * o.m43;
    r.m24 = m21 * o.m14 + m22 * o.m24 + m23 * o.m34 + m24 * o.m44;
    r.m31 = m31 * o.m11 + m32 * o.m21 + m33 * o.m31 + m34 * o.m41;
    r.m32 = m31 * o.m12 + m32 * o.m22 + m33 * o.m32 + m34 * o.m42;
    r.m33 = m31 * o.m13 + m32 * o.m23 + m33 * o.m33 + m34 * o.m43;
    r.m34 = m31 * o.m14 + m32 * o.m24 + m33 * o.m34 + m34 * o.m44;
    r.m41 = m41 * o.m11 + m42 * o.m21 + m43 * o.m31 + m44 * o.m41;
    r.m42 = m41 * o.m12 + m42 * o.m22 + m43 * o.m32 + m44 * o.m42;
    r.m43 = m41 * o.m13 + m42 * o.m23 + m43 * o.m33 + m44 * o.m43;
    r.m44 = m41 * o.m14 + m42 * o.m24 + m43 * o.m34 + m44 * o.m44;
    return r;
  }
  template <typename NewDst>
  constexpr Transform3D<T, Src, NewDst> operator*(const Transform3D<T, Dst, NewDst>& o) const {
    return then(o);
  }

  // Translation by v, then this transform.
  constexpr Transform3D pre_translate(Vector3D<T, Src> v) const {
    return Transform3D<T, Src, Src>::translation(v.x, v.y, v.z).then(*this);
  }
  // This transform, then translation by v.
  constexpr Transform3D post_translate(Vector3D<T, Dst> v) const {
    return then(Transform3D<T, Dst, Dst>::translation(v.x, v.y, v.z));
  }
  constexpr Transform3D pre_translate(Vector2D<T, Src> v) const {
    return pre_translate(Vector3D<T, Src>{v.x, v.y, 0});
  }
  constexpr Transform3D post_translate(Vector2D<T, Dst> v) const {
    return post_translate(Vector3D<T, Dst>{v.x, v.y, 0});
  }
  constexpr Transform3D pre_scale(T x, T y, T z) const {
    return Transform3D<T, Src, Src>::scale(x, y, z).then(*this);
  }
  constexpr Transform3D post_scale(T x, T y, T z) const {
    return then(Transform3D<T, Dst, Dst>::scale(x, y, z));
  }
  Transform3D pre_rotate(T x, T y, T z, Angle<T> angle) const {
    return Transform3D<T, Src, Src>::rotation(x, y, z, angle).then(*this);
  }
  Transform3D post_rotate(T x, T y, T z, Angle<T> angle) const {
    return then(Transform3D<T, Dst, Dst>::rotation(x, y, z, angle));
  }

  constexpr T determinant() const { return minors().determinant(); }

  // The adjugate divided by the determinant; absent only when the determinant is exactly 0 (a
  // NaN determinant is not 0 and yields NaN entries).
  constexpr std::optional<Transform3D<T, Dst, Src>> inverse() const {
    const Minors k = minors();
    const T det = k.determinant();
    if (det == 0) return std::nullopt;
    Transform3D<T, Dst, Src> r;
    r.m11 = (m22 * k.c5 - m23 * k.c4 + m24 * k.c3) / det;
    r.m12 = (-m12 * k.c5 + m13 * k.c4 - m14 * k.c3) / det;
    r.m13 = (m42 * k.s5 - m43 * k.s4 + m44 * k.s3) / det;
    r.m14 = (-m32 * k.s5 + m33 * k.s4 - m34 * k.s3) / det;
    r.m21 = (-m21 * k.c5 + m23 * k.c2 - m24 * k.c1) / det;
    r.m22 = (m11 * k.c5 - m13 * k.c2 + m14 * k.c1) / det;
    r.m23 = (-m41 * k.s5 + m43 * k.s2 - m44 * k.s1) / det;
    r.m24 = (m31 * k.s5 - m33 * k.s2 + m34 * k.s1) / det;
    r.m31 = (m21 * k.c4 - m22 * k.c2 + m24 * k.c0) / det;
    r.m32 = (-m11 * k.c4 + m12 * k.c2 - m14 * k.c0) / det;
    r.m33 = (m41 * k.s4 - m42 * k.s2 + m44 * k.s0) / det;
    r.m34 = (-m31 * k.s4 + m32 * k.s2 - m34 * k.s0) / det;
    r.m41 = (-m21 * k.c3 + m22 * k.c1 - m23 * k.c0) / det;
    r.m42 = (m11 * k.c3 - m12 * k.c1 + m13 * k.c0) / det;
    r.m43 = (-m41 * k.s3 + m42 * k.s1 - m43 * k.s0) / det;
    r.m44 = (m31 * k.s3 - m32 * k.s1 + m33 * k.s0) / det;
    return r;
  }

  // True when the inverse's m33 is negative (the plane z = 0 is seen from behind), found without
  // inverting: the cofactor of m33 times the determinant is negative.
  constexpr bool is_backface_visible() const {
    const Minors k = minors();
    const T cofactor33 = m41 * k.s4 - m42 * k.s2 + m44 * k.s0;
    return cofactor33 * k.determinant() < 0;
  }

  constexpr bool is_identity() const { return *this == Transform3D{}; }
  // Exactly 2D: m13, m14, m23, m24, m31, m32, m34, m43 are 0 and m33, m44 are 1. No tolerance.
  constexpr bool is_2d() const {
    return m31 == 0 && m32 == 0 && m13 == 0 && m23 == 0 && m43 == 0 && m14 == 0 && m24 == 0 &&
           m34 == 0 && m33 == 1 && m44 == 1;
  }
  // The transform with its z output flattened: m13, m23, m43 become 0 and m33 becomes 1.
  constexpr Transform3D flatten_z_output() const {
    Transform3D r = *this;
    r.m13 = 0;
    r.m23 = 0;
    r.m43 = 0;
    r.m33 = 1;
    return r;
  }

  // (x, y, 0, 1) mapped, before the division by w.
  constexpr HomogeneousVector<T, Dst> transform_point2d_homogeneous(Point2D<T, Src> p) const {
    return {p.x * m11 + p.y * m21 + m41, p.x * m12 + p.y * m22 + m42, p.x * m13 + p.y * m23 + m43,
            p.x * m14 + p.y * m24 + m44};
  }
  // (X/w, Y/w) when w > 0, else none.
  constexpr std::optional<Point2D<T, Dst>> transform_point2d(Point2D<T, Src> p) const {
    return transform_point2d_homogeneous(p).to_point2d();
  }
  // (x, y, z, 1) mapped, before the division by w.
  constexpr HomogeneousVector<T, Dst> transform_point3d_homogeneous(Point3D<T, Src> p) const {
    return {p.x * m11 + p.y * m21 + p.z * m31 + m41, p.x * m12 + p.y * m22 + p.z * m32 + m42,
            p.x * m13 + p.y * m23 + p.z * m33 + m43, p.x * m14 + p.y * m24 + p.z * m34 + m44};
  }
  // (X/w, Y/w, Z/w) when w > 0, else none.
  constexpr std::optional<Point3D<T, Dst>> transform_point3d(Point3D<T, Src> p) const {
    return transform_point3d_homogeneous(p).to_point3d();
  }
  // The linear part only (no translation, no perspective division).
  constexpr Vector2D<T, Dst> transform_vector2d(Vector2D<T, Src> v) const {
    return {v.x * m11 + v.y * m21, v.x * m12 + v.y * m22};
  }
  constexpr Vector3D<T, Dst> transform_vector3d(Vector3D<T, Src> v) const {
    return {v.x * m11 + v.y * m21 + v.z * m31, v.x * m12 + v.y * m22 + v.z * m32,
            v.x * m13 + v.y * m23 + v.z * m33};
  }
  // The bounding rectangle of the four mapped corners; none when a corner has w ≤ 0.
  constexpr std::optional<Rect<T, Dst>> outer_transformed_rect(const Rect<T, Src>& r) const {
    const Point2D<T, Src> corners[4] = {r.min(), r.top_right(), r.bottom_left(), r.bottom_right()};
    Point2D<T, Dst> mapped[4];
    for (int i = 0; i < 4; ++i) {
      auto p = transform_point2d(corners[i]);
      if (!p) return std::nullopt;
      mapped[i] = *p;
    }
    return Rect<T, Dst>::from_points({mapped[0], mapped[1], mapped[2], mapped[3]});
  }

  template <std::floating_point N>
  constexpr Transform3D<N, Src, Dst> cast() const {
    std::array<T, 16> a = to_array();
    std::array<N, 16> b;
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<N>(a[i]);
    return Transform3D<N, Src, Dst>::from_array(b);
  }
  template <typename NewSrc, typename NewDst>
  constexpr Transform3D<T, NewSrc, NewDst> cast_unit() const {
    return Transform3D<T, NewSrc, NewDst>::from_array(to_array());
  }

  constexpr bool operator==(const Transform3D&) const = default;

  VX_HASH_FIELDS(m11, m12, m13, m14, m21, m22, m23, m24, m31, m32, m33, m34, m41, m42, m43, m44)
  // Transform3D([m11, m12, m13, m14], [m21, …], [m31, …], [m41, …])
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Transform3D")
        .field(std::array<T, 4>{m11, m12, m13, m14})
        .field(std::array<T, 4>{m21, m22, m23, m24})
        .field(std::array<T, 4>{m31, m32, m33, m34})
        .field(std::array<T, 4>{m41, m42, m43, m44})
        .finish();
  }

 private:
  // 2×2 minors of the top two rows (s) and the bottom two rows (c), from which the determinant,
  // the adjugate and single cofactors follow.
  struct Minors {
    T s0, s1, s2, s3, s4, s5, c0, c1, c2, c3, c4, c5;
    constexpr T determinant() const {
      return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    }
  };
  constexpr Minors minors() const {
    return {m11 * m22 - m21 * m12, m11 * m23 - m21 * m13, m11 * m24 - m21 * m14,
            m12 * m23 - m22 * m13, m12 * m24 - m22 * m14, m13 * m24 - m23 * m14,
            m31 * m42 - m41 * m32, m31 * m43 - m41 * m33, m31 * m44 - m41 * m34,
            m32 * m43 - m42 * m33, m32 * m44 - m42 * m34, m33 * m44 - m43 * m34};
  }
};

}  // namespace geom
