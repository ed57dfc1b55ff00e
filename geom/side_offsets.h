// Per-side lengths (border widths, margins) in the order top, right, bottom, left.
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/point.h"

namespace geom {

// Holds four signed lengths that Rect::inner_rect and outer_rect apply: left and top move the
// origin, and the horizontal() and vertical() sums change the size. Integer sums and products
// saturate.
template <Scalar T, typename U = UnknownUnit>
struct SideOffsets2D {
  // The braced initialisers below are positional, so reordering these fields would silently swap
  // sides.
  T top = 0;
  T right = 0;
  T bottom = 0;
  T left = 0;

  static constexpr SideOffsets2D zero() { return {}; }
  static constexpr SideOffsets2D uniform(T v) { return {v, v, v, v}; }

  // left + right and top + bottom.
  constexpr T horizontal() const { return detail::add(left, right); }
  constexpr T vertical() const { return detail::add(top, bottom); }
  // Tests each side, not the sums: left 5 with right -5 has horizontal() 0 but is not zero.
  constexpr bool is_zero() const { return top == 0 && right == 0 && bottom == 0 && left == 0; }

  template <Scalar N>
  constexpr SideOffsets2D<N, U> cast() const {
    // Each side converts alone, so float to integer can change the sums: left and right of 1.5
    // total 3 before the cast and 2 after.
    return {convert<N>(top), convert<N>(right), convert<N>(bottom), convert<N>(left)};
  }
  template <typename NewU>
  constexpr SideOffsets2D<T, NewU> cast_unit() const {
    return {top, right, bottom, left};
  }
  constexpr SideOffsets2D operator+(SideOffsets2D o) const {
    return {detail::add(top, o.top), detail::add(right, o.right), detail::add(bottom, o.bottom),
            detail::add(left, o.left)};
  }
  constexpr SideOffsets2D operator*(T s) const {
    return {detail::mul(top, s), detail::mul(right, s), detail::mul(bottom, s),
            detail::mul(left, s)};
  }
  constexpr bool operator==(const SideOffsets2D&) const = default;

  VX_HASH_FIELDS(top, right, bottom, left)
  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugStruct(out, "SideOffsets2D")
        .field("top", top)
        .field("right", right)
        .field("bottom", bottom)
        .field("left", left)
        .finish();
  }
};

}  // namespace geom
