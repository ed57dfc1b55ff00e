/*
 * Checks the conversion between float pixels and integer units of one sixtieth of a pixel. Points,
 * sizes and side offsets go through differing pixel clamps before a shared final clamp, so the
 * tests feed them NaN, infinities and huge values.
 */
#include "vexil_api/src/units.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexil::api {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(Px60Test, PointsClampToAMillionPixels) {
  struct Case {
    float x, y;
    Px60 ax, ay;
  };
  // Pixels are clamped before scaling: 2000000 becomes 1000000, times 60 gives 60000000. NaN ends
  // at the upper bound.
  const Case cases[] = {
      {1.5f, -0.75f, 90, -45},
      {2000000.0f, 0.0f, 60000000, 0},
      {-5e6f, kInf, -60000000, 60000000},
      {kNaN, -kInf, 60000000, -60000000},
      {0.125f, -0.125f, 8, -8},  // halves away from zero: 7.5 → 8, −7.5 → −8
  };
  for (const Case& c : cases) {
    LayoutPointAu au = AuHelpers::to_au(LayoutPoint{c.x, c.y});
    EXPECT_EQ(au.x, c.ax) << c.x;
    EXPECT_EQ(au.y, c.ay) << c.y;
  }
}

TEST(Px60Test, SizesHaveOnlyAnUpperClamp) {
  // The upper bound is 2000000 pixels, twice that of points, so 3000000 gives 120000000. Negative
  // sizes pass: -5 times 60 is -300.
  LayoutSizeAu au = AuHelpers::to_au(LayoutSize{-5.0f, 3000000.0f});
  EXPECT_EQ(au.width, -300);
  EXPECT_EQ(au.height, 120000000);
  au = AuHelpers::to_au(LayoutSize{kNaN, -1e9f});
  EXPECT_EQ(au.width, 120000000);
  EXPECT_EQ(au.height, -1073741823);  // no pixel floor; the final clamp holds it
}

TEST(Px60Test, SideOffsetsMeetOnlyTheFinalClamp) {
  // 20000000 times 60 is 1200000000, above the final limit of 1073741823, which is 2^30 - 1.
  LayoutSideOffsetsAu au = AuHelpers::to_au(LayoutSideOffsets{20000000.0f, kNaN, -kInf, 2.5f});
  EXPECT_EQ(au.top, 1073741823);
  EXPECT_EQ(au.right, 1073741823);
  EXPECT_EQ(au.bottom, -1073741823);
  EXPECT_EQ(au.left, 150);
}

TEST(Px60Test, FromAuDividesBySixty) {
  EXPECT_EQ(AuHelpers::from_au(LayoutPointAu{90, -45}), (LayoutPoint{1.5f, -0.75f}));
  EXPECT_EQ(AuHelpers::from_au(LayoutSizeAu{30, 0}), (LayoutSize{0.5f, 0.0f}));
  LayoutSideOffsets o = AuHelpers::from_au(LayoutSideOffsetsAu{60, 120, -60, 0});
  EXPECT_EQ(o.top, 1.0f);
  EXPECT_EQ(o.right, 2.0f);
  EXPECT_EQ(o.bottom, -1.0f);
}

}  // namespace
}  // namespace vexil::api
