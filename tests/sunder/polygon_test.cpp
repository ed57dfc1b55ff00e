/*
 * Checks the polygon operations that cutting builds on: splitting along a line, classifying
 * against a plane, and building or mapping a polygon through a transform. A polygon has four
 * corners, a plane and an anchor, and a triangle is stored by repeating a corner.
 * `split_with_normal` changes the polygon in place and returns up to two more pieces, so the tests
 * copy what they need before calling it. The transform tests pair usable matrices, whose resulting
 * plane is checked, with ones that must give no polygon. Log texts and the debug form are compared
 * exactly.
 */
#include "sunder/src/polygon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/log.h"
#include "tests/sunder/support/polygon_expect.h"

namespace sunder {
namespace {

using testing::has_points;
using testing::near;
using testing::plane_near;

template <typename T>
class PolygonTest : public ::testing::Test {
 protected:
  using Poly = Polygon<T>;
  using P = geom::Point3D<T>;
  using V = geom::Vector3D<T>;
  using M = geom::Transform3D<T>;

  // Anchor 7 is not a default value, so a piece that lost its anchor would show up.
  static Poly unit_square() { return Poly::from_rect(geom::Rect<T>{{0, 0}, {1, 1}}, 7); }
  // The cutting line of the plane n · p + d = 0 with the square's plane z = 0.
  static Line<T> line_through(P origin, V normal) {
    // The cross product gives (−n.y, n.x, 0), so x = 0.5 with normal (1, 0, 0) runs along (0, 1,
    // 0). A normal parallel to z would give a zero vector with no direction. The caller must
    // choose an origin on the plane.
    return Line<T>{origin, V{0, 0, 1}.cross(normal).normalize()};
  }
};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PolygonTest, Scalars);

// The polygon itself may end up on either side of the line: the positive side for x − y = 0.75,
// the negative side in the other two cases. A caller therefore has to work out the side of each
// piece.
TYPED_TEST(PolygonTest, SplitWithNormalFollowsTheThreeCaseTable) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  const T r = T(1) / std::sqrt(T(2));
  // `kept` is what the polygon holds after the call. Cutting off one corner leaves five corners,
  // which take two four-corner pieces, while a cut through opposite edges leaves one and no
  // `second`. The pieces tile the square: for x − y = 0.75 the areas are 0.03125 + 0.46875 + 0.5 =
  // 1.
  struct Case {
    const char* name;
    P origin;
    V normal;
    std::array<P, 4> kept;
    std::optional<std::array<P, 4>> first, second;
  };
  const Case cases[] = {
      // Only (1, 0) on the positive side: the polygon keeps that corner's triangle.
      {"x - y = 0.75",
       {0.75, 0, 0},
       {r, -r, 0},
       {P{0.75, 0, 0}, P{1, 0, 0}, P{1, 0.25, 0}, P{1, 0.25, 0}},
       std::array<P, 4>{P{0.75, 0, 0}, P{1, 0.25, 0}, P{1, 1, 0}, P{0, 0, 0}},
       std::array<P, 4>{P{1, 1, 0}, P{0, 1, 0}, P{0, 0, 0}, P{0, 0, 0}}},
      // The line crosses two opposite edges.
      {"x = 0.5",
       {0.5, 0, 0},
       {1, 0, 0},
       {P{0.5, 0, 0}, P{0.5, 1, 0}, P{0, 1, 0}, P{0, 0, 0}},
       std::array<P, 4>{P{0.5, 0, 0}, P{1, 0, 0}, P{1, 1, 0}, P{0.5, 1, 0}},
       std::nullopt},
      // Only (0, 0) on the negative side.
      {"x + y = 0.5",
       {0.5, 0, 0},
       {r, r, 0},
       {P{0.5, 0, 0}, P{0, 0.5, 0}, P{0, 0, 0}, P{0, 0, 0}},
       std::array<P, 4>{P{0.5, 0, 0}, P{1, 0, 0}, P{0, 1, 0}, P{0, 0.5, 0}},
       std::array<P, 4>{P{1, 0, 0}, P{1, 1, 0}, P{0, 1, 0}, P{0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto poly = TestFixture::unit_square();
    // Copied first because the split rewrites `poly`.
    const auto plane = poly.plane;
    auto [first, second] =
        poly.split_with_normal(TestFixture::line_through(c.origin, c.normal), c.normal);
    EXPECT_TRUE(has_points(poly, c.kept));
    // These assertions must precede the dereferences of `c.first` and `c.second`, which are valid
    // only if the table has that piece. A failure here ends the whole test, later cases included.
    ASSERT_EQ(first.has_value(), c.first.has_value());
    ASSERT_EQ(second.has_value(), c.second.has_value());
    if (first) {
      EXPECT_TRUE(has_points(*first, *c.first));
      EXPECT_EQ(first->plane, plane);
      EXPECT_EQ(first->anchor, 7);
    }
    if (second) {
      EXPECT_TRUE(has_points(*second, *c.second));
      EXPECT_EQ(second->anchor, 7);
    }
  }
}

TYPED_TEST(PolygonTest, SplitByALineThatMissesChangesNothing) {
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  auto poly = TestFixture::unit_square();
  const auto before = poly;
  // The line x = 2 lies beyond the square's right edge at x = 1, so every corner is on its
  // negative side.
  auto [first, second] =
      poly.split_with_normal(TestFixture::line_through(P{2, 0, 0}, V{1, 0, 0}), V{1, 0, 0});
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(poly, before);
}

TYPED_TEST(PolygonTest, SplitLogsTheComplexCaseIndices) {
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  vexil::log::CaptureSink sink;
  auto poly = TestFixture::unit_square();
  // The line enters through edge 0, from (0, 0) to (1, 0), and leaves through edge 2, from (1, 1)
  // to (0, 1), hence the indices [0, 2].
  poly.split_with_normal(TestFixture::line_through(P{0.5, 0, 0}, V{1, 0, 0}), V{1, 0, 0});
  EXPECT_EQ(
      sink.messages("sunder::polygon"),
      (std::vector<std::string>{"\tSplitting with normal", "\t\tReached complex case [0, 2]"}));
}

TYPED_TEST(PolygonTest, IntersectPlaneClassifiesOutsideCoplanarAndInside) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  const auto square = TestFixture::unit_square();
  vexil::log::CaptureSink sink;

  // Outside means wholly on one side, whichever it is: the distances are 2 to 3 here, 1 to 2 for
  // the next plane and −1 throughout for the third.
  EXPECT_TRUE(square.intersect_plane(Plane<T>{V{1, 0, 0}, 2}).is_outside());
  EXPECT_TRUE(square.intersect_plane(Plane<T>{V{-1, 0, 0}, 2}).is_outside());
  EXPECT_TRUE(square.intersect_plane(Plane<T>{V{0, 0, 1}, -1}).is_outside());
  // A plane through the square's own plane with every distance 0 is not Outside.
  EXPECT_TRUE(square.intersect_plane(Plane<T>{V{0, 0, -1}, 0}).is_coplanar());
  // Read before the calls below, whose own messages would otherwise join the list.
  EXPECT_EQ(sink.messages("sunder::polygon"),
            (std::vector<std::string>{"\t\tOutside of the plane", "\t\tOutside of the plane",
                                      "\t\tOutside of the plane", "\t\tCoplanar"}));

  // Touching at the corner (0, 0): that distance is 0, the others positive.
  const T r = T(1) / std::sqrt(T(2));
  const auto touch = square.intersect_plane(Plane<T>{V{r, r, 0}, 0});
  ASSERT_NE(touch.inside_line(), nullptr);
  EXPECT_TRUE(near(touch.inside_line()->origin, P{0, 0, 0}));

  // The corner distances are −0.5, 0.5, 0.5 and −0.5. The expected direction is the square's
  // normal crossed with the plane's, (0, 0, 1) × (1, 0, 0) = (0, 1, 0), so its sign is checked as
  // well.
  const auto crossing = square.intersect_plane(Plane<T>{V{1, 0, 0}, -0.5});
  ASSERT_NE(crossing.inside_line(), nullptr);
  EXPECT_TRUE(near(crossing.inside_line()->origin, P{0.5, 0, 0}));
  EXPECT_TRUE(near(crossing.inside_line()->dir, V{0, 1, 0}));
}

TYPED_TEST(PolygonTest, FromTransformedRectTakesThePlaneFromTheTransform) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  using M = typename TestFixture::M;
  const geom::Rect<T> rect{{0, 0}, {10, 10}};

  const M lifted = M::translation(1, 2, 3);
  auto poly = Polygon<T>::from_transformed_rect_with_inverse(rect, lifted, *lifted.inverse(), 5);
  ASSERT_TRUE(poly);
  EXPECT_TRUE(has_points(*poly, {P{1, 2, 3}, P{11, 2, 3}, P{11, 12, 3}, P{1, 12, 3}}));
  EXPECT_TRUE(plane_near(poly->plane, Plane<T>{V{0, 0, 1}, -3}));
  EXPECT_EQ(poly->anchor, 5);

  // A quarter turn about y puts the rectangle into the plane x = 4 (after the translation).
  const M turned =
      M::rotation(0, 1, 0, geom::Angle<T>::from_degrees(90)).then(M::translation(4, 0, 0));
  poly = Polygon<T>::from_transformed_rect_with_inverse(rect, turned, *turned.inverse(), 5);
  ASSERT_TRUE(poly);
  EXPECT_TRUE(near(poly->plane.normal, V{1, 0, 0}));
  // The offset is checked through the corners: with normal (1, 0, 0) and x = 4 at each of them, it
  // has to be −4.
  for (const P& p : poly->points) EXPECT_NEAR(poly->plane.signed_distance_to(p), 0, 1e-5);
}

TYPED_TEST(PolygonTest, FromTransformedRectRefusesUnusableTransforms) {
  using T = TypeParam;
  using M = typename TestFixture::M;
  // The second pair is a size, so x runs from 1 to 1 + 9 = 10 and the right-hand corners land
  // exactly on the horizon of the first matrix.
  const geom::Rect<T> rect{{1, 1}, {9, 9}};
  M corner_at_horizon;  // w = 1 − x/10 is 0 at x = 10
  corner_at_horizon.m14 = T(-0.1);
  M tiny_w;  // w = x + 1e-7 stays positive, but m44 is below 1e-6
  tiny_w.m14 = 1;
  tiny_w.m44 = T(1e-7);
  M flat_inverse;  // an inverse without a z column gives no normal
  flat_inverse.m33 = 0;
  // w becomes NaN at every corner. Ordered comparisons with NaN are false, so a check written only
  // as w ≤ 0 would let it through.
  M nan_w;
  nan_w.m14 = std::numeric_limits<T>::quiet_NaN();
  // The two matrices are separate arguments and need not match. Each row spoils just one of them
  // and leaves the other the identity, so the refusal has a single cause.
  struct Case {
    const char* name;
    M transform, inverse;
  } cases[] = {{"corner at w = 0", corner_at_horizon, M{}},
               {"m44 = 1e-7", tiny_w, M{}},
               {"no normal", M{}, flat_inverse},
               {"NaN w", nan_w, M{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Polygon<T>::from_transformed_rect_with_inverse(rect, c.transform, c.inverse, 0));
  }
}

TYPED_TEST(PolygonTest, TransformRecomputesThePlaneAndRefusesCollapsedDiagonals) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  using M = typename TestFixture::M;
  const auto square = TestFixture::unit_square();

  auto moved = square.transform(M::translation(0, 0, 2));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(plane_near(moved->plane, Plane<T>{V{0, 0, 1}, -2}));
  EXPECT_EQ(moved->anchor, 7);

  // A mirror reverses the winding and so the normal.
  auto mirrored = square.transform(M::scale(-1, 1, 1));
  ASSERT_TRUE(mirrored);
  EXPECT_TRUE(near(mirrored->plane.normal, V{0, 0, -1}));

  // All four corners fall on the origin, so both diagonals have length 0.
  EXPECT_FALSE(square.transform(M::scale(0, 0, 1)));

  // A triangle's second cross product is zero; the normal comes from the first.
  Polygon<T> triangle{{P{0, 0, 0}, P{1, 0, 0}, P{1, 1, 0}, P{1, 1, 0}}, square.plane, 1};
  auto mapped = triangle.transform(M::translation(1, 1, 1));
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(plane_near(mapped->plane, Plane<T>{V{0, 0, 1}, -1}));

  // Points behind the viewer are pulled to w = 1e-6 instead of dividing by w ≤ 0.
  M behind;
  behind.m44 = -1;
  auto pulled = square.transform(behind);
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(std::isfinite(pulled->points[2].x));
  // Corner 2 is (1, 1), and 1 / 1e-6 = 1e6. The margin of 1 leaves room for float, whose
  // neighbouring values are 0.0625 apart at that size.
  EXPECT_NEAR(pulled->points[2].x, 1e6, 1);
}

// Width and height differ, so swapping them would change the text.
TEST(PolygonDebugForm, NamesTheRecordAndItsFields) {
  const auto poly = Polygon<double>::from_rect(geom::Rect<double>{{0, 0}, {1, 2}}, 3);
  EXPECT_EQ(vexil::debug_string(poly),
            "Polygon { points: [Point3D(0.0, 0.0, 0.0), Point3D(1.0, 0.0, 0.0), "
            "Point3D(1.0, 2.0, 0.0), Point3D(0.0, 2.0, 0.0)], plane: Plane { normal: "
            "Vector3D(0.0, 0.0, 1.0), offset: 0.0 }, anchor: 3 }");
  EXPECT_EQ(vexil::debug_string(Line<float>{{0.5f, 0, 0}, {0, 1, 0}}),
            "Line { origin: Point3D(0.5, 0.0, 0.0), dir: Vector3D(0.0, 1.0, 0.0) }");
}

}  // namespace
}  // namespace sunder
