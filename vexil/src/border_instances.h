// The instances of a border segment's cached drawing: one quad per corner or edge, or one per dot
// or dash of a dotted or dashed corner, each drawn by the border-segment shaders into the
// render-task cache at the segment's own device size.
#pragma once

#include <vector>

#include "geom/units.h"
#include "vexil/src/border.h"
#include "vexil/src/gpu_types.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

// Clip kinds of a border instance, bits 24–27 of its flags.
enum class BorderClipKind : int32_t {
  CLIP_NONE = 0,
  CLIP_DASH_CORNER = 1,
  CLIP_DASH_EDGE = 2,
  CLIP_DOT = 3,
};

// Dots and dashes per corner, at most.
inline constexpr int64_t kMaxDashesOrDots = 2048;

// The instances that draw the segment `key` names at `cache_size` device pixels, for `border` at
// `scale` device pixels per layout pixel. Task origins are left at 0 for the target to set.
std::vector<BorderInstance> build_border_instances(const BorderSegmentKey& key,
                                                   geom::DeviceIntSize cache_size,
                                                   const api::NormalBorder& border, float scale);

// The length of a quarter of the ellipse of radii (a, b), by Simpson's rule over 20 intervals.
float ellipse_quarter_arc_length(float a, float b);
// The angle in [0, π/2] at which the arc of the ellipse from angle 0 is `arc_length` long, within
// 0.01, by bisection.
float ellipse_angle_for_arc_length(float a, float b, float arc_length);

}  // namespace vexil
