#include "vexil/src/clip_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexil {
namespace {

using api::BorderRadius;
using api::ClipMode;
using api::LayoutRect;
using api::LayoutSize;
using api::LayoutSizeAu;
using Kind = ClipItemKeyKind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ClipItemKeyKindTest, RoundedRectScalesOverlappingRadiiTogether) {
  struct Case {
    const char* name;
    LayoutRect rect;
    BorderRadius radii;
    // Expected radii in Px60: top-left, top-right, bottom-left, bottom-right.
    LayoutSizeAu tl, tr, bl, br;
  };
  const Case cases[] = {
      // Top and bottom need 20 > 15: everything scales by 0.75.
      {"uniform",
       {{0, 0}, {15, 100}},
       BorderRadius::uniform(10),
       {450, 450},
       {450, 450},
       {450, 450},
       {450, 450}},
      // A side exactly as long as its two radii is left alone.
      {"exact fit",
       {{5, 5}, {20, 20}},
       BorderRadius::uniform(10),
       {600, 600},
       {600, 600},
       {600, 600},
       {600, 600}},
      // The top needs 120 on 100 (ratio 5/6); heights scale with the widths.
      {"one side",
       {{0, 0}, {100, 30}},
       {{60, 24}, {60, 12}, {0, 0}, {0, 0}},
       {3000, 1200},
       {3000, 600},
       {0, 0},
       {0, 0}},
      // The smallest ratio wins: left needs 40 on 10 (0.25), top 40 on 100.
      {"smallest ratio",
       {{0, 0}, {100, 10}},
       BorderRadius::uniform(20),
       {300, 300},
       {300, 300},
       {300, 300},
       {300, 300}},
      // A NaN on the top side is passed over; the bottom still gives 0.75, and the NaN
      // component meets the size clamp (2,000,000 px).
      {"nan",
       {{0, 0}, {15, 100}},
       {{kNaN, 10}, {10, 10}, {10, 10}, {10, 10}},
       {120000000, 450},
       {450, 450},
       {450, 450},
       {450, 450}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Kind kind = Kind::rounded_rect(c.rect, c.radii, ClipMode::ClipOut);
    const auto* rounded = std::get_if<Kind::RoundedRectangle>(&kind.value);
    ASSERT_NE(rounded, nullptr);
    EXPECT_EQ(rounded->rect.to_rect(), c.rect);
    EXPECT_EQ(rounded->radius, (BorderRadiusAu{c.tl, c.tr, c.bl, c.br}));
    EXPECT_EQ(rounded->mode, ClipMode::ClipOut);
  }
}

TEST(ClipItemKeyKindTest, RoundedRectWithoutAnyRoundCornerIsARectangle) {
  const LayoutRect rect{{1, 2}, {30, 40}};
  // Every corner has a zero width or a zero height.
  const BorderRadius flat{{0, 10}, {10, 0}, {0, 0}, {0, 5}};
  EXPECT_EQ(Kind::rounded_rect(rect, flat, ClipMode::Clip), Kind::rectangle(rect, ClipMode::Clip));
  // One round corner is enough to stay rounded.
  const BorderRadius one{{0, 10}, {10, 0}, {0, 0}, {5, 5}};
  EXPECT_TRUE(std::holds_alternative<Kind::RoundedRectangle>(
      Kind::rounded_rect(rect, one, ClipMode::Clip).value));
}

TEST(ClipItemKeyTest, KeysCompareAndHashFloatsByBitPattern) {
  auto key = [](float x) {
    return ClipItemKey{Kind::rectangle({{x, 0}, {10, 10}}, ClipMode::Clip), SpatialNodeIndex{2}};
  };
  // -0.0 and +0.0 are two keys, consistently for equality and hashing.
  EXPECT_NE(key(0.0f), key(-0.0f));
  EXPECT_NE(hash_of(key(0.0f)), hash_of(key(-0.0f)));
  // A NaN key equals itself, so it interns once.
  EXPECT_EQ(key(kNaN), key(kNaN));
  EXPECT_EQ(hash_of(key(kNaN)), hash_of(key(kNaN)));
  // The spatial node is part of the key.
  ClipItemKey other = key(1);
  other.spatial_node_index = SpatialNodeIndex{3};
  EXPECT_NE(key(1), other);
}

}  // namespace
}  // namespace vexil
