/*
 * Checks two rounding rules and the conversions from floating point to integers. A checked
 * conversion gives nullopt when the value does not fit, a saturating one clamps to the nearest
 * limit, and the fatal one aborts. The tables concentrate on values next to the limits, where
 * float spacing decides what can be represented.
 */
#include "base/numeric.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexil {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Numeric, RoundingRules) {
  struct Case {
    float v;
    float half_away;
    float floor_half;
  };
  // The rules part at negative halves: -2.5 goes to -3 away from zero, but floor(-2.5 + 0.5) is
  // -2.
  const Case cases[] = {
      {0.5f, 1.0f, 1.0f},
      {-0.5f, -1.0f, 0.0f},
      {1.5f, 2.0f, 2.0f},
      {-1.5f, -2.0f, -1.0f},
      {2.5f, 3.0f, 3.0f},
      {-2.5f, -3.0f, -2.0f},
      {0.49f, 0.0f, 0.0f},
      {-0.51f, -1.0f, -1.0f},
      {7.0f, 7.0f, 7.0f},
      // The largest float below 0.5: adding 0.5 in f32 rounds up to 1.
      {0.49999997f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_half_away_from_zero(c.v), c.half_away) << c.v;
    EXPECT_EQ(floor_plus_half(c.v), c.floor_half) << c.v;
  }
  EXPECT_EQ(round_half_away_from_zero(-2.5), -3.0);
  EXPECT_EQ(floor_plus_half(-2.5), -2.0);
}

TEST(Numeric, FloatToI32Conversions) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    float v;
    std::optional<int32_t> checked;
    int32_t saturating;
  };
  // Floats just below 2^31 lie 128 apart and those above it 256 apart, hence the neighbours
  // 2147483520 and -2147483904. NaN has no nearest limit and saturates to 0.
  const Case cases[] = {
      {0.0f, 0, 0},
      {-0.0f, 0, 0},
      {1.9f, 1, 1},
      {-1.9f, -1, -1},                          // toward zero
      {2147483520.0f, 2147483520, 2147483520},  // the largest float below 2^31
      {2147483648.0f, std::nullopt, kMax},      // 2^31
      {-2147483648.0f, kMin, kMin},             // -2^31 fits
      {-2147483904.0f, std::nullopt, kMin},     // the next float below it
      {1e20f, std::nullopt, kMax},
      {kInf, std::nullopt, kMax},
      {-kInf, std::nullopt, kMin},
      {kNaN, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_f32_to_i32(c.v), c.checked) << c.v;
    EXPECT_EQ(saturating_f32_to_i32(c.v), c.saturating) << c.v;
    // The fatal variant may run only for values that fit; with others it would end the whole test
    // program.
    if (c.checked) {
      EXPECT_EQ(f32_to_i32_or_fatal(c.v), *c.checked);
    }
  }
}

TEST(Numeric, OtherIntegerWidths) {
  // The fraction is dropped before the range matters, so 255.9 fits as 255 and -0.5 as 0, while
  // 256 and -1 do not fit.
  EXPECT_EQ(checked_float_to_int<uint8_t>(255.9f), uint8_t{255});
  EXPECT_EQ(checked_float_to_int<uint8_t>(256.0f), std::nullopt);
  EXPECT_EQ(checked_float_to_int<uint8_t>(-0.5f), uint8_t{0});
  EXPECT_EQ(checked_float_to_int<uint8_t>(-1.0f), std::nullopt);
  EXPECT_EQ(saturating_float_to_int<uint16_t>(-3.0f), 0);
  EXPECT_EQ(saturating_float_to_int<uint16_t>(1e6f), 65535);
  EXPECT_EQ(saturating_float_to_int<int64_t>(1e30), std::numeric_limits<int64_t>::max());
  // The int64_t maximum, 2^63 - 1, has no exact double and rounds up to 2^63, so a range check
  // that compares with <= against the converted maximum would wrongly accept this value.
  EXPECT_EQ(checked_float_to_int<int64_t>(9.2233720368547758e18), std::nullopt);  // 2^63
  // A double holds every uint32_t exactly, so the maximum itself must convert.
  EXPECT_EQ(checked_float_to_int<uint32_t>(4294967295.0), 4294967295u);
}

TEST(NumericDeathTest, FatalConversionNamesTheValue) {
  EXPECT_DEATH(f32_to_i32_or_fatal(kNaN), "float to integer conversion out of range: nan");
  EXPECT_DEATH(f32_to_i32_or_fatal(3e9f), "float to integer conversion out of range: 3000000000");
}

}  // namespace
}  // namespace vexil
