/*
 * Checks the value types of the font API: how render modes limit each other, how variations
 * compare and hash, how a slant angle becomes a skew, and what the default options and debug texts
 * are.
 */
#include "vexil_api/src/font.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexil::api {
namespace {

// The modes rank Mono, Alpha, Subpixel, and the lower one wins whichever side it is on.
TEST(FontRenderModeTest, LimitBy) {
  using M = FontRenderMode;
  struct Case {
    M self, other, expected;
  };
  const Case cases[] = {
      {M::Subpixel, M::Alpha, M::Alpha},
      {M::Alpha, M::Subpixel, M::Alpha},
      {M::Subpixel, M::Mono, M::Mono},
      {M::Alpha, M::Mono, M::Mono},
      {M::Mono, M::Mono, M::Mono},
      {M::Mono, M::Subpixel, M::Mono},
      {M::Subpixel, M::Subpixel, M::Subpixel},
  };
  for (const Case& c : cases)
    EXPECT_EQ(limit_by(c.self, c.other), c.expected)
        << debug_string(c.self) << " by " << debug_string(c.other);
}

// Numeric equality would call 0.0 and -0.0 equal and NaN unequal to itself, which breaks lookups
// in a hash map. Comparing bits reverses both, and the hash has to agree with it.
TEST(FontVariationTest, EqualityAndHashAreByBitPattern) {
  FontVariation pos{0x77676874, 0.0f}, neg{0x77676874, -0.0f};
  EXPECT_NE(pos, neg);
  EXPECT_NE(hash_of(pos), hash_of(neg));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  FontVariation a{1, nan}, b{1, nan};
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash_of(a), hash_of(b));
  EXPECT_NE((FontVariation{1, 1.0f}), (FontVariation{2, 1.0f}));
}

TEST(SyntheticItalicsTest, SkewAndEnabled) {
  EXPECT_EQ(SyntheticItalics{0}.to_skew(), 0.0f);
  EXPECT_FALSE(SyntheticItalics{0}.is_enabled());
  EXPECT_TRUE(SyntheticItalics{-1}.is_enabled());
  // 45 degrees.
  EXPECT_NEAR(SyntheticItalics{45 * 256}.to_skew(), 1.0f, 1e-6f);
  // Angles are stored in 1/256 of a degree, so -14 * 256 is -14 degrees, and the skew is its
  // tangent, sign included.
  EXPECT_NEAR(SyntheticItalics{-14 * 256}.to_skew(), std::tan(-14.0f * 0.017453292f), 1e-7f);
}

TEST(FontInstanceOptionsTest, Default) {
  FontInstanceOptions o;
  EXPECT_EQ(o.render_mode, FontRenderMode::Subpixel);
  EXPECT_EQ(o.flags, 0x10080u);
  EXPECT_EQ(o.bg_color.to_u32(), 0u);
  EXPECT_EQ(o.synthetic_italics.angle, 0);
  // The named default and plain construction must give the same options.
  EXPECT_EQ(FontInstanceOptions::default_(), o);
}

TEST(FontValuesTest, TextualForms) {
  EXPECT_EQ(debug_string(FontInstanceKey::new_(IdNamespace{1}, 7)),
            "FontInstanceKey(IdNamespace(1), 7)");
  EXPECT_EQ(debug_string(GlyphInstance{}), "GlyphInstance { index: 0, point: Point2D(0.0, 0.0) }");
}

}  // namespace
}  // namespace vexil::api
