// Border segments: a normal border is cut into up to four corners and four edges, each drawn once
// into the render-task cache at its own small size (keyed by `BorderSegmentKey`) and then
// stretched or repeated over the border by the brush shaders. Image borders and bordered
// gradients are cut into nine-patch segments instead.
#pragma once

#include <cstdint>
#include <vector>

#include "base/hash.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/prim_store/scratch_buffer.h"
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

// What the cache draws for one brush segment of a normal border: its size in layout pixels and
// its key.
struct BorderSegmentDescriptor {
  api::LayoutSize local_task_size;
  BorderSegmentKey cache_key;

  bool operator==(const BorderSegmentDescriptor&) const = default;
};

// A groove or ridge side narrower than 2 px cannot show its two shades and is drawn solid;
// left, right, top, bottom, each with its own width.
void normalize_border_sides(api::NormalBorder& border, const api::LayoutSideOffsets& widths);

// Cuts a border of `size` into its edges (left, top, right, bottom) and then its corners
// (top-left, top-right, bottom-right, bottom-left), appending one brush segment and one
// descriptor for each segment that draws something.
void create_border_segments(api::LayoutSize size, const api::NormalBorder& border,
                            const api::LayoutSideOffsets& widths,
                            std::vector<BrushSegment>& brush_segments,
                            std::vector<BorderSegmentDescriptor>& border_segments);

// The nine-patch segments of an image border or bordered gradient of `size`: corners, the centre
// when filled, then the top, bottom, left and right edges. A segment whose uv rectangle is empty
// (zero or negative width or height in the source) has nothing to draw and is left out.
std::vector<BrushSegment> create_nine_patch_segments(const NinePatchDescriptor& descriptor,
                                                     api::LayoutSize size);

}  // namespace vexil
