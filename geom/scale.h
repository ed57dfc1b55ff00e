// A uniform scale factor from space Src to space Dst (for example device pixels per layout
// pixel). Multiplying a Src value by it gives the Dst value.
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/point.h"

namespace geom {

// Carries one factor with its direction in the type, so `*` accepts only Src values and `/` only
// Dst values, and a mix-up fails to compile. Products go through detail::mul and saturate for
// integer elements, while `/` and inverse() need a floating-point element.
template <Scalar T, typename Src, typename Dst>
struct Scale {
  T value = 1;

  static constexpr Scale identity() { return {T(1)}; }
  // Swaps the unit tags along with the value: 2 from Src to Dst becomes 0.5 from Dst to Src. An
  // integer 1 / 2 would truncate to 0, hence the constraint.
  constexpr Scale<T, Dst, Src> inverse() const requires std::floating_point<T> {
    return {T(1) / value};
  }
  // This scale followed by `other`.
  template <typename NewDst>
  constexpr Scale<T, Src, NewDst> then(Scale<T, Dst, NewDst> other) const {
    // The shared Dst tag forces the steps to chain: 2 then 3 gives 6.
    return {detail::mul(value, other.value)};
  }
  // Relabels both spaces and leaves the number unchanged.
  template <typename NewSrc, typename NewDst>
  constexpr Scale<T, NewSrc, NewDst> cast_unit() const {
    return {value};
  }
  constexpr bool operator==(const Scale&) const = default;

  VX_HASH_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Scale").field(value).finish();
  }
};

template <Scalar T, typename Src, typename Dst>
constexpr Point2D<T, Dst> operator*(Point2D<T, Src> p, Scale<T, Src, Dst> s) {
  return {detail::mul(p.x, s.value), detail::mul(p.y, s.value)};
}
template <Scalar T, typename Src, typename Dst>
constexpr Vector2D<T, Dst> operator*(Vector2D<T, Src> v, Scale<T, Src, Dst> s) {
  return {detail::mul(v.x, s.value), detail::mul(v.y, s.value)};
}
template <Scalar T, typename Src, typename Dst>
constexpr Size2D<T, Dst> operator*(Size2D<T, Src> v, Scale<T, Src, Dst> s) {
  return {detail::mul(v.width, s.value), detail::mul(v.height, s.value)};
}
// Divides directly instead of multiplying by inverse(), which would round twice and could differ
// in the last bit.
template <std::floating_point T, typename Src, typename Dst>
constexpr Point2D<T, Src> operator/(Point2D<T, Dst> p, Scale<T, Src, Dst> s) {
  return {p.x / s.value, p.y / s.value};
}
template <std::floating_point T, typename Src, typename Dst>
constexpr Vector2D<T, Src> operator/(Vector2D<T, Dst> v, Scale<T, Src, Dst> s) {
  return {v.x / s.value, v.y / s.value};
}
template <std::floating_point T, typename Src, typename Dst>
constexpr Size2D<T, Src> operator/(Size2D<T, Dst> v, Scale<T, Src, Dst> s) {
  return {v.width / s.value, v.height / s.value};
}

}  // namespace geom
