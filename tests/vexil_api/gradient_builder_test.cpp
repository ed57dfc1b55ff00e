// Normalisation of gradient stops, the degenerate replacements and the radial gradient record.
#include "vexil_api/src/gradient_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/log.h"

namespace vexil::api {
namespace {

constexpr ColorF kRed{1, 0, 0, 1};
constexpr ColorF kGreen{0, 1, 0, 1};
constexpr ColorF kBlue{0, 0, 1, 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::string_view kTarget = "vexil_api::gradient_builder";

using Stops = std::vector<GradientStop>;

TEST(GradientBuilder, NormalizeMapsFirstAndLastStopsOntoZeroAndOne) {
  struct Case {
    const char* name;
    Stops stops;
    ExtendMode mode;
    Stops expected;
    std::pair<float, float> result;
  };
  const Case cases[] = {
      {"three stops",
       {{0.25f, kRed}, {0.5f, kGreen}, {0.75f, kBlue}},
       ExtendMode::Clamp,
       {{0, kRed}, {0.5f, kGreen}, {1, kBlue}},
       {0.25f, 0.75f}},
      {"a middle stop outside the ends is mapped outside [0, 1]",
       {{0.5f, kRed}, {2, kGreen}, {0, kGreen}, {1, kBlue}},
       ExtendMode::Repeat,
       {{0, kRed}, {3, kGreen}, {-1, kGreen}, {1, kBlue}},
       {0.5f, 1}},
      {"degenerate, clamped: a hard edge",
       {{0.2f, kRed}, {0.2f, kBlue}},
       ExtendMode::Clamp,
       {{0, kRed}, {0.5f, kRed}, {0.5f, kBlue}, {1, kBlue}},
       {0.2f - 0.5f, 0.2f + 0.5f}},
      {"degenerate, repeated: the last colour",
       {{0.2f, kRed}, {0.2f, kBlue}},
       ExtendMode::Repeat,
       {{0, kBlue}, {1, kBlue}},
       {0, 1}},
      {"a span below 1e-6 is degenerate",
       {{0.3f, kRed}, {0.3000005f, kBlue}},
       ExtendMode::Repeat,
       {{0, kBlue}, {1, kBlue}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GradientBuilder b(c.stops);
    auto result = b.normalize(c.mode);
    EXPECT_FLOAT_EQ(result.first, c.result.first);
    EXPECT_FLOAT_EQ(result.second, c.result.second);
    ASSERT_EQ(b.stops().size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(b.stops()[i].offset, c.expected[i].offset) << i;
      EXPECT_EQ(b.stops()[i].color, c.expected[i].color) << i;
    }
  }
}

// Lists that cannot be normalised as they stand get a well-formed replacement and a warning.
TEST(GradientBuilder, NormalizeReplacesListsItCannotNormalise) {
  struct Case {
    const char* name;
    Stops stops;
    ExtendMode mode;
    Stops expected;
    std::pair<float, float> result;
  };
  const Case cases[] = {
      {"no stops",
       {},
       ExtendMode::Clamp,
       {{0, ColorF::TRANSPARENT}, {1, ColorF::TRANSPARENT}},
       {0, 1}},
      {"one stop, taken twice (a hard edge of one colour)",
       {{0.4f, kRed}},
       ExtendMode::Clamp,
       {{0, kRed}, {0.5f, kRed}, {0.5f, kRed}, {1, kRed}},
       {0.4f - 0.5f, 0.4f + 0.5f}},
      {"first after last",
       {{0.8f, kRed}, {0.2f, kBlue}},
       ExtendMode::Clamp,
       {{0, kBlue}, {1, kBlue}},
       {0, 1}},
      {"NaN first",
       {{kNaN, kRed}, {1, kBlue}},
       ExtendMode::Repeat,
       {{0, kBlue}, {1, kBlue}},
       {0, 1}},
      {"NaN last", {{0, kRed}, {kNaN, kBlue}}, ExtendMode::Clamp, {{0, kBlue}, {1, kBlue}}, {0, 1}},
      {"infinite span",
       {{-kInf, kRed}, {kInf, kBlue}},
       ExtendMode::Clamp,
       {{0, kBlue}, {1, kBlue}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    GradientBuilder b(c.stops);
    auto result = b.normalize(c.mode);
    EXPECT_FLOAT_EQ(result.first, c.result.first);
    EXPECT_FLOAT_EQ(result.second, c.result.second);
    ASSERT_EQ(b.stops().size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(b.stops()[i].offset, c.expected[i].offset) << i;
      EXPECT_EQ(b.stops()[i].color, c.expected[i].color) << i;
    }
    EXPECT_FALSE(sink.messages(kTarget).empty());
  }
}

TEST(GradientBuilder, RadialGradientWithAnEmptyRadiusDrawsTheLastColour) {
  struct Case {
    const char* name;
    LayoutSize radius;
    Stops stops;
    ColorF color;
  };
  const Case cases[] = {
      {"zero width", {0, 10}, {{0.2f, kRed}, {0.7f, kGreen}}, kGreen},
      {"negative height", {10, -1}, {{0.2f, kRed}, {0.7f, kGreen}}, kGreen},
      {"a single stop is enough", {0, 0}, {{0.5f, kBlue}}, kBlue},
      {"no stop: transparent black", {0, 0}, {}, ColorF::TRANSPARENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GradientBuilder b(c.stops);
    RadialGradient g = b.radial_gradient({3, 4}, c.radius, ExtendMode::Repeat);
    EXPECT_EQ(g, (RadialGradient{{3, 4}, {1, 1}, 0, 1, ExtendMode::Repeat}));
    EXPECT_EQ(b.stops(), (Stops{{0, c.color}, {1, c.color}}));
  }
}

TEST(GradientBuilder, RadialGradientNormalisesAndKeepsTheOffsets) {
  // A NaN side is not an empty radius.
  for (LayoutSize radius : {LayoutSize{10, 20}, LayoutSize{kNaN, 5}}) {
    GradientBuilder b(Stops{{0.25f, kRed}, {0.75f, kBlue}});
    RadialGradient g = b.radial_gradient({3, 4}, radius, ExtendMode::Clamp);
    EXPECT_EQ(g.start_offset, 0.25f);
    EXPECT_EQ(g.end_offset, 0.75f);
    EXPECT_EQ(g.center, (LayoutPoint{3, 4}));
    EXPECT_EQ(g.radius.height, radius.height);
    EXPECT_EQ(b.stops(), (Stops{{0, kRed}, {1, kBlue}}));
  }
}

}  // namespace
}  // namespace vexil::api
