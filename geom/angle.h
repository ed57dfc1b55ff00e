// An angle stored in radians.
#pragma once

#include "base/debug_form.h"
#include "geom/scalar.h"

#include <numbers>

namespace geom {

// The value is stored as given and not wrapped to one turn: 450 degrees stays 5 * pi / 2, and it
// compares unequal to 90 degrees.
template <std::floating_point T>
struct Angle {
  T radians = 0;

  static constexpr Angle from_radians(T r) { return {r}; }
  // 180 degrees becomes pi; to_degrees applies the inverse factor, so a round trip may differ by
  // rounding.
  static constexpr Angle from_degrees(T d) { return {d * (std::numbers::pi_v<T> / T(180))}; }
  constexpr T to_degrees() const { return radians * (T(180) / std::numbers::pi_v<T>); }
  constexpr bool operator==(const Angle&) const = default;

  void debug_fmt(vexil::DebugOut& out) const {
    vexil::DebugTuple(out, "Angle").field(radians).finish();
  }
};

}  // namespace geom
