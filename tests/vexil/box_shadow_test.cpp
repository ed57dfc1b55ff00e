/*
 * Checks how box_shadow_cache_key turns a clip source and a scale into a mask size and a cache key
 * in whole device pixels. The first tests trace chosen values from source(), and the last compares
 * one radius field with std::round followed by saturation over a wide set of floats.
 */
#include "vexil/src/box_shadow.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/numeric.h"

namespace vexil {
namespace {

BoxShadowClipSource source() {
  BoxShadowClipSource s;
  s.blur_radius = 5;
  s.clip_mode = api::BoxShadowClipMode::Inset;
  s.shadow_rect_alloc_size = {40.4f, 10.5f};
  s.original_alloc_size = {80.8f, 21};
  s.shadow_radius.top_left = {2.5f, 1.25f};
  s.shadow_radius.top_right = {1, 2};
  s.shadow_radius.bottom_right = {-1.25f, 0};
  s.shadow_radius.bottom_left = {0.2f, 3};
  return s;
}

TEST(BoxShadowCacheKeyTest, SizesScaleToDevicePixelsRoundingHalvesAwayFromZero) {
  const auto [size, key] = box_shadow_cache_key(source(), 2);
  EXPECT_EQ(size, (geom::DeviceIntSize{81, 21}));
  EXPECT_EQ(key.blur_radius_dp, 5);  // half the blur radius
  EXPECT_EQ(key.clip_mode, api::BoxShadowClipMode::Inset);
  EXPECT_EQ(key.original_alloc_size, (geom::DeviceIntSize{162, 42}));
  // The height of 1.25 × 2 = 2.5 rounds to 3, and the bottom-right width of -2.5 rounds to -3, so
  // the sign does not change the direction relative to zero.
  EXPECT_EQ(key.br_top_left, (geom::DeviceIntSize{5, 3}));
  EXPECT_EQ(key.br_top_right, (geom::DeviceIntSize{2, 4}));
  EXPECT_EQ(key.br_bottom_right, (geom::DeviceIntSize{-3, 0}));
  EXPECT_EQ(key.br_bottom_left, (geom::DeviceIntSize{0, 6}));

  EXPECT_EQ(box_shadow_cache_key(source(), 1).second.blur_radius_dp, 3);  // 2.5 rounds up
}

TEST(BoxShadowCacheKeyTest, TheMaskIsAtLeastOnePixelAndHugeSizesStopAtTheIntegerRange) {
  // 40.4 × 0.01 is about 0.4 and rounds to 0, so the mask size is raised to 1.
  EXPECT_EQ(box_shadow_cache_key(source(), 0.01f).first, (geom::DeviceIntSize{1, 1}));
  BoxShadowClipSource huge = source();
  huge.original_alloc_size = {1e12f, -1e12f};
  const BoxShadowCacheKey key = box_shadow_cache_key(huge, 4).second;
  EXPECT_EQ(key.original_alloc_size.width, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(key.original_alloc_size.height, std::numeric_limits<int32_t>::min());
}

// The key's rounding to device pixels against the library's round-then-saturate: halves either
// side of zero, the floats next to them, the 2^23 boundary where fractions end, the integer
// range, infinities and NaN, and a spread of bit patterns.
TEST(BoxShadowCacheKeyTest, DevicePixelRoundingIsTheLibrarysForEveryValue) {
  std::vector<float> inputs;
  for (float half : {0.5f, 1.5f, 2.5f, 100.5f, 8388607.5f}) {
    for (float v : {half, -half}) {
      // Stepping towards 2 * v moves away from zero for either sign, so both neighbours of each
      // half are tested.
      inputs.insert(inputs.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, 2 * v)});
    }
  }
  for (float v :
       {0.0f, -0.0f, 8388608.0f, -8388608.0f, 2147483520.0f, 2147483648.0f, -2147483648.0f,
        -2147483904.0f, 3e38f, std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    inputs.insert(inputs.end(), {v, std::nextafter(v, 0.0f)});
  }
  // The 64-bit counter can pass the last 32-bit pattern, which lets the loop end. A step of 65537
  // moves the high and low halves together, giving 65536 patterns that cover every sign and
  // exponent.
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 65536 + 1) {
    inputs.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  }
  BoxShadowClipSource s = source();
  for (const float v : inputs) {
    // At scale 1 the value reaches the rounding unchanged.
    s.shadow_radius.top_left.width = v;
    ASSERT_EQ(box_shadow_cache_key(s, 1).second.br_top_left.width,
              saturating_float_to_int<int32_t>(std::round(v)))
        << v;
  }
}

}  // namespace
}  // namespace vexil
