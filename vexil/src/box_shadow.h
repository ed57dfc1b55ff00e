// The frame form of a box-shadow clip: the source record a clip node keeps for a blurred box
// shadow, and the render-task cache key of the shadow's blurred mask. The clip store computes the
// source; a clip mask asks the render-task cache for the mask under the key.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/render_task_id.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

// All sizes in device pixels.
struct BoxShadowCacheKey {
  int32_t blur_radius_dp = 0;
  api::BoxShadowClipMode clip_mode = api::BoxShadowClipMode::Outset;
  geom::DeviceIntSize original_alloc_size;
  geom::DeviceIntSize br_top_left;
  geom::DeviceIntSize br_top_right;
  geom::DeviceIntSize br_bottom_right;
  geom::DeviceIntSize br_bottom_left;

  bool operator==(const BoxShadowCacheKey&) const = default;
  VX_HASH_FIELDS(blur_radius_dp, clip_mode, original_alloc_size, br_top_left, br_top_right,
                 br_bottom_right, br_bottom_left)
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "BoxShadowCacheKey")
        .field("blur_radius_dp", blur_radius_dp)
        .field("clip_mode", clip_mode)
        .field("original_alloc_size", original_alloc_size)
        .field("br_top_left", br_top_left)
        .field("br_top_right", br_top_right)
        .field("br_bottom_right", br_bottom_right)
        .field("br_bottom_left", br_bottom_left)
        .finish();
  }
};

// How the middle of a box-shadow mask is drawn along one axis.
enum class StretchMode : uint32_t { Stretch = 0, Simple = 1 };

struct BoxShadowClipSource {
  // Of the shadow rect, corner overlap removed.
  api::BorderRadius shadow_radius;
  float blur_radius = 0;  // layout pixels
  api::BoxShadowClipMode clip_mode = api::BoxShadowClipMode::Outset;
  StretchMode stretch_mode_x = StretchMode::Stretch;
  StretchMode stretch_mode_y = StretchMode::Stretch;
  // The mask's size and key; none until the clip is first kept for a primitive.
  std::optional<std::pair<geom::DeviceIntSize, BoxShadowCacheKey>> cache_key;
  // The render-task cache entry of the blurred mask.
  std::optional<RenderTaskCacheEntryHandle> cache_handle;
  // The size and key `cache_handle` was requested for.
  std::optional<std::pair<geom::DeviceIntSize, BoxShadowCacheKey>> cache_handle_key;
  // The mask request stamp of the frame build that last requested `cache_handle`; 0 for none.
  uint64_t cache_request_stamp = 0;
  // The rounded-rect data of the minimal shadow rect.
  GpuCacheHandle clip_data_handle;
  geom::LayoutSize shadow_rect_alloc_size;
  // Before any down-scaling of a large shadow.
  geom::LayoutSize original_alloc_size;
  // The smallest rect whose blurred nine-patch reproduces the shadow.
  geom::LayoutRect minimal_shadow_rect;
  // The primitive's shadow rect in the clip's space.
  geom::LayoutRect prim_shadow_rect;
};

// The size (at least 1 × 1) and the key of a box-shadow clip's blurred mask at
// `device_pixel_scale`: the source's sizes scaled and rounded half away from zero to device
// pixels, the blur radius at half its size. Values beyond the i32 range are clamped to it.
std::pair<geom::DeviceIntSize, BoxShadowCacheKey> box_shadow_cache_key(
    const BoxShadowClipSource& source, float device_pixel_scale);

}  // namespace vexil
