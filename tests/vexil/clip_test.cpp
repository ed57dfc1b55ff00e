#include "vexil/src/clip.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

TEST(ClipTest, RoundedRectanglesHoldTheirInsideUpToEachCornersEllipse) {
  api::BorderRadius radii;
  radii.top_left = {40, 20};
  radii.top_right = {30, 10};
  radii.bottom_left = {0, 20};  // no width: the corner is square
  radii.bottom_right = {10, 10};
  const geom::LayoutRect rect{{100, 100}, {100, 50}};
  // Inside a corner's ellipse when (dx/a)² + (dy/b)² ≤ 1 from its centre.
  const struct {
    geom::LayoutPoint point;
    bool inside;
  } cases[] = {
      {{150, 125}, true},
      {{100, 125}, true},
      {{200, 125}, false},
      {{150, 150}, false},
      {{100, 100}, false},             // the top-left corner point
      {{110, 110}, true},              // (30/40)² + (10/20)² = 0.81
      {{105, 105}, false},             // (35/40)² + (15/20)² = 1.33
      {{139.9995f, 119.9995f}, true},  // next to the ellipse's centre
      {{197, 101}, false},             // (27/30)² + (9/10)² = 1.62
      {{175, 101}, true},              // (5/30)² + (9/10)² = 0.84
      {{199, 149}, false},             // 9·√2 from the circle's centre (190, 140)
      {{196, 146}, true},              // 6·√2
      {{100, 149.5f}, true},           // the square corner
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rounded_rectangle_contains_point(c.point, rect, radii), c.inside)
        << c.point.x << ", " << c.point.y;
  }
}

}  // namespace
}  // namespace vexil
