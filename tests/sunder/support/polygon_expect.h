// Comparisons of polygons and planes with a tolerance that suits the scalar type.
#pragma once

#include "sunder/src/polygon.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace sunder::testing {

// The bound is absolute and suits small coordinates. Neighbouring floats near 1000 are already
// about 6e-5 apart, so larger values need a wider margin of their own.
template <typename T>
constexpr double tolerance() {
  return sizeof(T) == 4 ? 1e-5 : 1e-12;
}

template <typename T, typename U>
::testing::AssertionResult near(const geom::Point3D<T, U>& a, const geom::Point3D<T, U>& b) {
  const double eps = tolerance<T>();
  // A NaN coordinate fails its comparison, so it counts as not near.
  if (std::abs(a.x - b.x) <= eps && std::abs(a.y - b.y) <= eps && std::abs(a.z - b.z) <= eps)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << vexil::debug_string(a) << " is not near " << vexil::debug_string(b);
}

template <typename T, typename U>
::testing::AssertionResult near(const geom::Vector3D<T, U>& a, const geom::Vector3D<T, U>& b) {
  // Goes through points, so a failure prints both vectors in the point form.
  return near(a.to_point(), b.to_point());
}

// Corner by corner.
template <typename T, typename U, typename A>
::testing::AssertionResult has_points(const Polygon<T, U, A>& p,
                                      const std::array<geom::Point3D<T, U>, 4>& expected) {
  // Order and starting corner count: the same square listed from another corner does not match.
  for (size_t i = 0; i < 4; ++i) {
    auto r = near(p.points[i], expected[i]);
    if (!r) return r << " at corner " << i << " of " << vexil::debug_string(p);
  }
  return ::testing::AssertionSuccess();
}

// Compares the representation: normal (0, 0, 1) with offset −3 does not match (0, 0, −1) with
// offset 3, though both describe z = 3.
template <typename T, typename U>
::testing::AssertionResult plane_near(const Plane<T, U>& p, const Plane<T, U>& expected) {
  auto r = near(p.normal, expected.normal);
  if (!r) return r << " (normal)";
  if (std::abs(p.offset - expected.offset) > tolerance<T>())
    return ::testing::AssertionFailure()
           << "offset " << p.offset << " is not near " << expected.offset;
  return ::testing::AssertionSuccess();
}

}  // namespace sunder::testing
