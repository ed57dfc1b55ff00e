#include "vexil/src/clip.h"

#include "vexil/src/ellipse.h"

namespace vexil {

bool rounded_rectangle_contains_point(const geom::LayoutPoint& point, const geom::LayoutRect& rect,
                                      const api::BorderRadius& radii) {
  if (!rect.contains(point)) return false;

  // A corner rejects a point that lies beyond its ellipse's centre on both axes and outside the
  // ellipse.
  const auto outside_corner = [&point](geom::LayoutPoint centre, const geom::LayoutSize& radius) {
    return !Ellipse{radius}.contains({point.x - centre.x, point.y - centre.y});
  };
  const float x = rect.origin.x;
  const float y = rect.origin.y;
  const float w = rect.size.width;
  const float h = rect.size.height;

  const geom::LayoutPoint top_left{x + radii.top_left.width, y + radii.top_left.height};
  if (point.x < top_left.x && point.y < top_left.y && outside_corner(top_left, radii.top_left)) {
    return false;
  }
  const geom::LayoutPoint bottom_right{x + w - radii.bottom_right.width,
                                       y + h - radii.bottom_right.height};
  if (point.x > bottom_right.x && point.y > bottom_right.y &&
      outside_corner(bottom_right, radii.bottom_right)) {
    return false;
  }
  const geom::LayoutPoint top_right{x + w - radii.top_right.width, y + radii.top_right.height};
  if (point.x > top_right.x && point.y < top_right.y &&
      outside_corner(top_right, radii.top_right)) {
    return false;
  }
  const geom::LayoutPoint bottom_left{x + radii.bottom_left.width,
                                      y + h - radii.bottom_left.height};
  if (point.x < bottom_left.x && point.y > bottom_left.y &&
      outside_corner(bottom_left, radii.bottom_left)) {
    return false;
  }
  return true;
}

}  // namespace vexil
