// Element-level arithmetic and conversions shared by the geometry types.
//
// Integer arithmetic saturates at the limits of the element type instead of overflowing, so that
// rectangles and points built from host-supplied integers never step into undefined behaviour.
// Conversions between element types are defined for every input: float to integer truncates
// toward zero, saturates at the integer's limits and maps NaN to 0; `try_convert` reports the
// cases that do not fit instead.
#pragma once

#include "base/numeric.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace geom {

template <typename T>
concept Scalar = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

namespace detail {

template <Scalar T>
constexpr T add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    T r;
    if (__builtin_add_overflow(a, b, &r))
      return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
  } else {
    return a + b;
  }
}

template <Scalar T>
constexpr T sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    T r;
    if (__builtin_sub_overflow(a, b, &r))
      return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
  } else {
    return a - b;
  }
}

template <Scalar T>
constexpr T mul(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    T r;
    if (__builtin_mul_overflow(a, b, &r))
      return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return r;
  } else {
    return a * b;
  }
}

template <Scalar T>
constexpr T neg(T a) {
  return sub(T(0), a);
}

// The smaller / larger of two values; with a NaN operand the other operand is taken.
template <Scalar T>
constexpr T min(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (a != a) return b;
    if (b != b) return a;
  }
  return b < a ? b : a;
}
template <Scalar T>
constexpr T max(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (a != a) return b;
    if (b != b) return a;
  }
  return a < b ? b : a;
}

// Half away from zero, as std::round.
template <Scalar T>
T round(T v) {
  if constexpr (std::is_floating_point_v<T>)
    return std::round(v);
  else
    return v;
}
template <Scalar T>
T floor(T v) {
  if constexpr (std::is_floating_point_v<T>)
    return std::floor(v);
  else
    return v;
}
template <Scalar T>
T ceil(T v) {
  if constexpr (std::is_floating_point_v<T>)
    return std::ceil(v);
  else
    return v;
}

}  // namespace detail

// Converts one element; defined for every input (see the file comment).
template <Scalar To, Scalar From>
constexpr To convert(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    return vexil::saturating_float_to_int<To>(v);
  } else if constexpr (std::is_integral_v<To> && std::is_integral_v<From>) {
    if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// Converts one element when it fits: nullopt for NaN or an out-of-range value going to an
// integer type (float to integer truncates toward zero first).
template <Scalar To, Scalar From>
constexpr std::optional<To> try_convert(From v) {
  if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    return vexil::checked_float_to_int<To>(v);
  } else if constexpr (std::is_integral_v<To> && std::is_integral_v<From>) {
    if (!std::in_range<To>(v)) return std::nullopt;
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

}  // namespace geom
