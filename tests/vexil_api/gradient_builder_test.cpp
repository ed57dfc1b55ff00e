// Normalisation of gradient stops, the degenerate replacements and the radial gradient record.
#include "vexil_api/src/gradient_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"

namespace vexil::api {
namespace {

constexpr ColorF kRed{1, 0, 0, 1};
constexpr ColorF kGreen{0, 1, 0, 1};
constexpr ColorF kBlue{0, 0, 1, 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Log target under which the builder's warnings are looked up; messages under other targets do not
// affect these tests.
constexpr std::string_view kTarget = "vexil_api::gradient_builder";

using Stops = std::vector<GradientStop>;

// The returned pair is the part of the original line that the new 0 to 1 range covers, so a caller
// can move its end points to match.
TEST(GradientBuilder, NormalizeMapsFirstAndLastStopsOntoZeroAndOne) {
  struct Case {
    const char* name;
    Stops stops;
    ExtendMode mode;
    Stops expected;
    std::pair<float, float> result;
  };
  // An offset t becomes (t - first) / (last - first). With ends 0.5 and 1, offset 2 gives 1.5 /
  // 0.5 = 3 and offset 0 gives -1; middle stops are neither clamped nor sorted. When the ends
  // coincide at 0.2, Clamp widens the range to -0.3 to 0.7, which puts the two stops at 0.5 back
  // on 0.2. Repeat has no room for an edge and becomes one flat colour.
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
    // The size is a fatal check because the loop below indexes both lists.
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
  // A lone stop counts as both first and last, so it takes the coinciding path: 0.4 gives the
  // range -0.1 to 0.9. The reversed, NaN and infinite lists become two stops of the last colour
  // over 0 to 1, even under Clamp, where coinciding ends would have kept an edge.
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
    // Here it is enough that something was logged; the exact wording is checked for the finite
    // cases below.
    EXPECT_FALSE(sink.messages(kTarget).empty());
  }
}

// Finite input never puts a NaN or an infinity into the stops or onto the line: what fits a float
// is kept, what does not is drawn as the last colour.
TEST(GradientBuilder, FiniteInputGivesFiniteStopsAndLine) {
  // Just under the largest float, about 3.4e38, so that adding or subtracting two such values
  // overflows.
  constexpr float kBig = 3e38f;
  struct Case {
    const char* name;
    Stops stops;
    LayoutPoint start, end;
    Stops expected;
    LayoutPoint expected_start, expected_end;
    const char* warning;  // empty: none
  };
  // Each end moves to start + offset * (end - start). For the line from -3e38 to 3e38 the length
  // of 6e38 does not fit a float, yet 0.25 of the way along is -1.5e38, which does. Offset -1
  // would land at -9e38, so that case falls back and keeps its line. In the 0x1p127 case the
  // middle stop is 2^128 from the first, too far for a float, but 2^128 / 2^127 = 2 is fine. In
  // the last case 3e38 / 0.001 does not fit.
  const Case cases[] = {
      {"ends whose span overflows",
       {{-kBig, kRed}, {0, kGreen}, {kBig, kBlue}},
       {0, 0},
       {10, 0},
       {{0, kBlue}, {1, kBlue}},
       {0, 0},
       {10, 0},
       "gradient stops from offset -3e+38 to 3e+38 cannot be normalised; drawn as its last "
       "colour"},
      {"a line longer than the largest float, moved inwards",
       {{0.25f, kRed}, {0.75f, kBlue}},
       {-kBig, 0},
       {kBig, 0},
       {{0, kRed}, {1, kBlue}},
       {-1.5e38f, 0},
       {1.5e38f, 0},
       ""},
      {"a line moved outwards past the largest float",
       {{-1, kRed}, {2, kBlue}},
       {-kBig, 0},
       {kBig, 0},
       {{0, kBlue}, {1, kBlue}},
       {-kBig, 0},
       {kBig, 0},
       "gradient from (-3e+38, 0) to (3e+38, 0) with stops from offset -1 to 2 cannot be "
       "normalised; drawn as its last colour"},
      {"a middle stop whose distance to the first overflows a float but whose offset does not",
       {{-0x1p127f, kRed}, {0x1p127f, kGreen}, {0, kBlue}},
       {0, 0},
       {0, 0x1p-125f},
       {{0, kRed}, {2, kGreen}, {1, kBlue}},
       {0, -4},
       {0, 0},
       ""},
      {"a middle stop whose offset overflows",
       {{0, kRed}, {kBig, kGreen}, {0.001f, kBlue}},
       {0, 0},
       {10, 0},
       {{0, kBlue}, {1, kBlue}},
       {0, 0},
       {10, 0},
       "gradient stop at offset 3e+38 lies too far outside offsets 0 to 0.001 to be normalised; "
       "drawn as its last colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    GradientBuilder b(c.stops);
    LinearGradient g = b.linear_gradient(c.start, c.end, ExtendMode::Clamp);
    EXPECT_EQ(g, (LinearGradient{c.expected_start, c.expected_end, ExtendMode::Clamp}));
    ASSERT_EQ(b.stops().size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(b.stops()[i].offset, c.expected[i].offset) << i;
      EXPECT_EQ(b.stops()[i].color, c.expected[i].color) << i;
    }
    // The whole list is compared, so a second warning fails as surely as a missing one, and an
    // empty expected text demands silence.
    const std::vector<std::string> warnings = sink.messages(kTarget);
    if (*c.warning)
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(warnings.empty()) << warnings.front();
  }
}

TEST(GradientBuilder, RadialGradientWithAnEmptyRadiusDrawsTheLastColour) {
  struct Case {
    const char* name;
    LayoutSize radius;
    Stops stops;
    ColorF color;
  };
  // An empty radius skips normalisation: 0.2 and 0.7 do not survive, and both stops take the last
  // colour. Only one stop is needed to supply it, and without any the result is transparent.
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
    // The centre and the extend mode are kept, but the radius becomes 1 by 1, so whatever uses the
    // record has no zero or negative side to divide by.
    EXPECT_EQ(g, (RadialGradient{{3, 4}, {1, 1}, 0, 1, ExtendMode::Repeat}));
    EXPECT_EQ(b.stops(), (Stops{{0, c.color}, {1, c.color}}));
  }
}

// Unlike a linear gradient, whose end points move, a radial one keeps centre and radius and
// records the original range as start and end offsets, here 0.25 and 0.75.
TEST(GradientBuilder, RadialGradientNormalisesAndKeepsTheOffsets) {
  // A NaN side is not an empty radius.
  for (LayoutSize radius : {LayoutSize{10, 20}, LayoutSize{kNaN, 5}}) {
    GradientBuilder b(Stops{{0.25f, kRed}, {0.75f, kBlue}});
    RadialGradient g = b.radial_gradient({3, 4}, radius, ExtendMode::Clamp);
    EXPECT_EQ(g.start_offset, 0.25f);
    EXPECT_EQ(g.end_offset, 0.75f);
    EXPECT_EQ(g.center, (LayoutPoint{3, 4}));
    // Only the height is compared, since the width is NaN in the second round and NaN never equals
    // itself.
    EXPECT_EQ(g.radius.height, radius.height);
    EXPECT_EQ(b.stops(), (Stops{{0, kRed}, {1, kBlue}}));
  }
}

}  // namespace
}  // namespace vexil::api
