// Interning keys of linear and radial gradients ("Interned linear gradients", "Interned radial
// gradients"), and the render-task cache key of a gradient drawn once and stretched. The key
// conventions are those of prim_store/prim_key.h.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "base/hash.h"
#include "vexil/src/intern.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/units.h"

namespace vexil {

struct GradientStopKey {
  float offset = 0;
  api::ColorU color;

  bool operator==(const GradientStopKey& o) const {
    return same_bits(offset, o.offset) && color == o.color;
  }
  VX_HASH_FIELDS(offset, color)
};

// Stop keys in display-list order, colours reduced to 8 bits.
std::vector<GradientStopKey> gradient_stop_keys(std::span<const api::GradientStop> stops);

struct LinearGradientKey {
  PrimKeyCommonData common;
  api::ExtendMode extend_mode = api::ExtendMode::Clamp;
  api::LayoutPoint start_point;
  api::LayoutPoint end_point;
  api::LayoutSize stretch_size;
  api::LayoutSize tile_spacing;
  std::vector<GradientStopKey> stops;
  bool reverse_stops = false;  // the points were swapped to normalise the direction
  std::optional<NinePatchDescriptor> nine_patch;  // bordered gradients only

  bool operator==(const LinearGradientKey& o) const {
    return common == o.common && extend_mode == o.extend_mode &&
           same_bits(start_point, o.start_point) && same_bits(end_point, o.end_point) &&
           same_bits(stretch_size, o.stretch_size) && same_bits(tile_spacing, o.tile_spacing) &&
           stops == o.stops && reverse_stops == o.reverse_stops && nine_patch == o.nine_patch;
  }
  VX_HASH_FIELDS(common, extend_mode, start_point, end_point, stretch_size, tile_spacing, stops,
                 reverse_stops, nine_patch)
};

struct RadialGradientParams {
  float start_radius = 0;
  float end_radius = 0;
  float ratio_xy = 1;

  bool operator==(const RadialGradientParams& o) const {
    return same_bits(start_radius, o.start_radius) && same_bits(end_radius, o.end_radius) &&
           same_bits(ratio_xy, o.ratio_xy);
  }
  VX_HASH_FIELDS(start_radius, end_radius, ratio_xy)
};

struct RadialGradientKey {
  PrimKeyCommonData common;
  api::ExtendMode extend_mode = api::ExtendMode::Clamp;
  api::LayoutPoint center;
  RadialGradientParams params;
  api::LayoutSize stretch_size;
  std::vector<GradientStopKey> stops;
  api::LayoutSize tile_spacing;
  std::optional<NinePatchDescriptor> nine_patch;

  bool operator==(const RadialGradientKey& o) const {
    return common == o.common && extend_mode == o.extend_mode && same_bits(center, o.center) &&
           params == o.params && same_bits(stretch_size, o.stretch_size) && stops == o.stops &&
           same_bits(tile_spacing, o.tile_spacing) && nine_patch == o.nine_patch;
  }
  VX_HASH_FIELDS(common, extend_mode, center, params, stretch_size, stops, tile_spacing, nine_patch)
};

// The render-task cache key of an axis-aligned gradient of at most four stops.
struct GradientCacheKey {
  api::LineOrientation orientation = api::LineOrientation::Vertical;
  // The gradient offsets at the primitive's two ends along the axis.
  float start_stop_point = 0;
  float end_stop_point = 0;
  std::array<GradientStopKey, 4> stops{};

  bool operator==(const GradientCacheKey& o) const {
    return orientation == o.orientation && same_bits(start_stop_point, o.start_stop_point) &&
           same_bits(end_stop_point, o.end_stop_point) && stops == o.stops;
  }
  void hash(Hasher& h) const {
    vx_hash_all(h, orientation, start_stop_point, end_stop_point);
    vx_hash(h, std::span<const GradientStopKey>(stops));
  }
};

struct LinearGradientIntern {
  using Key = LinearGradientKey;
  using LocalData = PrimLocalData;
};
struct RadialGradientIntern {
  using Key = RadialGradientKey;
  using LocalData = PrimLocalData;
};
using LinearGradientDataHandle = InternHandle<LinearGradientIntern>;
using RadialGradientDataHandle = InternHandle<RadialGradientIntern>;

}  // namespace vexil
