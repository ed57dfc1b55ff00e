/*
 * Pins down the arithmetic rules of the geometry value types: conversion between number types,
 * saturating integer maths, vector products, scales between spaces, debug text and hashing. The
 * ban on mixing spaces is checked with static_assert, so a breach stops the build before a test
 * can run. The tests share just the two integer limits below and can run in any order.
 */
#include "geom/point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "geom/angle.h"
#include "geom/scale.h"
#include "geom/units.h"

namespace geom {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// The requires-expression turns a missing operator+ into false instead of a compile error, which
// lets the assertions below state that a sum must not exist.
template <typename A, typename B>
concept Addable = requires(A a, B b) {
  a + b;
};

// Values of different spaces never mix implicitly.
static_assert(!std::is_convertible_v<LayoutPoint, WorldPoint>);
static_assert(!std::is_convertible_v<LayoutRect, DeviceRect>);
static_assert(!Addable<LayoutPoint, WorldVector>);
static_assert(Addable<LayoutPoint, LayoutVector>);
static_assert(!Addable<LayoutPoint, LayoutPoint>);
// Both types share a space here, so this guards the number type alone: going from float to integer
// has to be spelled out, as with to_i32 or try_cast.
static_assert(!std::is_convertible_v<Point2D<float, LayoutPixel>, Point2D<int32_t, LayoutPixel>>);

TEST(Scalar, FloatToIntegerConversionsAreDefinedEverywhere) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    // Result of convert: the fraction is dropped, out-of-range values clamp to the nearest limit
    // and NaN becomes 0.
    int32_t saturated;
    // Result of try_convert: the same truncated value, or nullopt where convert would have to
    // clamp or replace a NaN.
    std::optional<int32_t> checked;
  };
  const Case cases[] = {
      {1.9f, 1, 1},
      {-1.9f, -1, -1},
      {-0.5f, 0, 0},
      {nan, 0, std::nullopt},
      {inf, kMax, std::nullopt},
      {-inf, kMin, std::nullopt},
      {3e9f, kMax, std::nullopt},
      {2147483648.0f, kMax, std::nullopt},  // 2^31, the first value above the range
      {-2147483648.0f, kMin, kMin},         // -2^31 fits exactly
      {-3e9f, kMin, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert<int32_t>(c.in), c.saturated) << c.in;
    EXPECT_EQ(try_convert<int32_t>(c.in), c.checked) << c.in;
  }
  // 2^40 has all its low 32 bits clear, so a plain bit truncation would give 0 here rather than
  // the limit.
  EXPECT_EQ(convert<int32_t>(int64_t{1} << 40), kMax);
  EXPECT_EQ(try_convert<int32_t>(int64_t{-1} << 40), std::nullopt);
  EXPECT_EQ(try_convert<uint8_t>(-1), std::nullopt);
  EXPECT_EQ(convert<uint32_t>(-5.0), 0u);
  EXPECT_EQ(convert<float>(0.1), 0.1f);
}

TEST(Point, IntegerArithmeticSaturates) {
  using IP = DeviceIntPoint;
  using IV = DeviceIntVector;
  EXPECT_EQ((IP{kMax - 1, kMin + 1} + IV{5, -5}), (IP{kMax, kMin}));
  EXPECT_EQ((IP{kMin, 0} - IP{1, 0}), (IV{kMin, 0}));
  // Negating kMin gives 2^31, one more than kMax, so x clamps; -kMax is representable and y stays
  // exact.
  EXPECT_EQ(-(IV{kMin, kMax}), (IV{kMax, -kMax}));
  // kMax / 2 + 1 is 2^30. Doubled, it is one above kMax and clamps, while the negative side lands
  // exactly on kMin.
  EXPECT_EQ((IV{kMax / 2 + 1, -(kMax / 2 + 1)} * 2), (IV{kMax, kMin}));
  EXPECT_EQ((DeviceIntSize{kMax, 1} + DeviceIntSize{1, 1}), (DeviceIntSize{kMax, 2}));
  EXPECT_EQ((DeviceIntSize{kMax, kMax}).area(), kMax);
}

TEST(Point, VectorAlgebra) {
  using V3 = Vector3D<double>;
  EXPECT_EQ((V3{1, 0, 0}).cross(V3{0, 1, 0}), (V3{0, 0, 1}));
  EXPECT_EQ((V3{0, 1, 0}).cross(V3{1, 0, 0}), (V3{0, 0, -1}));
  EXPECT_EQ((V3{1, 2, 3}).dot(V3{4, -5, 6}), 12);
  EXPECT_EQ((V3{3, 4, 12}).length(), 13);
  EXPECT_EQ((V3{0, 0, 5}).normalize(), (V3{0, 0, 1}));
  // In 2D the cross product is a single number, x1·y2 − y1·x2: 3·0 − 4·1 = -4.
  EXPECT_EQ((Vector2D<float>{3, 4}).cross(Vector2D<float>{1, 0}), -4);
  EXPECT_EQ((Point3D<double>{1, 2, 3}) - (Point3D<double>{1, 1, 1}), (V3{0, 1, 2}));
  EXPECT_EQ((Point3D<double>{1, 2, 3}).xy(), (Point2D<double>{1, 2}));
  // Halves round away from zero, so -2.5 becomes -3 and not -2.
  EXPECT_EQ((LayoutPoint{1.5f, -2.5f}).round(), (LayoutPoint{2, -3}));
  // A NaN component loses to the number on the other side instead of spreading into the result.
  EXPECT_EQ((LayoutPoint{1, 5}).min(LayoutPoint{std::nanf(""), 2}), (LayoutPoint{1, 2}));
  EXPECT_TRUE((LayoutSize{0, 5}).is_empty());
  // A NaN width counts as empty, although the comparison width <= 0 is false for NaN.
  EXPECT_TRUE((LayoutSize{std::nanf(""), 5}).is_empty());
  EXPECT_FALSE((LayoutSize{1, 5}).is_empty());
}

TEST(Scale, MapsBetweenSpacesAndInverts) {
  const DevicePixelScale s{2};
  EXPECT_EQ(WorldPoint(1, 3) * s, (DevicePoint{2, 6}));
  EXPECT_EQ(WorldSize(4, 5) * s, (DeviceSize{8, 10}));
  EXPECT_EQ(DevicePoint(2, 6) / s, (WorldPoint{1, 3}));
  EXPECT_EQ(s.inverse().value, 0.5f);
  const LayoutToWorldScale half{0.5f};
  // Chaining multiplies the factors, 0.5 · 2 = 1, and the result maps layout straight to device.
  EXPECT_EQ(half.then(s).value, 1.0f);
  EXPECT_EQ((LayoutPoint{8, 8} * half.then(s)), (DevicePoint{8, 8}));
}

TEST(Point, DebugFormsConversionsAndHash) {
  EXPECT_EQ(vexil::debug_string(LayoutPoint{1, 0.5f}), "Point2D(1.0, 0.5)");
  EXPECT_EQ(vexil::debug_string(DeviceIntSize{3, 4}), "Size2D(3, 4)");
  EXPECT_EQ(vexil::debug_string(Vector3D<double>{0, 0, 1}), "Vector3D(0.0, 0.0, 1.0)");
  EXPECT_EQ(vexil::debug_string(DevicePixelScale{2}), "Scale(2.0)");
  EXPECT_EQ(vexil::debug_string(std::optional<LayoutVector>{}), "None");
  EXPECT_NEAR(Angle<double>::from_degrees(180).radians, 3.141592653589793, 1e-15);
  EXPECT_NEAR(Angle<double>::from_radians(1).to_degrees(), 57.29577951308232, 1e-12);

  EXPECT_EQ((LayoutPoint{1.7f, -2.2f}).to_i32(), (Point2D<int32_t, LayoutPixel>{1, -2}));
  // One component that does not fit is enough to reject the whole point: 1.7 would convert, 3e10
  // would not.
  EXPECT_EQ((LayoutPoint{1.7f, 3e10f}).try_cast<int32_t>(), std::nullopt);
  EXPECT_EQ((LayoutPoint{1, 2}).cast_unit<WorldPixel>(), (WorldPoint{1, 2}));
  EXPECT_EQ((Point3D<double>{0.1, 0, 0}).to_f32().x, 0.1f);

  // f32 hashes by bit pattern, so 0.0 and -0.0 differ while comparing equal.
  EXPECT_EQ(LayoutPoint(0.0f, 1), LayoutPoint(-0.0f, 1));
  EXPECT_NE(vexil::hash_of(LayoutPoint{0.0f, 1}), vexil::hash_of(LayoutPoint{-0.0f, 1}));
}

}  // namespace
}  // namespace geom
