/*
 * Checks how `Clipper` derives planes from a matrix and bounds, how `clip` cuts a polygon by the
 * planes added so far, and how `clip_transformed` does both and maps the result. A point is kept
 * where normal · point + offset is positive. The tests start with the planes alone, go on to
 * `clip` with planes added by hand, and end with the combined call, which must leave the clipper's
 * own list as it was. An unset optional means that the transform is unusable, while an empty list
 * is a valid answer.
 */
#include "sunder/src/clip.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/sunder/support/polygon_expect.h"

namespace sunder {
namespace {

using testing::has_points;
using testing::plane_near;

template <typename T>
class ClipperTest : public ::testing::Test {
 protected:
  using Poly = Polygon<T>;
  using P = geom::Point3D<T>;
  using V = geom::Vector3D<T>;
  using M = geom::Transform3D<T>;
  using R = geom::Rect<T>;

  static Poly square(T size) { return Poly::from_rect(R{{0, 0}, {size, size}}, 1); }
};
using Scalars = ::testing::Types<float, double>;
// Each typed test runs once per scalar. Inside them the fixture's aliases and helpers depend on
// the type, so they must be reached through `TestFixture`.
TYPED_TEST_SUITE(ClipperTest, Scalars);

TYPED_TEST(ClipperTest, FrustumPlanesOfTheIdentityAreTheBoundsEdges) {
  using T = TypeParam;
  using V = typename TestFixture::V;
  using R = typename TestFixture::R;
  auto planes = Clipper<T>::frustum_planes(typename TestFixture::M{}, R{{0, 0}, {100, 100}});
  ASSERT_TRUE(planes);
  // Left, right, top, bottom; the w plane (normal 0, offset 1) excludes nothing and is omitted.
  const Plane<T> expected[] = {
      {V{1, 0, 0}, 0}, {V{-1, 0, 0}, 100}, {V{0, 1, 0}, 0}, {V{0, -1, 0}, 100}};
  ASSERT_EQ(planes->size(), 4u);
  // Planes are compared by index, so their order is part of the check.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(plane_near((*planes)[i], expected[i])) << i;

  // Without bounds nothing is left.
  planes = Clipper<T>::frustum_planes(typename TestFixture::M{}, std::nullopt);
  ASSERT_TRUE(planes);
  EXPECT_TRUE(planes->empty());
}

TYPED_TEST(ClipperTest, FrustumPlanesOfAPerspectiveEndWithTheNormalisedWPlane) {
  using T = TypeParam;
  using V = typename TestFixture::V;
  typename TestFixture::M m;
  m.m34 = T(-0.5);  // w = 1 − z/2
  m.m44 = 1;
  auto planes = Clipper<T>::frustum_planes(m, std::nullopt);
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes->size(), 1u);
  // (0, 0, −0.5) and 1, scaled by 1/0.5.
  EXPECT_TRUE(plane_near((*planes)[0], Plane<T>{V{0, 0, -1}, 2}));
}

TYPED_TEST(ClipperTest, FrustumPlanesFailForAWPlaneThatExcludesEverything) {
  using T = TypeParam;
  using R = typename TestFixture::R;
  // With no other w terms, w equals m44 everywhere: 0 or −1, never positive. Adding bounds must
  // not turn that failure into a list.
  for (T m44 : {T(0), T(-1)}) {
    typename TestFixture::M m;
    m.m44 = m44;
    EXPECT_FALSE(Clipper<T>::frustum_planes(m, std::nullopt)) << m44;
    EXPECT_FALSE(Clipper<T>::frustum_planes(m, R{{0, 0}, {100, 100}})) << m44;
  }
}

TYPED_TEST(ClipperTest, ClipKeepsOnlyWhatLiesOnThePositiveSideOfEveryPlane) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  const auto square = TestFixture::square(2);

  Clipper<T> none;
  auto pieces = none.clip(square);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], square);

  // x ≥ 1 keeps the right half.
  Clipper<T> half;
  half.add(Plane<T>{V{1, 0, 0}, -1});
  pieces = half.clip(square);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(has_points(pieces[0], {P{1, 0, 0}, P{2, 0, 0}, P{2, 2, 0}, P{1, 2, 0}}));

  // x ≥ 3 removes everything; the later plane sees nothing.
  Clipper<T> away;
  // At the far edge x = 2 the distance is 2 − 3 = −1, so no corner survives. The second plane
  // alone would keep the whole square, with distances from 8 to 10.
  away.add(Plane<T>{V{1, 0, 0}, -3});
  away.add(Plane<T>{V{-1, 0, 0}, 10});
  EXPECT_TRUE(away.clip(square).empty());

  // A square exactly on the plane's edge (distance 0 at x = 0) keeps nothing of that edge.
  Clipper<T> edge;
  edge.add(Plane<T>{V{-1, 0, 0}, 0});
  EXPECT_TRUE(edge.clip(square).empty());
}

TYPED_TEST(ClipperTest, ClipDecidesAParallelPlaneByItsOffset) {
  using T = TypeParam;
  using V = typename TestFixture::V;
  const auto square = TestFixture::square(1);  // in z = 0
  Clipper<T> below;                            // z ≥ −1
  // All four corners have the same distance, 0 + 1 = 1 here and 0 − 1 = −1 below, so the square is
  // kept or dropped whole.
  below.add(Plane<T>{V{0, 0, 1}, 1});
  EXPECT_EQ(below.clip(square).size(), 1u);
  Clipper<T> above;  // z ≥ 1
  above.add(Plane<T>{V{0, 0, 1}, -1});
  EXPECT_TRUE(above.clip(square).empty());
}

TYPED_TEST(ClipperTest, ClipCutsByEachPlaneInTurn) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  Clipper<T> box;  // 1 ≤ x ≤ 3 and y ≥ 1
  box.add(Plane<T>{V{1, 0, 0}, -1});
  box.add(Plane<T>{V{-1, 0, 0}, 3});
  box.add(Plane<T>{V{0, 1, 0}, -1});
  auto pieces = box.clip(TestFixture::square(4));
  ASSERT_EQ(pieces.size(), 1u);
  // The starting values lie outside the square's range of 0 to 4, so the first corner replaces
  // them. Only the extents are compared, which leaves the corner order after three cuts open.
  T min_x = 10, max_x = -10, min_y = 10;
  for (const P& p : pieces[0].points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
  }
  EXPECT_NEAR(min_x, 1, 1e-5);
  EXPECT_NEAR(max_x, 3, 1e-5);
  EXPECT_NEAR(min_y, 1, 1e-5);
}

TYPED_TEST(ClipperTest, ClipTransformedMapsThePiecesAndRestoresThePlaneList) {
  using T = TypeParam;
  using P = typename TestFixture::P;
  using V = typename TestFixture::V;
  using R = typename TestFixture::R;
  Clipper<T> clipper;
  clipper.add(Plane<T>{V{0, 1, 0}, 0});  // y ≥ 0, added by the caller, stays
  const auto m = TestFixture::M::translation(10, 0, 0);
  // The bounds' other three edges cut nothing: x + 10 ≥ 0, y ≥ 0 and y ≤ 100 hold for the whole
  // square.
  auto mapped = clipper.clip_transformed(TestFixture::square(2), m, R{{0, 0}, {11, 100}});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(clipper.clips().size(), 1u);
  // Only x + 10 ≤ 11 of the square survives (the first piece of the split), moved by 10.
  ASSERT_EQ(mapped->size(), 1u);
  EXPECT_TRUE(has_points((*mapped)[0], {P{11, 2, 0}, P{10, 2, 0}, P{10, 0, 0}, P{11, 0, 0}}));
  EXPECT_TRUE(plane_near((*mapped)[0].plane, Plane<T>{V{0, 0, 1}, 0}));

  // w is 0 for every point, so the call fails. The plane count checked afterwards shows that this
  // path too leaves only the caller's plane.
  typename TestFixture::M degenerate;
  degenerate.m44 = 0;
  EXPECT_FALSE(clipper.clip_transformed(TestFixture::square(2), degenerate, std::nullopt));
  EXPECT_EQ(clipper.clips().size(), 1u);
}

TEST(ClipperLog, ClipLogsThePolygon) {
  vexil::log::CaptureSink sink;
  Clipper<double> clipper;
  const auto poly = Polygon<double>::from_rect(geom::Rect<double>{{0, 0}, {1, 1}}, 2);
  clipper.clip(poly);
  // The whole list is compared, so a second message under this target would fail the test. The
  // polygon's text comes from `debug_string` itself, so only the tab and the prefix are pinned
  // here.
  EXPECT_EQ(sink.messages("sunder::clip"),
            std::vector<std::string>{"\tClipping " + vexil::debug_string(poly)});
}

}  // namespace
}  // namespace sunder
