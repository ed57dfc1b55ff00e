// Rounding and float-to-integer conversions.
//
// A plain static_cast from a float to an integer is undefined when the truncated value does not
// fit, so conversions of computed or host-given floats go through one of the three forms here:
// checked (absent on failure), saturating (NaN becomes 0, out-of-range values clamp) or fatal.
// All three truncate toward zero; round first where a rounded value is wanted.
#pragma once

#include "base/fatal.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace vexil {

// Halves go away from zero: 0.5 → 1, -0.5 → -1, 2.5 → 3.
template <std::floating_point F>
F round_half_away_from_zero(F v) {
  return std::round(v);
}

// floor(v + 0.5), computed in the argument's own precision: halves go up (-0.5 → 0, -1.5 → -1).
template <std::floating_point F>
F floor_plus_half(F v) {
  return std::floor(v + F(0.5));
}

namespace detail {

// The integer range as [lo, hi) in F. Both bounds are powers of two (or zero), so they are exact
// in any binary floating type even where the integer maximum itself is not representable.
template <std::integral I, std::floating_point F>
constexpr F int_range_lo() {
  return static_cast<F>(std::numeric_limits<I>::min());
}
template <std::integral I, std::floating_point F>
F int_range_hi() {
  return std::ldexp(F(1), std::numeric_limits<I>::digits);
}

}  // namespace detail

// `v` truncated toward zero when the result fits I; absent for NaN, infinities and values out of
// range.
template <std::integral I, std::floating_point F>
std::optional<I> checked_float_to_int(F v) {
  const F t = std::trunc(v);
  if (!(t >= detail::int_range_lo<I, F>() && t < detail::int_range_hi<I, F>())) return std::nullopt;
  return static_cast<I>(t);
}

// `v` truncated toward zero and clamped to I's range; NaN becomes 0.
template <std::integral I, std::floating_point F>
I saturating_float_to_int(F v) {
  if (std::isnan(v)) return 0;
  const F t = std::trunc(v);
  if (t < detail::int_range_lo<I, F>()) return std::numeric_limits<I>::min();
  if (t >= detail::int_range_hi<I, F>()) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

// `v` truncated toward zero; a value that does not fit I is a broken invariant:
// "float to integer conversion out of range: <value>".
template <std::integral I, std::floating_point F>
I float_to_int_or_fatal(F v) {
  if (auto r = checked_float_to_int<I>(v)) return *r;
  fatalf("float to integer conversion out of range: {}", v);
}

// `v` rounded half away from zero, as std::round gives it, when |v| < 2^23: there a float may
// have a fraction, truncates into an i32 and leaves `v - t` exact, so the rounding is done in
// integers without a library call. Absent for larger values, infinities and NaN, which keep the
// caller's own rounding and clamps.
inline std::optional<int32_t> round_small_f32(float v) {
  if (!(std::fabs(v) < 8388608.0f)) return std::nullopt;
  auto t = static_cast<int32_t>(v);
  const float fraction = v - static_cast<float>(t);
  if (fraction >= 0.5f) {
    ++t;
  } else if (fraction <= -0.5f) {
    --t;
  }
  return t;
}

inline std::optional<int32_t> checked_f32_to_i32(float v) {
  return checked_float_to_int<int32_t>(v);
}
inline int32_t saturating_f32_to_i32(float v) { return saturating_float_to_int<int32_t>(v); }
inline int32_t f32_to_i32_or_fatal(float v) { return float_to_int_or_fatal<int32_t>(v); }

}  // namespace vexil
