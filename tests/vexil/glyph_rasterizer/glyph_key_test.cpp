/*
 * Packs a glyph index and a subpixel position into one 32-bit key and compares the result with
 * hand-worked values. The low 28 bits hold the index, bits 28–29 the horizontal quarter step and
 * bits 30–31 the vertical one. The first test runs a table of positions and directions, the second
 * the limit at which an index no longer fits its bits.
 */
#include "vexil/src/glyph_rasterizer/glyph_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"

namespace vexil {
namespace {

TEST(GlyphKey, PositionsBecomeQuarterPixelSteps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each key can be read by hand: 0.7 is 5.6 eighths, cut to 5, so three quarters, and step 3 at
  // bit 28 gives 0x3000'0000 on top of index 0x41.
  struct Case {
    uint32_t index;
    float x, y;
    SubpixelDirection direction;
    uint32_t key;
  } cases[] = {
      // Eighths 1–2 give a quarter, 3–4 a half, 5–6 three quarters, 0 and 7 nothing.
      {65, 0.2f, 0.0f, SubpixelDirection::Horizontal, 0x1000'0041},
      {65, 0.9f, 0.0f, SubpixelDirection::Horizontal, 0x41},
      {65, 10.45f, 0.0f, SubpixelDirection::Horizontal, 0x2000'0041},
      {65, 0.7f, 0.0f, SubpixelDirection::Horizontal, 0x3000'0041},
      {65, 0.124f, 0.0f, SubpixelDirection::Horizontal, 0x41},
      // Negative positions keep their fraction above the floor: −0.75 is 0.25 past −1.
      {65, -0.75f, 0.0f, SubpixelDirection::Horizontal, 0x1000'0041},
      // The direction decides which axes count.
      {65, 0.5f, 0.3f, SubpixelDirection::Mixed, 0x6000'0041},
      {65, 0.5f, 0.3f, SubpixelDirection::Horizontal, 0x2000'0041},
      {65, 0.5f, 0.3f, SubpixelDirection::Vertical, 0x4000'0041},
      {65, 0.5f, 0.3f, SubpixelDirection::None, 0x41},
      {65, 0.5f, 0.8f, SubpixelDirection::Mixed, 0xE000'0041},
      // A position that is not a number keeps no offset.
      {7, nan, 0.5f, SubpixelDirection::Mixed, 0x8000'0007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    const GlyphKey key = GlyphKey::new_(c.index, c.x, c.y, c.direction);
    EXPECT_EQ(key.value, c.key);
    EXPECT_EQ(key.index(), c.index);
  }
}

TEST(GlyphKey, AnIndexTooLargeToKeyIsLoggedAndKeyedAsNoGlyph) {
  log::CaptureSink sink(log::Level::Warn);
  EXPECT_EQ(GlyphKey::new_(0x0FFF'FFFE, 0.5f, 0, SubpixelDirection::Horizontal).index(),
            0x0FFF'FFFEu);
  EXPECT_TRUE(sink.records().empty());
  // Bit 28 of this index would land in the horizontal step, so the index is replaced while the
  // half-pixel step of 2 is still kept.
  const GlyphKey key = GlyphKey::new_(0x1000'0041, 0.5f, 0, SubpixelDirection::Horizontal);
  EXPECT_EQ(key.index(), GlyphKey::kUnkeyableIndex);
  EXPECT_EQ(key.subpixel_x(), 2u);
  EXPECT_EQ(sink.messages("vexil::glyph_rasterizer"),
            std::vector<std::string>{
                "Glyph index 268435521 is too large for a glyph key; it draws nothing"});
}

}  // namespace
}  // namespace vexil
