// Compact transforms between spatial nodes and the matrix tests that pick them.
//
// Most transforms between spatial nodes are translations or axis-aligned scales. `ScaleOffset`
// holds a per-axis scale and offset; `FastTransform` is either a bare 2D offset or a full matrix
// that carries its inverse, so translation-only chains compose with two additions per step.
// Matrices follow geom's row-vector convention: A × B (`a.then(b)`) maps through A first.
// Nothing here allocates or fails.
#pragma once

#include "base/debug_form.h"
#include "geom/point.h"
#include "geom/transform.h"
#include "geom/units.h"

#include <optional>
#include <variant>

namespace vexil {

// The tolerance of every approximate matrix test below: 2^-12.
inline constexpr float kTransformEpsilon = 1.0f / 4096.0f;

// Tests and projections on 4×4 transforms. The space types only type the arguments; the checks
// run on the entries alone.
namespace MatrixHelpers {

// Untyped core of `is_simple_2d_translation`.
bool is_simple_2d_translation_entries(const geom::Transform3D<float>& m);

// True when m is a 2D translation up to ε: every diagonal entry at most ε away from 1 and every
// off-diagonal entry outside the translation (m41, m42) strictly less than ε away from 0.
template <typename Src, typename Dst>
bool is_simple_2d_translation(const geom::SpaceTransform<Src, Dst>& m) {
  return is_simple_2d_translation_entries(
      m.template cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
}

}  // namespace MatrixHelpers

// A per-axis scale followed by an offset: (x, y) ↦ (x·scale.x + offset.x, y·scale.y + offset.y).
// Not typed by space.
struct ScaleOffset {
  geom::Vector2D<float> scale{1, 1};
  geom::Vector2D<float> offset{0, 0};

  static constexpr ScaleOffset identity() { return {}; }

  // The scale-offset that m is up to ε, or none. Negative scales (mirrors) are refused; a zero
  // scale is kept. Entries exactly ε away from their identity value still pass.
  template <typename Src, typename Dst>
  static std::optional<ScaleOffset> from_transform(const geom::SpaceTransform<Src, Dst>& m) {
    return from_transform_entries(m.template cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
  }
  static std::optional<ScaleOffset> from_transform_entries(const geom::Transform3D<float>& m);

  // Scale (1/sx, 1/sy) and offset (−ox/sx, −oy/sy), by plain division: a zero scale gives
  // infinities, not an error.
  ScaleOffset inverse() const;

  template <typename U>
  constexpr geom::Point<U> map_point(geom::Point<U> p) const {
    return {p.x * scale.x + offset.x, p.y * scale.y + offset.y};
  }

  // The identity with m11 = scale.x, m22 = scale.y, m41 = offset.x, m42 = offset.y.
  template <typename Src = geom::UnknownUnit, typename Dst = geom::UnknownUnit>
  constexpr geom::SpaceTransform<Src, Dst> to_transform() const {
    geom::SpaceTransform<Src, Dst> m;
    m.m11 = scale.x;
    m.m22 = scale.y;
    m.m41 = offset.x;
    m.m42 = offset.y;
    return m;
  }

  constexpr bool operator==(const ScaleOffset&) const = default;

  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "ScaleOffset").field("scale", scale).field("offset", offset).finish();
  }
};

// A transform from Src to Dst: a pure 2D offset, or a full matrix with its inverse (none when
// the matrix is singular) and whether the matrix is exactly 2D. The identity is Offset (0, 0).
template <typename Src, typename Dst>
struct FastTransform {
  struct Offset {
    geom::Vector<Src> offset;

    constexpr bool operator==(const Offset&) const = default;
    void debug_fmt(DebugOut& out) const { DebugTuple(out, "Offset").field(offset).finish(); }
  };
  struct Transform {
    geom::SpaceTransform<Src, Dst> transform;
    std::optional<geom::SpaceTransform<Dst, Src>> inverse;
    bool is_2d = false;

    constexpr bool operator==(const Transform&) const = default;
    void debug_fmt(DebugOut& out) const {
      DebugStruct(out, "Transform")
          .field("transform", transform)
          .field("inverse", inverse)
          .field("is_2d", is_2d)
          .finish();
    }
  };

  // Alternative 0 is Offset, 1 is Transform.
  std::variant<Offset, Transform> value;

  static constexpr FastTransform identity() { return FastTransform{Offset{}}; }
  static constexpr FastTransform from_offset(geom::Vector<Src> v) {
    return FastTransform{Offset{v}};
  }

  // An Offset (m41, m42) when m is a simple 2D translation (the entries that were up to ε away
  // from the identity are dropped); otherwise a Transform with m, its inverse and its exact 2D
  // flag.
  static FastTransform from_matrix(const geom::SpaceTransform<Src, Dst>& m) {
    if (MatrixHelpers::is_simple_2d_translation(m)) return from_offset({m.m41, m.m42});
    return FastTransform{Transform{m, m.inverse(), m.is_2d()}};
  }

  // An Offset when both scales equal 1 exactly (a NaN does not); otherwise a Transform whose
  // inverse is the matrix of `s.inverse()`, always present, and which is 2D.
  static FastTransform with_scale_offset(const ScaleOffset& s) {
    if (s.scale.x == 1.0f && s.scale.y == 1.0f) {
      return from_offset(s.offset.cast_unit<Src>());
    }
    return FastTransform{
        Transform{s.to_transform<Src, Dst>(), s.inverse().to_transform<Dst, Src>(), true}};
  }

  const Offset* as_offset() const { return std::get_if<Offset>(&value); }
  const Transform* as_transform() const { return std::get_if<Transform>(&value); }
  bool is_offset() const { return as_offset() != nullptr; }

  // The full matrix: an Offset becomes the translation by its vector.
  geom::SpaceTransform<Src, Dst> to_transform() const {
    if (const Offset* o = as_offset()) {
      return geom::SpaceTransform<Src, Dst>::translation(o->offset.x, o->offset.y, 0);
    }
    return as_transform()->transform;
  }

  // `other` first, then this transform. Two Offsets add; two Transforms multiply (the inverse
  // only when both have one) and stay a Transform even when the product is a translation; a
  // mixed pair is reclassified through `from_matrix`.
  template <typename NewSrc>
  FastTransform<NewSrc, Dst> pre_transform(const FastTransform<NewSrc, Src>& other) const {
    using Result = FastTransform<NewSrc, Dst>;
    const auto* self_offset = as_offset();
    const auto* other_offset = other.as_offset();
    if (self_offset && other_offset) {
      return Result::from_offset(other_offset->offset +
                                 self_offset->offset.template cast_unit<NewSrc>());
    }
    if (self_offset) {
      const auto& m = other.as_transform()->transform;
      return Result::from_matrix(
          m.post_translate(self_offset->offset).template cast_unit<NewSrc, Dst>());
    }
    const Transform& self = *as_transform();
    if (other_offset) {
      return Result::from_matrix(
          self.transform.template cast_unit<NewSrc, Dst>().pre_translate(other_offset->offset));
    }
    const auto& o = *other.as_transform();
    std::optional<geom::SpaceTransform<Dst, NewSrc>> inverse;
    if (self.inverse && o.inverse) inverse = self.inverse->then(*o.inverse);
    return Result{typename Result::Transform{o.transform.then(self.transform), inverse,
                                             self.is_2d && o.is_2d}};
  }

  // Translation by v, then this transform. A Transform is reclassified, so its inverse and exact
  // 2D flag come from the product, not from the old inverse.
  FastTransform pre_translate(geom::Vector<Src> v) const {
    if (const Offset* o = as_offset()) return from_offset(o->offset + v);
    return from_matrix(as_transform()->transform.pre_translate(v));
  }

  // This transform, then translation by v.
  FastTransform post_translate(geom::Vector<Dst> v) const {
    if (const Offset* o = as_offset()) return from_offset(o->offset + v.template cast_unit<Src>());
    return from_matrix(as_transform()->transform.post_translate(v));
  }

  constexpr bool operator==(const FastTransform&) const = default;

  void debug_fmt(DebugOut& out) const {
    std::visit([&](const auto& v) { v.debug_fmt(out); }, value);
  }
};

}  // namespace vexil

// Projection of axis-aligned rectangles through possibly perspective transforms. The space types
// only type the arguments; the work is done on the entries.
namespace vexil {

namespace util {

// Untyped core of `project_rect`.
std::optional<geom::Rect<float>> project_rect_entries(const geom::Transform3D<float>& transform,
                                                      const geom::Rect<float>& rect,
                                                      const geom::Rect<float>& bounds);

// The bound of `rect` mapped into T. When every corner lies in front of the viewer (w > 0) this
// is the bound of the divided corners, whatever `bounds` is. Otherwise the rectangle is first
// clipped to what lies in front of the viewer and inside `bounds`; none when nothing is left or
// the transform maps everything behind the viewer.
template <typename F, typename T>
std::optional<geom::Rectangle<T>> project_rect(const geom::SpaceTransform<F, T>& transform,
                                               const geom::Rectangle<F>& rect,
                                               const geom::Rectangle<T>& bounds) {
  auto r = project_rect_entries(
      transform.template cast_unit<geom::UnknownUnit, geom::UnknownUnit>(),
      rect.template cast_unit<geom::UnknownUnit>(), bounds.template cast_unit<geom::UnknownUnit>());
  if (!r) return std::nullopt;
  return r->template cast_unit<T>();
}

}  // namespace util

namespace MatrixHelpers {

// Untyped core of `inverse_rect_footprint`.
std::optional<geom::Rect<float>> inverse_rect_footprint_entries(
    const geom::Transform3D<float>& transform, const geom::Rect<float>& rect);

// The bound of the points of the source plane z = 0 that `transform` maps onto the corners of
// `rect`; none when a corner's 2×2 system is singular (determinant exactly 0).
template <typename Src, typename Dst>
std::optional<geom::Rectangle<Src>> inverse_rect_footprint(
    const geom::SpaceTransform<Src, Dst>& transform, const geom::Rectangle<Dst>& rect) {
  auto r = inverse_rect_footprint_entries(
      transform.template cast_unit<geom::UnknownUnit, geom::UnknownUnit>(),
      rect.template cast_unit<geom::UnknownUnit>());
  if (!r) return std::nullopt;
  return r->template cast_unit<Src>();
}

}  // namespace MatrixHelpers

}  // namespace vexil
