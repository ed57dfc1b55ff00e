#include "vexil/src/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexil {
namespace {

using geom::LayoutPixel;
using geom::WorldPixel;
using Rect = geom::Rectangle<LayoutPixel>;
using WorldRect = geom::Rectangle<WorldPixel>;
using M = geom::SpaceTransform<LayoutPixel, WorldPixel>;

::testing::AssertionResult rect_near(const std::optional<WorldRect>& r, const WorldRect& expected,
                                     float eps) {
  if (!r) return ::testing::AssertionFailure() << "no rectangle";
  const float got[4] = {r->min_x(), r->min_y(), r->max_x(), r->max_y()};
  const float want[4] = {expected.min_x(), expected.min_y(), expected.max_x(), expected.max_y()};
  for (int i = 0; i < 4; ++i) {
    if (!(std::abs(got[i] - want[i]) <= eps))
      return ::testing::AssertionFailure()
             << debug_string(*r) << " is not near " << debug_string(expected);
  }
  return ::testing::AssertionSuccess();
}

TEST(ProjectRect, CornersInFrontAreDividedWithoutClipping) {
  const Rect rect{{0, 0}, {100, 100}};
  const WorldRect tiny_bounds{{0, 0}, {1, 1}};
  EXPECT_EQ(util::project_rect(M{}, rect, tiny_bounds), (WorldRect{{0, 0}, {100, 100}}));

  // w = 1 + x/100 stays positive: the corners (100, 0) and (100, 100) are halved, far outside
  // the bounds, and nothing is clipped.
  M perspective;
  perspective.m14 = 0.01f;
  EXPECT_TRUE(rect_near(util::project_rect(perspective, rect, tiny_bounds),
                        WorldRect{{0, 0}, {50, 100}}, 1e-4f));
}

TEST(ProjectRect, NothingInFrontOfTheViewerGivesNone) {
  const Rect rect{{0, 0}, {100, 100}};
  const WorldRect bounds{{0, 0}, {1000, 1000}};
  M behind;  // w = x/1000 − 1 < 0 on the whole rectangle
  behind.m14 = 0.001f;
  behind.m44 = -1;
  M no_w_plane;  // w = −1 everywhere: the w > 0 plane excludes everything
  no_w_plane.m44 = -1;
  M zero_w;
  zero_w.m44 = 0;
  M nan_w;
  nan_w.m44 = std::numeric_limits<float>::quiet_NaN();
  for (const M& m : {behind, no_w_plane, zero_w, nan_w}) {
    EXPECT_FALSE(util::project_rect(m, rect, bounds)) << debug_string(m);
  }
}

TEST(ProjectRect, HalfBehindIsClippedToTheBoundsAndStaysFinite) {
  // w = 1 − x/100: the right half of the rectangle lies at or behind the viewer.
  M m;
  m.m14 = -0.01f;
  const WorldRect bounds{{0, 0}, {1000, 1000}};
  auto r = util::project_rect(m, Rect{{0, 0}, {200, 100}}, bounds);
  ASSERT_TRUE(r);
  for (float v : {r->min_x(), r->min_y(), r->max_x(), r->max_y()}) EXPECT_TRUE(std::isfinite(v));
  // What is in front projects far out to the right and bottom; the bounds planes stop it.
  EXPECT_TRUE(rect_near(r, bounds, 0.5f));

  // Narrower bounds limit the result the same way.
  const WorldRect narrow{{0, 0}, {300, 200}};
  EXPECT_TRUE(rect_near(util::project_rect(m, Rect{{0, 0}, {200, 100}}, narrow), narrow, 0.1f));
}

TEST(InverseRectFootprint, SolvesEachCornerOnThePlaneZ0) {
  using Back = geom::SpaceTransform<LayoutPixel, WorldPixel>;
  const WorldRect target{{10, 20}, {20, 40}};
  EXPECT_EQ(MatrixHelpers::inverse_rect_footprint(Back{}, target), (Rect{{10, 20}, {20, 40}}));

  const Back scaled = Back::scale(2, 4, 1).then(
      geom::SpaceTransform<WorldPixel, WorldPixel>::translation(10, 20, 0));
  EXPECT_EQ(MatrixHelpers::inverse_rect_footprint(scaled, target), (Rect{{0, 0}, {10, 10}}));

  // x' = x/(1 + x/100), y' = y/(1 + x/100): the far corners come from twice as far.
  Back perspective;
  perspective.m14 = 0.01f;
  auto r = MatrixHelpers::inverse_rect_footprint(perspective, WorldRect{{0, 0}, {50, 50}});
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->max_x(), 100, 1e-3);
  EXPECT_NEAR(r->max_y(), 100, 1e-3);
  EXPECT_EQ(r->min(), (geom::Point<LayoutPixel>{0, 0}));
}

TEST(InverseRectFootprint, ASingularCornerGivesNone) {
  using Back = geom::SpaceTransform<LayoutPixel, WorldPixel>;
  Back flat;  // the upper-left 2×2 block is zero and m14 = m24 = 0
  flat.m11 = 0;
  flat.m22 = 0;
  EXPECT_FALSE(MatrixHelpers::inverse_rect_footprint(flat, WorldRect{{0, 0}, {10, 10}}));
}

}  // namespace
}  // namespace vexil
