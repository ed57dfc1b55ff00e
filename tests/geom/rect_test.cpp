/*
 * Checks how rectangles overlap, join, contain, round and convert, mostly through tables of named
 * cases whose name is printed on failure. One idea runs through the tests: a rectangle covers its
 * minimum edges but not its maximum edges, so neighbours that touch do not overlap. The float
 * alias exercises fractions and NaN, the integer alias saturation at the limits. The last tests
 * hold the corner-based box to the same rules and fix the debug text and hash order.
 */
#include "geom/rect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geom/units.h"

namespace geom {
namespace {

using R = Rect<float, LayoutPixel>;
using IR = DeviceIntRect;

R rect(float x, float y, float w, float h) { return R{{x, y}, {w, h}}; }

// The overlap runs from the larger minimum to the smaller maximum on each axis. For the first case
// that is 5 to 10 on both, giving a 5 by 5 result. Rectangles that touch would yield 10 to 10, and
// the strict comparison turns that into no result.
TEST(Rect, IntersectionNeedsStrictOverlapOnBothAxes) {
  struct Case {
    const char* name;
    R a, b;
    std::optional<R> expected;
  };
  // Comparisons with NaN are false, so a NaN origin cannot satisfy the overlap test.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"overlap", rect(0, 0, 10, 10), rect(5, 5, 10, 10), rect(5, 5, 5, 5)},
      {"inside", rect(0, 0, 10, 10), rect(2, 3, 4, 5), rect(2, 3, 4, 5)},
      {"touching right edge", rect(0, 0, 10, 10), rect(10, 0, 5, 5), std::nullopt},
      {"touching bottom edge", rect(0, 0, 10, 10), rect(0, 10, 5, 5), std::nullopt},
      {"touching corner", rect(0, 0, 10, 10), rect(10, 10, 5, 5), std::nullopt},
      {"apart", rect(0, 0, 1, 1), rect(5, 5, 1, 1), std::nullopt},
      {"overlap on x only", rect(0, 0, 10, 10), rect(5, 20, 10, 10), std::nullopt},
      // A zero-width line strictly inside the other still overlaps under the strict rule.
      {"zero width inside", rect(0, 0, 10, 10), rect(5, 2, 0, 4), rect(5, 2, 0, 4)},
      // Negative sizes must never produce a negative-size overlap.
      {"negative width", rect(0, 0, -5, 10), rect(-10, 0, 20, 10), std::nullopt},
      {"nan origin", rect(nan, 0, 10, 10), rect(0, 0, 10, 10), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.intersection(c.b), c.expected) << c.name;
    // Swapping the operands must not change the answer, including for the degenerate and NaN
    // cases.
    EXPECT_EQ(c.b.intersection(c.a), c.expected) << c.name << " (swapped)";
  }
  EXPECT_TRUE(rect(0, 0, 10, 10).intersects(rect(9, 9, 1, 1)));
  EXPECT_FALSE(rect(0, 0, 10, 10).intersects(rect(10, 9, 1, 1)));
}

// A rectangle is skipped when both its width and height are zero; one zero side still contributes
// its position. In the height-only case x spans 20 to 20 and y spans 20 to 25, so joining it with
// the 5 by 5 square at the origin gives 20 by 25. When both are zero-sized, the left is dropped
// first and the right is returned.
TEST(Rect, UnionTreatsOnlyZeroByZeroAsAbsent) {
  struct Case {
    const char* name;
    R a, b, expected;
  };
  const Case cases[] = {
      {"zero-size left yields right", rect(10, 10, 0, 0), rect(0, 0, 5, 5), rect(0, 0, 5, 5)},
      {"zero-size right yields left", rect(0, 0, 5, 5), rect(10, 10, 0, 0), rect(0, 0, 5, 5)},
      {"width-only degenerate still counts", rect(0, 0, 5, 0), rect(10, 10, 5, 5),
       rect(0, 0, 15, 15)},
      {"height-only degenerate still counts", rect(20, 20, 0, 5), rect(0, 0, 5, 5),
       rect(0, 0, 20, 25)},
      {"both zero: left is tested first", rect(3, 3, 0, 0), rect(7, 7, 0, 0), rect(7, 7, 0, 0)},
      {"disjoint", rect(0, 0, 1, 1), rect(4, 5, 1, 1), rect(0, 0, 5, 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.union_rect(c.b), c.expected) << c.name;
}

TEST(Rect, PointContainmentIsHalfOpen) {
  // Covers x from 10 up to but not including 40, and y from 20 up to but not including 60.
  const R r = rect(10, 20, 30, 40);
  struct Case {
    float x, y;
    bool inside;
  };
  const Case cases[] = {
      {10, 20, true},      {39.999f, 59.999f, true}, {40, 30, false},      {20, 60, false},
      {9.999f, 30, false}, {40, 60, false},          {25, 19.999f, false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.contains({c.x, c.y}), c.inside) << c.x << "," << c.y;
  // With no extent, 0 < 0 fails, so the rectangle does not contain even its own origin.
  EXPECT_FALSE(rect(0, 0, 0, 0).contains({0, 0}));
}

TEST(Rect, ContainsRectIncludesEdgesAndEveryEmptyRect) {
  const R a = rect(0, 0, 100, 100);
  EXPECT_TRUE(a.contains_rect(a));
  // The right and bottom edges both end at 100, equal to the outer ones. Equality is allowed here,
  // unlike in point containment.
  EXPECT_TRUE(a.contains_rect(rect(0, 50, 100, 50)));
  EXPECT_FALSE(a.contains_rect(rect(-1, 0, 10, 10)));
  EXPECT_FALSE(a.contains_rect(rect(95, 95, 10, 10)));
  // Zero or negative width or height is contained wherever it is.
  EXPECT_TRUE(a.contains_rect(rect(500, 500, 0, 10)));
  EXPECT_TRUE(a.contains_rect(rect(-500, 0, 10, -1)));
  EXPECT_FALSE(rect(0, 0, 0, 0).contains_rect(rect(0, 0, 1, 1)));
}

// The corners are rounded and the size follows from them; rounding the width on its own would let
// edges drift. In the fractional case x spans 0.4 to 10.6: round gives 0 to 11, round_in gives 1
// to 10 and round_out gives 0 to 11. For the thin case round_in would run from 1 back to 0, so the
// size is held at 0.
TEST(Rect, RoundingKeepsCornersOnTheRightSide) {
  struct Case {
    const char* name;
    R in, round, round_in, round_out;
  };
  const Case cases[] = {
      {"fractional", rect(0.4f, 0.6f, 10.2f, 10.5f), rect(0, 1, 11, 10), rect(1, 1, 9, 10),
       rect(0, 0, 11, 12)},
      {"integral stays", rect(1, 2, 3, 4), rect(1, 2, 3, 4), rect(1, 2, 3, 4), rect(1, 2, 3, 4)},
      {"negative half away from zero", rect(-1.5f, -2.5f, 1, 1), rect(-2, -3, 1, 1),
       rect(-1, -2, 0, 0), rect(-2, -3, 2, 2)},
      // No whole pixel inside: rounding in gives an empty rect, never a negative size.
      {"thin", rect(0.2f, 0.2f, 0.5f, 0.5f), rect(0, 0, 1, 1), rect(1, 1, 0, 0), rect(0, 0, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.round(), c.round) << c.name;
    EXPECT_EQ(c.in.round_in(), c.round_in) << c.name;
    EXPECT_EQ(c.in.round_out(), c.round_out) << c.name;
  }
}

TEST(Rect, InflateTranslateScaleAndSides) {
  const R r = rect(10, 10, 20, 30);
  // The amount is applied on both sides of an axis: x moves from 10 to 5 and the width grows by
  // 10, from 20 to 30.
  EXPECT_EQ(r.inflate(5, 2), rect(5, 8, 30, 34));
  EXPECT_EQ(r.inflate(-10, 0), rect(20, 10, 0, 30));
  EXPECT_EQ(r.translate({-10, 5}), rect(0, 15, 20, 30));
  // Scaling acts on the origin as well as the size, so the rectangle also moves: x goes from 10 to
  // 20 and y from 10 to 5.
  EXPECT_EQ(r.scale(2, 0.5f), rect(20, 5, 40, 15));
  using LayoutToDevice = Scale<float, LayoutPixel, DevicePixel>;
  EXPECT_EQ(r * LayoutToDevice{2}, (DeviceRect{{20, 20}, {40, 60}}));
  const SideOffsets2D<float, LayoutPixel> sides{1, 2, 3, 4};  // top, right, bottom, left
  // The left and top offsets move the origin, and opposite offsets add up in the size: width 20 −
  // 4 − 2 = 14, height 30 − 1 − 3 = 26.
  EXPECT_EQ(r.inner_rect(sides), rect(14, 11, 14, 26));
  EXPECT_EQ(r.outer_rect(sides), rect(6, 9, 26, 34));
  EXPECT_EQ(r.center(), (LayoutPoint{20, 25}));
  EXPECT_EQ(r.bottom_right(), (LayoutPoint{30, 40}));
  // The result is the smallest rectangle around the points: x spans -1 to 3 and y spans 0 to 8.
  EXPECT_EQ(R::from_points({{3, 4}, {-1, 8}, {2, 0}}), rect(-1, 0, 4, 8));
}

TEST(Rect, IntegerRectsSaturateInsteadOfOverflowing) {
  const int32_t big = std::numeric_limits<int32_t>::max();
  const IR host{{big - 5, 0}, {10, 10}};
  // The true right edge would be big + 5. A wrapped sum would turn negative and make the
  // containment check below fail.
  EXPECT_EQ(host.max_x(), big);
  EXPECT_TRUE(host.contains({big - 1, 5}));
  EXPECT_EQ(host.inflate(big, 0).size.width, big);
  EXPECT_EQ((IR{{0, 0}, {5, 5}}).intersection(IR{{5, 0}, {5, 5}}), std::nullopt);
  EXPECT_EQ((IR{{0, 0}, {10, 10}}).intersection(IR{{5, 5}, {10, 10}}), (IR{{5, 5}, {5, 5}}));
}

TEST(Rect, ConversionToI32IsDefinedForEveryFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  // Truncation toward zero, saturation at the i32 limits, NaN to 0.
  EXPECT_EQ(rect(1.9f, -1.9f, 3.5f, 0.2f).to_i32(), (Rect<int32_t, LayoutPixel>{{1, -1}, {3, 0}}));
  EXPECT_EQ(rect(inf, -inf, std::nanf(""), 1e20f).cast<int32_t>(),
            (Rect<int32_t, LayoutPixel>{
                {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()},
                {0, std::numeric_limits<int32_t>::max()}}));
  EXPECT_EQ(rect(1, 2, 3, 4).try_cast<int32_t>(), (Rect<int32_t, LayoutPixel>{{1, 2}, {3, 4}}));
  // A single field out of range, here the width, rejects the whole rectangle, whereas cast would
  // clamp that field.
  EXPECT_EQ(rect(1, 2, 3e9f, 4).try_cast<int32_t>(), std::nullopt);
  EXPECT_EQ(rect(std::nanf(""), 2, 3, 4).try_cast<int32_t>(), std::nullopt);
}

TEST(Box2D, RoundTripsWithRectAndSharesItsRules) {
  const R r = rect(1, 2, 3, 4);
  const auto b = r.to_box2d();
  // The box stores its two corners instead of a size: 1 + 3 = 4 and 2 + 4 = 6.
  EXPECT_EQ(b, (Box2D<float, LayoutPixel>{{1, 2}, {4, 6}}));
  EXPECT_EQ(b.to_rect(), r);
  EXPECT_FALSE(b.contains({4, 3}));
  EXPECT_TRUE(b.contains({1, 2}));
  EXPECT_EQ(b.intersection(Box2D<float, LayoutPixel>{{4, 2}, {8, 8}}), std::nullopt);
  EXPECT_TRUE((Box2D<float, LayoutPixel>{{1, 1}, {1, 5}}).is_empty());
}

TEST(Rect, DebugFormAndHash) {
  EXPECT_EQ(vexil::debug_string(rect(1, 2.5f, 3, 4)), "Rect(Point2D(1.0, 2.5), Size2D(3.0, 4.0))");
  EXPECT_EQ(vexil::debug_string(IR{{1, 2}, {3, 4}}), "Rect(Point2D(1, 2), Size2D(3, 4))");
  EXPECT_EQ(vexil::debug_string(SideOffsets2D<float, LayoutPixel>{1, 2, 3, 4}),
            "SideOffsets2D { top: 1.0, right: 2.0, bottom: 3.0, left: 4.0 }");
  // The hash feeds x, y, width, height in order, each widened to 64 bits.
  vexil::Hasher h;
  // Widening keeps the sign, so -1 is fed as 64 set bits. Hashing it as an unsigned 32-bit value
  // would give a different input.
  for (int64_t v : {-1, 2, 3, 4}) h.write_u64(static_cast<uint64_t>(v));
  EXPECT_EQ(vexil::hash_of(IR{{-1, 2}, {3, 4}}), h.finish());
  vexil::HashSet<IR> set{IR{{0, 0}, {1, 1}}};
  EXPECT_TRUE(set.contains(IR{{0, 0}, {1, 1}}));
}

}  // namespace
}  // namespace geom
