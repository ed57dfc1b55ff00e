/*
 * Checks the conversions between float and byte colours, the packed 32-bit form, and scaling by a
 * factor or by alpha. Byte conversion rounds to the nearest level and clamps what lies outside 0
 * to 1.
 */
#include "vexil_api/src/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexil::api {
namespace {

TEST(ColorTest, FloatToBytesIsNearestLevelWithHalvesUp) {
  // The half channel is the tie: 0.5 * 255 = 127.5 goes up to 128, or 0x80.
  ColorU u = ColorU::from(ColorF::new_(1.0f, 0.5f, 0.0f, 1.0f));
  EXPECT_EQ(u, ColorU::new_(255, 128, 0, 255));
  EXPECT_EQ(u.to_u32(), 0xFF0080FFu);
  EXPECT_EQ(ColorF::from(u), ColorF::new_(1.0f, 128.0f / 255.0f, 0.0f, 1.0f));
  for (int level = 0; level < 256; ++level)
    EXPECT_EQ(color_channel_to_u8(level / 255.0f), level) << level;
}

TEST(ColorTest, OutOfRangeChannelsSaturateInsteadOfWrapping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    uint8_t out;
  };
  // NaN compares false with every bound, so clamping by comparisons alone needs care to end at 0.
  const Case cases[] = {{1.2f, 255}, {-0.1f, 0}, {nan, 0}, {inf, 255}, {-inf, 0}, {1e30f, 255}};
  for (const Case& c : cases) EXPECT_EQ(color_channel_to_u8(c.in), c.out) << c.in;
}

TEST(ColorTest, U32HoldsRedInTheLowestByte) {
  ColorU c = ColorU::from_u32(0x44332211u);
  EXPECT_EQ(c, ColorU::new_(0x11, 0x22, 0x33, 0x44));
  EXPECT_EQ(c.to_u32(), 0x44332211u);
}

TEST(ColorTest, ScalingAndPremultiplying) {
  ColorF c = ColorF::new_(0.5f, 0.25f, 1.0f, 0.5f);
  EXPECT_EQ(c.scale_rgb(2.0f), ColorF::new_(1.0f, 0.5f, 2.0f, 0.5f));
  EXPECT_EQ(c.scale_alpha(0.5f), ColorF::new_(0.5f, 0.25f, 1.0f, 0.25f));
  // Red, green and blue are multiplied by alpha, so green is 0.25 * 0.5 = 0.125; alpha itself
  // stays 0.5.
  EXPECT_EQ(c.premultiplied(), PremultipliedColorF::new_(0.25f, 0.125f, 0.5f, 0.5f));
  EXPECT_EQ(c.premultiplied().to_array(), (std::array<float, 4>{0.25f, 0.125f, 0.5f, 0.5f}));
  EXPECT_EQ(vexil::debug_string(c), "ColorF { r: 0.5, g: 0.25, b: 1.0, a: 0.5 }");
}

}  // namespace
}  // namespace vexil::api
