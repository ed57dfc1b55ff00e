/*
 * Converts a box-shadow source from layout units into the device-pixel size and key under which
 * its blurred mask is cached.
 */
#include "vexil/src/box_shadow.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace vexil {
namespace {

// `v × scale` rounded half away from zero and saturated into an i32.
int32_t to_device_px(float v, float scale) {
  const float r = v * scale;
  // Values that `round_small_f32` declines take the slower path, which rounds and then clamps to
  // the integer range.
  if (auto small = round_small_f32(r)) return *small;
  return saturating_float_to_int<int32_t>(std::round(r));
}

geom::DeviceIntSize to_device_size(const geom::LayoutSize& size, float scale) {
  return {to_device_px(size.width, scale), to_device_px(size.height, scale)};
}

}  // namespace

std::pair<geom::DeviceIntSize, BoxShadowCacheKey> box_shadow_cache_key(
    const BoxShadowClipSource& source, float device_pixel_scale) {
  const float s = device_pixel_scale;
  // An empty shadow still gets a 1 × 1 mask.
  const geom::DeviceIntSize cache_size{
      std::max(1, to_device_px(source.shadow_rect_alloc_size.width, s)),
      std::max(1, to_device_px(source.shadow_rect_alloc_size.height, s))};
  BoxShadowCacheKey key;
  // A blur radius of 10 at scale 1.5 is halved, scaled to 7.5 and stored as 8.
  key.blur_radius_dp = to_device_px(source.blur_radius * 0.5f, s);
  key.clip_mode = source.clip_mode;
  // Keeps shadows apart that were scaled down to the same mask size.
  key.original_alloc_size = to_device_size(source.original_alloc_size, s);
  key.br_top_left = to_device_size(source.shadow_radius.top_left, s);
  key.br_top_right = to_device_size(source.shadow_radius.top_right, s);
  key.br_bottom_right = to_device_size(source.shadow_radius.bottom_right, s);
  key.br_bottom_left = to_device_size(source.shadow_radius.bottom_left, s);
  return {cache_size, key};
}

}  // namespace vexil
