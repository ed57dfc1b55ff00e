// Border segments as the render-task cache keys them: each corner and edge of a normal border is
// drawn once at its own small size and then stretched or repeated over the border.
#pragma once

#include <cstdint>

#include "base/hash.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/units.h"

namespace vexil {

// The shaders' `SEGMENT_` values.
enum class BorderSegmentKind : uint32_t {
  SEGMENT_TOP_LEFT = 0,
  SEGMENT_TOP_RIGHT = 1,
  SEGMENT_BOTTOM_RIGHT = 2,
  SEGMENT_BOTTOM_LEFT = 3,
  SEGMENT_LEFT = 4,
  SEGMENT_TOP = 5,
  SEGMENT_RIGHT = 6,
  SEGMENT_BOTTOM = 7,
};

struct BorderSideKey {
  api::ColorU color;
  api::BorderStyle style = api::BorderStyle::None;

  constexpr bool operator==(const BorderSideKey&) const = default;
  VX_HASH_FIELDS(color, style)
};

// One segment's drawing, all lengths in Px60. Corners: the two widths meeting there, the corner
// radius, the two sides and the adjacent corners' outer points (relative to the segment's
// origin) and radii; edges: the segment's size, the edge's side twice, zero radius and corners.
struct BorderSegmentKey {
  api::LayoutSizeAu size;
  api::LayoutSizeAu radius;
  BorderSideKey side0;
  BorderSideKey side1;
  BorderSegmentKind segment = BorderSegmentKind::SEGMENT_TOP_LEFT;
  bool do_aa = true;
  api::LayoutPointAu h_adjacent_corner_outer;
  api::LayoutSizeAu h_adjacent_corner_radius;
  api::LayoutPointAu v_adjacent_corner_outer;
  api::LayoutSizeAu v_adjacent_corner_radius;

  constexpr bool operator==(const BorderSegmentKey&) const = default;
  VX_HASH_FIELDS(size, radius, side0, side1, segment, do_aa, h_adjacent_corner_outer,
                 h_adjacent_corner_radius, v_adjacent_corner_outer, v_adjacent_corner_radius)
};

}  // namespace vexil
