#include "vexil/src/gamma_lut.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vexil {
namespace {

using api::ColorU;

const GammaLut& default_lut() {
  static const GammaLut lut = GammaLut::new_(0.0f, 0.0f, 0.0f);
  return lut;
}

TEST(GammaLutTest, LevelLuminanceWidensThreeBits) {
  const std::array<uint8_t, 8> expected{0, 36, 73, 109, 146, 182, 219, 255};
  for (uint8_t level = 0; level < 8; ++level) {
    EXPECT_EQ(GammaLut::level_luminance(level), expected[level]) << int{level};
  }
}

TEST(GammaLutTest, SquareTableIsRoundedSquare) {
  const auto& square = default_lut().square_table();
  EXPECT_EQ(square[0], 0);
  EXPECT_EQ(square[128], 64);
  EXPECT_EQ(square[255], 255);
  // i² / 255 never lands on a half, so the integer rounding is exact.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(square[i], (2 * i * i + 255) / 510) << i;
}

TEST(GammaLutTest, DefaultTablesKnownEntries) {
  struct Case {
    uint8_t level, input, output;
  };
  const Case cases[] = {
      {7, 128, 188},
      {0, 128, 68},
      {7, 64, 137},
      {0, 64, 31},
  };
  const auto& tables = default_lut().tables();
  for (const Case& c : cases) {
    EXPECT_EQ(tables[c.level][c.input], c.output)
        << "table " << int{c.level} << " at " << int{c.input};
  }
  for (uint8_t level = 0; level < 8; ++level) {
    EXPECT_EQ(tables[level][0], 0) << int{level};
    EXPECT_EQ(tables[level][255], 255) << int{level};
  }
}

// Light text gains coverage and dark text loses it, and no table ever goes backwards.
TEST(GammaLutTest, DefaultTablesAreMonotoneAndLeanByLuminance) {
  const auto& tables = default_lut().tables();
  for (int level = 0; level < 8; ++level) {
    for (int i = 1; i < 256; ++i) {
      EXPECT_GE(tables[level][i], tables[level][i - 1]) << level << " at " << i;
    }
  }
  for (int i = 0; i < 256; ++i) {
    EXPECT_GE(tables[7][i], i) << i;
    EXPECT_LE(tables[0][i], i) << i;
    EXPECT_GE(tables[4][i], tables[3][i]) << i;
  }
}

TEST(GammaLutTest, LuminanceTableSelectsByTopThreeBits) {
  const auto& lut = default_lut();
  EXPECT_EQ(&lut.luminance_table(0x00), &lut.tables()[0]);
  EXPECT_EQ(&lut.luminance_table(0x1F), &lut.tables()[0]);
  EXPECT_EQ(&lut.luminance_table(0x20), &lut.tables()[1]);
  EXPECT_EQ(&lut.luminance_table(0xE0), &lut.tables()[7]);
}

TEST(GammaLutTest, LinearGammasWithoutContrastAreIdentity) {
  const GammaLut lut = GammaLut::new_(0.0f, 1.0f, 1.0f);
  for (int level = 0; level < 8; ++level) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(lut.tables()[level][i], i) << level << " at " << i;
  }
}

// With gamma 2 on both sides, white text (table 7) maps x to √x and black text (table 0) maps
// x to 1 − √(1 − x), both scaled to bytes.
TEST(GammaLutTest, PowerLawGammaFollowsClosedForm) {
  const GammaLut lut = GammaLut::new_(0.0f, 2.0f, 2.0f);
  for (int i = 0; i < 256; ++i) {
    const double x = i / 255.0;
    EXPECT_NEAR(lut.tables()[7][i], std::floor(255.0 * std::sqrt(x) + 0.5), 1.0) << i;
    EXPECT_NEAR(lut.tables()[0][i], std::floor(255.0 * (1.0 - std::sqrt(1.0 - x)) + 0.5), 1.0) << i;
  }
  EXPECT_EQ(lut.tables()[7][64], 128);
  EXPECT_EQ(lut.tables()[0][64], 34);
}

// The contrast boost scales with the background's linear luminance: none on white text (black
// background), the full amount on black text.
TEST(GammaLutTest, ContrastBoostsCoverageAgainstLightBackground) {
  const GammaLut lut = GammaLut::new_(0.5f, 1.0f, 1.0f);
  for (int i = 0; i < 256; ++i) {
    const double x = i / 255.0;
    const double boosted = x + (1.0 - x) * 0.5 * x;
    EXPECT_NEAR(lut.tables()[0][i], std::floor(255.0 * boosted + 0.5), 1.0) << i;
    EXPECT_EQ(lut.tables()[7][i], i) << i;
  }
  EXPECT_EQ(lut.tables()[0][128], 160);
}

// Out-of-range settings (contrast above 1, a negative gamma) saturate the entries instead of
// producing unconvertible values.
TEST(GammaLutTest, OutOfRangeSettingsSaturate) {
  const GammaLut strong = GammaLut::new_(10.0f, 1.0f, 1.0f);
  EXPECT_EQ(strong.tables()[0][0], 0);
  EXPECT_EQ(strong.tables()[0][128], 255);
  EXPECT_EQ(strong.tables()[0][255], 255);

  // Gamma −1 takes black text to infinite linear luminance; the first entry is 0 · ∞ (NaN).
  const GammaLut negative = GammaLut::new_(0.0f, -1.0f, -1.0f);
  EXPECT_EQ(negative.tables()[0][0], 0);
}

TEST(GammaLutTest, PreblendLooksUpEachChannelByItsColourChannel) {
  const auto& lut = default_lut();
  const auto& t = lut.tables();
  struct Case {
    std::array<uint8_t, 4> bgra;
    ColorU color;
    std::array<uint8_t, 4> expected;
  };
  const Case cases[] = {
      // Green text: B and R from table 0, G from table 7, A the largest.
      {{10, 200, 30, 0}, ColorU::new_(0, 255, 0, 255), {4, 229, 14, 229}},
      // Red text: R from table 7, the rest from table 0.
      {{10, 200, 30, 77},
       ColorU::new_(255, 0, 0, 255),
       {t[0][10], t[0][200], t[7][30], std::max(t[0][200], t[7][30])}},
      // Mid-grey blue-ish text picks a different table per channel.
      {{128, 128, 128, 0},
       ColorU::new_(0x40, 0x80, 0xC0, 255),
       {t[6][128], t[4][128], t[2][128], t[6][128]}},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 4> px = c.bgra;
    lut.preblend(px, c.color);
    EXPECT_EQ(px, c.expected) << int{c.color.r} << "," << int{c.color.g} << "," << int{c.color.b};
  }
}

TEST(GammaLutTest, PreblendCoversEveryPixelAndLeavesAPartialTail) {
  const auto& lut = default_lut();
  const ColorU white = ColorU::new_(255, 255, 255, 255);
  std::vector<uint8_t> bytes{0, 0, 0, 9, 255, 255, 255, 9, 128, 64, 32, 9, 128, 128};
  lut.preblend(bytes, white);
  const auto& t7 = lut.tables()[7];
  const std::vector<uint8_t> expected{0,   0,       0,      0,      255,     255, 255,
                                      255, t7[128], t7[64], t7[32], t7[128], 128, 128};
  EXPECT_EQ(bytes, expected);

  std::vector<uint8_t> empty;
  lut.preblend(empty, white);
  EXPECT_TRUE(empty.empty());
}

TEST(GammaLutTest, DebugLoggingRecordsEveryEntry) {
  {
    log::CaptureSink sink(log::Level::Debug);
    GammaLut::new_(0.0f, 0.0f, 0.0f);
    const std::vector<std::string> messages = sink.messages("vexil::gamma_lut");
    EXPECT_EQ(messages.size(), 8u * 256u);
    EXPECT_TRUE(sink.contains("vexil::gamma_lut", "Setting 128 to 188"));
    EXPECT_TRUE(sink.contains("vexil::gamma_lut", "Setting 0 to 0"));
  }
  log::CaptureSink quiet(log::Level::Info);
  GammaLut::new_(0.0f, 0.0f, 0.0f);
  EXPECT_TRUE(quiet.messages("vexil::gamma_lut").empty());
}

}  // namespace
}  // namespace vexil
