/*
 * Tests glyph measuring and drawing through FontContext, first the bare arithmetic with handmade
 * numbers, then real font files. An instance is built from a small spec, put through prepare_font
 * as text runs do, and handed to a context that holds the font under a key. Metrics and bitmaps
 * are then compared with each other, since a bitmap must have the size and place its metrics
 * announce. A font has to be added before its characters can be looked up, but an instance refers
 * to it by key alone and may be made earlier.
 */
#include "vexil/src/platform/freetype/font.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <set>

#include "base/log.h"
#include "tests/support/fonts/test_fonts.h"

namespace vexil {
namespace {

using api::ColorU;
using api::FontRenderMode;

// Subpixel positioning lets a glyph sit at quarter pixels; smoothing changes the colour and the
// drawing parameters an Alpha glyph gets. In Mono, prepare_font drops the first flag and keeps the
// second.
constexpr uint32_t kSubpixelPosition = api::kFontInstanceSubpixelPosition;
constexpr uint32_t kSmoothing = api::kFontInstanceFontSmoothing;

// These keys share namespace 1, which is why the warnings checked below print
// FontKey(IdNamespace(1), id). Equal ids make equal keys, so a test can name a font again without
// keeping its key.
api::FontKey font_key(uint32_t id) { return api::FontKey::new_(api::IdNamespace{1}, id); }

// What a test varies in an instance, by default opaque black 16 px Alpha text. Tests fill it by
// position, as in {key, 32, mode, flags, colour, transform, variations}, so the field order must
// stay as it is.
struct InstanceSpec {
  api::FontKey key;
  float px = 16;
  FontRenderMode mode = FontRenderMode::Alpha;
  uint32_t flags = 0;
  // An empty {} passed in this position gives ColorU{} and not the opaque black written here,
  // because an explicit initialiser replaces the default.
  ColorU color = ColorU::new_(0, 0, 0, 255);
  FontTransform transform = FontTransform::identity();
  std::vector<api::FontVariation> variations = {};
  api::SyntheticItalics italics = {};
};

// An instance as text runs hand it over: its colour prepared.
FontInstance make_font(const InstanceSpec& s) {
  auto base = std::make_shared<FontInstanceBase>();
  // Each instance made here carries the same instance key, even where size or variations differ
  // within one context. Sized faces therefore have to be told apart by those values; a cache going
  // by this key alone would give a 100 px glyph the 16 px face.
  base->instance_key = api::FontInstanceKey::new_(api::IdNamespace{1}, 100);
  base->font_key = s.key;
  // Sizes are whole sixtieths of a pixel: 16 px becomes 960, the number the handmade instances
  // below use directly. Rounding keeps a product that falls just short of a whole number from
  // losing a unit.
  base->size = static_cast<api::Px60>(std::lround(s.px * 60));
  base->render_mode = s.mode;
  base->flags = s.flags;
  base->synthetic_italics = s.italics;
  base->variations = s.variations;
  // Mode, flags and size go into both the shared base and the instance. prepare_font takes the
  // instance by reference and rewrites its colour and flags, so what is returned may differ from
  // the spec.
  FontInstance font{base, s.transform, s.mode, s.flags, s.color, base->size};
  FontContext::prepare_font(font);
  return font;
}

// `index` picks a face inside the file, counting from 0. The DejaVu file has no face 1, so that
// index serves below as a load that fails.
api::FontTemplate raw_template(std::string_view path, uint32_t index = 0) {
  return api::FontTemplate{api::FontTemplate::Raw{vx_test::read_font_file(path), index}};
}

// Tests do not share contexts, so loaded fonts, sized faces and grown scratch buffers start afresh
// in each. The result is moved out, which leaves the caller as the only owner.
std::unique_ptr<FontContext> new_context() {
  auto context = FontContext::new_();
  EXPECT_TRUE(context.is_ok());
  return std::move(context).value();
}

// An index below 2^28 leaves the step bits of the key at zero, so the glyph sits at offset (0, 0)
// even when the instance has subpixel positioning.
GlyphKey key_of(uint32_t glyph) { return GlyphKey{glyph}; }

// ---- Arithmetic ----

TEST(GlyphMetrics, BoundsGetAOnePixelMarginAndGrowByTheExtraWidth) {
  // A NaN in the box makes the bounds unusable. The result is then the default metrics throughout,
  // advance included, although an advance of 3 was passed in.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Turning the box from (0, 0) to (4, 2) gives x from -2 to 0 and y from 0 to 4. With the margin
  // that is left -3, 1 below the baseline, top 5, width 1 - (-3) = 4 and height 6, while the
  // advance stays 3.
  const Affine2D quarter_turn{0, 1, -1, 0, 0, 0};  // (x, y) ↦ (−y, x)
  struct Case {
    const char* what;
    // Bounds are an origin and a size with y up: {0.2, -3.6, 7.5, 10.1} reaches from 0.2 to 7.7
    // and from -3.6 to 6.5. Edges are rounded outward, then moved one pixel: left 0 - 1 = -1,
    // bottom -4 - 1 = -5 (kept as 5), right 8 + 1 = 9, top 7 + 1 = 8. That makes width 10 and
    // height 13.
    GlyphBounds bounds;
    double advance;
    std::optional<Affine2D> transform;
    // Offsets push only the right and top edges: 7.7 + 0.5 rounds up to 9 and 6.5 + 0.75 to 8, one
    // more pixel each, while left and bottom stay. An extra of 2 goes onto width and advance,
    // except that an empty box keeps its bare 2 × 2 margin and only the advance grows.
    double x_offset, y_offset, extra;
    GlyphMetrics metrics;
  } cases[] = {
      {"plain", {0.2, -3.6, 7.5, 10.1}, 8, {}, 0, 0, 0, {-1, 5, 8, 10, 13, 8}},
      {"offsets widen the far edges",
       {0.2, -3.6, 7.5, 10.1},
       8,
       {},
       0.5,
       0.75,
       0,
       {-1, 5, 9, 11, 14, 8}},
      {"extra width", {0.2, -3.6, 7.5, 10.1}, 8, {}, 0, 0, 2, {-1, 5, 8, 12, 13, 10}},
      {"an empty box keeps its width, the advance grows",
       {0, 0, 0, 0},
       5,
       {},
       0,
       0,
       2,
       {-1, 1, 1, 2, 2, 7}},
      {"transformed bounds, untransformed advance",
       {0, 0, 4, 2},
       3,
       quarter_turn,
       0,
       0,
       0,
       {-3, 1, 5, 4, 6, 3}},
      {"no box", {nan, 0, 1, 1}, 3, {}, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        compute_glyph_metrics(c.bounds, c.advance, c.transform, c.x_offset, c.y_offset, c.extra),
        c.metrics);
  }
}

TEST(GlyphMetrics, SubpixelOffsetsOnlyWithSubpixelPositioningOutsideMonoAndColourFonts) {
  // The key holds the glyph index in its low 28 bits and a quarter-pixel step for each axis above
  // them: 2 in bits 28 and 29 is 2 / 4 = 0.5 in x, 3 in bits 30 and 31 is 0.75 in y.
  const GlyphKey key{7 | (2u << 28) | (3u << 30)};
  struct Case {
    FontRenderMode mode;
    uint32_t flags;
    bool color;
    // The key has steps in each row, yet they count only if the flag is set, the mode is not Mono
    // and the font is not a colour font. Otherwise the glyph falls on whole pixels.
    std::pair<double, double> offsets;
  } cases[] = {
      {FontRenderMode::Alpha, kSubpixelPosition, false, {0.5, 0.75}},
      {FontRenderMode::Subpixel, kSubpixelPosition, false, {0.5, 0.75}},
      {FontRenderMode::Alpha, 0, false, {0, 0}},
      {FontRenderMode::Mono, kSubpixelPosition, false, {0, 0}},
      {FontRenderMode::Alpha, kSubpixelPosition, true, {0, 0}},
  };
  for (const Case& c : cases) {
    // The base is null, so subpixel_offsets has to work from the instance's own mode and flags.
    // The same holds for the other functions below that get such an instance, prepare_font among
    // them.
    FontInstance font{nullptr, {}, c.mode, c.flags, {}, 960};
    EXPECT_EQ(subpixel_offsets(font, key, c.color), c.offsets);
  }
}

TEST(GlyphMetrics, GlyphTransformsFlipTransposeSlantAndTurnYUp) {
  api::SyntheticItalics italics{14 * api::SyntheticItalics::kAngleScale};
  // The expected slant comes from to_skew itself, so the italics row checks where the skew lands
  // and with which sign, not how an angle turns into a skew.
  const double k = italics.to_skew();
  struct Case {
    const char* what;
    // The order is x scale, x skew, y skew, y scale, with y down. The result has y up, so both
    // skews change sign: {1, 0.25, -0.5, 1} gives b = 0.5 and c = -0.25. Transposing comes first
    // and swaps within the pairs, {2, 0.5, 0.25, 3} to {0.5, 2, 3, 0.25}, from which the signs
    // make {0.5, -3, -2, 0.25}.
    FontTransform s;
    uint32_t flags;
    api::SyntheticItalics italics;
    // Empty when the combined result is the identity. What decides is the product of transform,
    // flags and slant, not whether one of them was set.
    std::optional<Affine2D> cg;
  } cases[] = {
      {"identity", {}, 0, {}, std::nullopt},
      {"flip x", {}, api::kFontInstanceFlipX, {}, Affine2D{-1, 0, 0, 1, 0, 0}},
      {"flip y", {}, api::kFontInstanceFlipY, {}, Affine2D{1, 0, 0, -1, 0, 0}},
      {"flip both",
       {},
       api::kFontInstanceFlipX | api::kFontInstanceFlipY,
       {},
       Affine2D{-1, 0, 0, -1, 0, 0}},
      {"transpose",
       {2, 0.5f, 0.25f, 3},
       api::kFontInstanceTranspose,
       {},
       Affine2D{0.5, -3, -2, 0.25, 0, 0}},
      {"italics lean right", {}, 0, italics, Affine2D{1, 0, k, 1, 0, 0}},
      {"skews change sign", {1, 0.25f, -0.5f, 1}, 0, {}, Affine2D{1, 0.5, -0.25, 1, 0, 0}},
      // Transposing a swap of the axes gives the identity again: no transform.
      {"transposed identity", {0, 1, 1, 0}, api::kFontInstanceTranspose, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = glyph_transform(c.s, c.flags, c.italics);
    ASSERT_EQ(t.has_value(), c.cg.has_value());
    // Two empty results already match; going on would dereference an empty optional.
    if (!t) continue;
    EXPECT_DOUBLE_EQ(t->a, c.cg->a);
    EXPECT_DOUBLE_EQ(t->b, c.cg->b);
    // The synthetic slant ends up in c alone, so c is the one entry compared with a wider
    // tolerance.
    EXPECT_NEAR(t->c, c.cg->c, 1e-6);
    EXPECT_DOUBLE_EQ(t->d, c.cg->d);
  }
}

TEST(GlyphMetrics, SyntheticBoldStrikesGrowWithTheSize) {
  struct Case {
    float px;
    uint32_t flags;
    // 12 px gives 12 / 48 = 0.25, lifted to 0.4375, which would round to 0, but the flag
    // guarantees at least one strike. 96 px gives 2, used without lifting. The strike scale
    // multiplies the offset before rounding, so 2 × 1.6 = 3.2 makes 3.
    double strike_scale;
    uint32_t strikes;
  } cases[] = {
      {12, api::kFontInstanceSyntheticBold, 1.0, 1},  // offset 0.25 + 0.75 × 0.25 = 0.4375
      {24, api::kFontInstanceSyntheticBold, 1.0, 1},
      {96, api::kFontInstanceSyntheticBold, 1.0, 2},
      {96, api::kFontInstanceSyntheticBold, 1.6, 3},  // round(3.2)
      {96, 0, 1.0, 0},
  };
  for (const Case& c : cases) {
    FontInstance font{nullptr, {}, FontRenderMode::Alpha, c.flags, {}, api::Px60(c.px * 60)};
    EXPECT_EQ(synthetic_bold_strikes(font, c.strike_scale), c.strikes) << c.px;
  }
}

TEST(FontContext, PrepareFontNormalisesTheColourPerRenderMode) {
  struct Case {
    FontRenderMode mode;
    uint32_t flags;
    ColorU in;
    // Subpixel text keeps the top three bits of each channel. Dark text clears the other five, so
    // 100 becomes 96 and 84 becomes 64; light text sets them, so 200 becomes 192 + 31 = 223. Alpha
    // ends at 255 in each row, and nearby colours fall together into one prepared instance.
    ColorU out;
    // Mono loses the subpixel flag and ends opaque white, as does Alpha without smoothing.
    // Smoothed Alpha puts its level into green, with red and blue at 0 in the dark row and 255 in
    // the light one, so pure red ends as {0, 0x3F, 0}.
    uint32_t flags_out;
  } cases[] = {
      {FontRenderMode::Subpixel,
       kSubpixelPosition,
       {200, 200, 200, 255},
       {223, 223, 223, 255},
       kSubpixelPosition},
      {FontRenderMode::Subpixel, 0, {100, 100, 100, 128}, {96, 96, 96, 255}, 0},
      // Light needs every channel at 85 or more as well as a sum of 510.
      {FontRenderMode::Subpixel, 0, {255, 255, 84, 255}, {224, 224, 64, 255}, 0},
      {FontRenderMode::Alpha, kSmoothing, {255, 0, 0, 255}, {0, 0x3F, 0, 255}, kSmoothing},
      {FontRenderMode::Alpha, kSmoothing, {255, 255, 255, 255}, {255, 255, 255, 255}, kSmoothing},
      {FontRenderMode::Alpha, 0, {10, 20, 30, 40}, {255, 255, 255, 255}, 0},
      {FontRenderMode::Mono,
       kSubpixelPosition | kSmoothing,
       {10, 20, 30, 40},
       {255, 255, 255, 255},
       kSmoothing},
  };
  for (const Case& c : cases) {
    FontInstance font{nullptr, {}, c.mode, c.flags, c.in, 960};
    FontContext::prepare_font(font);
    // The channels are cast to int because a stream would print a uint8_t as a character.
    EXPECT_EQ(font.color, c.out) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
    EXPECT_EQ(font.flags, c.flags_out);
  }
}

TEST(FontContext, DrawingParametersFollowTheModeAndTheLightnessOfTheText) {
  const std::array<uint8_t, 4> white{255, 255, 255, 255}, black{0, 0, 0, 255};
  struct Case {
    const char* what;
    FontRenderMode mode;
    uint32_t flags;
    ColorU color;
    bool is_color_font;
    // Light text gets the black array with 255 and false, dark text the white array with 0 and
    // true. Mono and unsmoothed Alpha take the dark set although their colour here is white. The
    // colours are prepared ones: 223 is what 200 became above, and it must still count as light.
    GlyphDrawParams params;
  } cases[] = {
      {"colour font",
       FontRenderMode::Subpixel,
       0,
       {0, 0, 0, 255},
       true,
       {true, false, {0, 0, 0, 0}, 0, false}},
      {"mono",
       FontRenderMode::Mono,
       0,
       {255, 255, 255, 255},
       false,
       {false, false, white, 0, true}},
      {"subpixel, dark",
       FontRenderMode::Subpixel,
       0,
       {0, 0, 0, 255},
       false,
       {true, true, white, 0, true}},
      {"subpixel, light",
       FontRenderMode::Subpixel,
       0,
       {223, 223, 223, 255},
       false,
       {true, true, black, 255, false}},
      {"alpha, smoothing, light",
       FontRenderMode::Alpha,
       kSmoothing,
       {255, 255, 255, 255},
       false,
       {true, true, black, 255, false}},
      {"alpha, no smoothing",
       FontRenderMode::Alpha,
       0,
       {255, 255, 255, 255},
       false,
       {true, false, white, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FontInstance font{nullptr, {}, c.mode, c.flags, c.color, 960};
    EXPECT_EQ(glyph_draw_params(font, c.is_color_font), c.params);
  }
}

// ---- Fonts ----

class DejaVu : public testing::Test {
 protected:
  // Gives each test its own context with one font. A failed ASSERT in SetUp keeps the test body
  // from running, so the helpers below can count on the font being there.
  void SetUp() override {
    context = new_context();
    context->add_font(key, raw_template(vx_test::kDejaVuSans));
    ASSERT_TRUE(context->has_font(key));
  }
  // value() throws for a character the font lacks, which ends the test there instead of letting it
  // go on with a made-up index.
  uint32_t glyph(uint32_t character) { return context->get_glyph_index(key, character).value(); }
  // Records a failure when no bitmap comes back but still returns an empty one, as ASSERT cannot
  // be used in a function that returns a value.
  GlyphBitmap rasterize(const FontInstance& font, uint32_t g) {
    GlyphRasterResult r = context->rasterize_glyph(font, key_of(g));
    EXPECT_TRUE(std::holds_alternative<GlyphBitmap>(r));
    return std::holds_alternative<GlyphBitmap>(r) ? std::move(std::get<GlyphBitmap>(r))
                                                  : GlyphBitmap{};
  }

  api::FontKey key = font_key(1);
  std::unique_ptr<FontContext> context;
};

TEST_F(DejaVu, CharactersAboveTheBasicPlaneMapToTheirOwnGlyph) {
  const auto grinning = context->get_glyph_index(key, 0x1F600);
  ASSERT_TRUE(grinning.has_value());
  EXPECT_NE(grinning, context->get_glyph_index(key, 0x1F601));
  // Its low 16 bits name a private-use point the font leaves empty.
  EXPECT_EQ(context->get_glyph_index(key, 0xF600), std::nullopt);
  // A code point the font does not cover and a key without a font give the same empty answer, so a
  // caller cannot tell the two apart from this call.
  EXPECT_EQ(context->get_glyph_index(key, 0x10FFFD), std::nullopt);
  EXPECT_NE(context->get_glyph_index(key, 'A'), context->get_glyph_index(key, 'B'));
  EXPECT_EQ(context->get_glyph_index(font_key(9), 'A'), std::nullopt);
}

// Inputs for make_font and the format expected of the bitmap. Colour is among them because light
// and dark text are drawn with different parameters and must still obey the same pixel rules.
struct ModeCase {
  const char* what;
  FontRenderMode mode;
  uint32_t flags;
  ColorU color;
  GlyphFormat format;
};

TEST_F(DejaVu, GlyphsHaveTheSizeTheirMetricsSayAndTheModesPixelRules) {
  const ModeCase cases[] = {
      {"mono", FontRenderMode::Mono, 0, {0, 0, 0, 255}, GlyphFormat::Alpha},
      {"alpha", FontRenderMode::Alpha, kSubpixelPosition, {0, 0, 0, 255}, GlyphFormat::Alpha},
      {"alpha, smoothing, dark",
       FontRenderMode::Alpha,
       kSmoothing,
       {0, 0, 0, 255},
       GlyphFormat::Alpha},
      {"alpha, smoothing, light",
       FontRenderMode::Alpha,
       kSmoothing,
       {255, 255, 255, 255},
       GlyphFormat::Alpha},
      {"subpixel, dark",
       FontRenderMode::Subpixel,
       kSubpixelPosition | kSmoothing,
       {0, 0, 0, 255},
       GlyphFormat::Subpixel},
      {"subpixel, light",
       FontRenderMode::Subpixel,
       kSubpixelPosition | kSmoothing,
       {255, 255, 255, 255},
       GlyphFormat::Subpixel},
  };
  const uint32_t a = glyph('A');
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const FontInstance font = make_font({key, 16, c.mode, c.flags, c.color});
    const GlyphKey k{a | (1u << 28)};  // a quarter-pixel step to the right
    // The bitmap must match these dimensions with the shifted key too; space reserved from the
    // metrics would otherwise not fit the pixels. Rows without kSubpixelPosition take the step as
    // zero in both calls.
    const auto dims = context->get_glyph_dimensions(font, k);
    ASSERT_TRUE(dims.has_value());
    GlyphRasterResult r = context->rasterize_glyph(font, k);
    ASSERT_TRUE(std::holds_alternative<GlyphBitmap>(r));
    const GlyphBitmap& b = std::get<GlyphBitmap>(r);
    EXPECT_EQ(b.format, c.format);
    EXPECT_EQ(b.scale, 1.0f);
    EXPECT_EQ(b.width, dims->width);
    EXPECT_EQ(b.height, dims->height);
    EXPECT_EQ(b.left, static_cast<float>(dims->left));
    EXPECT_EQ(b.top, static_cast<float>(dims->top));
    // An ASSERT, because the loops below index by width and height and would read past the end of
    // a shorter buffer. Rows follow each other without padding, four bytes a pixel.
    ASSERT_EQ(b.bytes.size(), static_cast<size_t>(b.width * b.height * 4));
    // 'A' at 16 px: about 11 px wide and 12 px high, margins included.
    EXPECT_GE(b.width, 11);
    EXPECT_LE(b.width, 14);
    EXPECT_GE(b.height, 12);
    EXPECT_LE(b.height, 15);

    uint8_t max_alpha = 0;
    std::set<uint8_t> values;
    for (size_t i = 0; i < b.bytes.size(); i += 4) {
      const uint8_t* p = b.bytes.data() + i;
      max_alpha = std::max(max_alpha, p[3]);
      values.insert(p[3]);
      // Subpixel has coverage for each channel and takes the largest as alpha, smoothed Alpha has
      // four equal bytes, and for the remaining rows only alpha and green are tied together.
      if (c.mode == FontRenderMode::Subpixel) {
        EXPECT_EQ(p[3], std::max({p[0], p[1], p[2]}));
      } else if (c.flags & kSmoothing) {
        EXPECT_TRUE(p[0] == p[3] && p[1] == p[3] && p[2] == p[3]);
      } else {
        EXPECT_EQ(p[3], p[1]);  // A = G
      }
    }
    EXPECT_GE(max_alpha, 250) << "the glyph has solid ink";
    if (c.mode == FontRenderMode::Mono) {
      EXPECT_EQ(values, (std::set<uint8_t>{0, 255}));
    }
    // The margin rows above and below the ink are empty.
    for (int x = 0; x < b.width; ++x) {
      // Byte 3 of a pixel is its alpha. In a bitmap 12 wide and 14 high the last row starts at
      // byte 13 × 12 × 4 = 624.
      EXPECT_EQ(b.bytes[x * 4 + 3], 0);
      EXPECT_EQ(b.bytes[((b.height - 1) * b.width + x) * 4 + 3], 0);
    }
  }
}

TEST_F(DejaVu, ATransformPicksTheTransformedFormatAndScalesTheGlyph) {
  const uint32_t h = glyph('H');
  // {c, -s, s, c} below is a turn by half a radian. The plain doubling in the last row counts as
  // transformed as well: anything but the identity changes the format.
  const float c = std::cos(0.5f), s = std::sin(0.5f);
  struct Case {
    FontRenderMode mode;
    FontTransform transform;
    GlyphFormat format;
  } cases[] = {
      {FontRenderMode::Alpha, {}, GlyphFormat::Alpha},
      {FontRenderMode::Alpha, {c, -s, s, c}, GlyphFormat::TransformedAlpha},
      {FontRenderMode::Mono, {c, -s, s, c}, GlyphFormat::TransformedAlpha},
      {FontRenderMode::Subpixel, {c, -s, s, c}, GlyphFormat::TransformedSubpixel},
      {FontRenderMode::Alpha, {2, 0, 0, 2}, GlyphFormat::TransformedAlpha},
  };
  const GlyphBitmap plain = rasterize(make_font({key, 16, FontRenderMode::Alpha}), h);
  for (const Case& k : cases) {
    const GlyphBitmap b = rasterize(make_font({key, 16, k.mode, 0, {}, k.transform}), h);
    EXPECT_EQ(b.format, k.format);
    uint8_t max_alpha = 0;
    for (size_t i = 3; i < b.bytes.size(); i += 4) max_alpha = std::max(max_alpha, b.bytes[i]);
    EXPECT_GE(max_alpha, 250) << "the transformed glyph lands inside its bitmap";
  }
  // Twice the scale: the size doubles, so the ink (the bitmap less its margins) about doubles.
  const GlyphBitmap twice =
      rasterize(make_font({key, 16, FontRenderMode::Alpha, 0, {}, {2, 0, 0, 2}}), h);
  // Taking off 2 removes the one-pixel margin on both sides, which does not scale. The tolerance
  // allows for edges being rounded outward to whole pixels at either size.
  EXPECT_NEAR(twice.height - 2, 2 * (plain.height - 2), 2);
  EXPECT_NEAR(twice.width - 2, 2 * (plain.width - 2), 2);
}

// The ink of the bottom half of a bitmap over that of the whole.
double bottom_share(const GlyphBitmap& b) {
  // Row 0 is the top. With an odd height the middle row counts as bottom: for 5 rows, 5 / 2 = 2
  // makes rows 2 to 4 the bottom. A bitmap without ink gives 0 / 0, a NaN that fails either
  // comparison below.
  double bottom = 0, total = 0;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      const double a = b.bytes[(y * b.width + x) * 4 + 3];
      total += a;
      if (y >= b.height / 2) bottom += a;
    }
  return bottom / total;
}

TEST_F(DejaVu, FlipYPutsTheFootOfAnLOnTop) {
  // An L has its horizontal stroke at the foot, so its ink is uneven from top to bottom; an H
  // would look nearly the same flipped.
  const uint32_t l = glyph('L');
  const GlyphBitmap upright = rasterize(make_font({key, 32, FontRenderMode::Alpha}), l);
  const GlyphBitmap flipped =
      rasterize(make_font({key, 32, FontRenderMode::Alpha, api::kFontInstanceFlipY}), l);
  EXPECT_EQ(flipped.height, upright.height);
  EXPECT_GT(bottom_share(upright), 0.6);
  EXPECT_LT(bottom_share(flipped), 0.4);
}

TEST_F(DejaVu, SyntheticBoldWidensTheGlyphAndItsAdvanceByItsStrikes) {
  const GlyphKey l = key_of(glyph('l'));
  const FontInstance plain = make_font({key, 96, FontRenderMode::Alpha});
  const FontInstance bold =
      make_font({key, 96, FontRenderMode::Alpha, api::kFontInstanceSyntheticBold});
  // Plain and bold differ in the flag alone, so the difference in size is the strikes, one pixel
  // each on width and advance. The drawn bitmap needs the wider size as well, or the last strike
  // would be cut off.
  const auto p = context->get_glyph_dimensions(plain, l).value();
  const auto b = context->get_glyph_dimensions(bold, l).value();
  EXPECT_EQ(b.width, p.width + 2);  // two strikes at 96 px
  EXPECT_FLOAT_EQ(b.advance, p.advance + 2);
  const GlyphBitmap drawn = rasterize(bold, l.index());
  EXPECT_EQ(drawn.width, b.width);
  // Each column of the stem is covered more than in the plain glyph.
  const GlyphBitmap thin = rasterize(plain, l.index());
  // Adds up alpha, starting at byte 3 and stepping by 4. A bitmap that was only made wider,
  // without more ink, would not pass the factor of 1.1.
  auto ink = [](const GlyphBitmap& g) {
    double sum = 0;
    for (size_t i = 3; i < g.bytes.size(); i += 4) sum += g.bytes[i];
    return sum;
  };
  EXPECT_GT(ink(drawn), ink(thin) * 1.1);
}

TEST_F(DejaVu, GlyphsWithoutInkOrOutsideTheFontHaveNoBitmap) {
  const FontInstance font = make_font({key, 16, FontRenderMode::Alpha});
  // A space has a glyph but no outline, and 60000 lies beyond the font's glyphs. Measuring answers
  // with an empty optional and drawing with an error, not with an empty bitmap.
  for (uint32_t g : {glyph(' '), 60000u, GlyphKey::kUnkeyableIndex}) {
    SCOPED_TRACE(g);
    EXPECT_EQ(context->get_glyph_dimensions(font, key_of(g)), std::nullopt);
    EXPECT_TRUE(
        std::holds_alternative<GlyphRasterError>(context->rasterize_glyph(font, key_of(g))));
  }
  // A size of zero draws nothing.
  const FontInstance empty = make_font({key, 0, FontRenderMode::Alpha});
  EXPECT_EQ(context->get_glyph_dimensions(empty, key_of(glyph('A'))), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<GlyphRasterError>(
      context->rasterize_glyph(empty, key_of(glyph('A')))));
}

TEST_F(DejaVu, ScratchBuffersGrowToPowersOfTwoAndNeverShrink) {
  // Slot 0 serves outline glyphs and slot 1 colour glyphs, which is why slot 1 is still at its
  // first size at the end of this test.
  EXPECT_EQ(context->bitmap_context_size(0), (std::pair<uint32_t, uint32_t>{32, 32}));
  rasterize(make_font({key, 16, FontRenderMode::Alpha}), glyph('A'));
  EXPECT_EQ(context->bitmap_context_size(0), (std::pair<uint32_t, uint32_t>{32, 32}));
  const GlyphBitmap big = rasterize(make_font({key, 100, FontRenderMode::Alpha}), glyph('W'));
  // These bounds place the W above 64 and within 128 on both axes, so the next power of two is 128
  // for each. Without them the size check below could fail for reasons of the font alone.
  ASSERT_GT(big.width, 64);
  ASSERT_LE(big.width, 128);
  ASSERT_GT(big.height, 64);
  ASSERT_LE(big.height, 128);
  EXPECT_EQ(context->bitmap_context_size(0), (std::pair<uint32_t, uint32_t>{128, 128}));
  rasterize(make_font({key, 16, FontRenderMode::Alpha}), glyph('A'));
  EXPECT_EQ(context->bitmap_context_size(0), (std::pair<uint32_t, uint32_t>{128, 128}));
  EXPECT_EQ(context->bitmap_context_size(1), (std::pair<uint32_t, uint32_t>{32, 32}));
}

TEST(FontContext, CreationReportsTheSubpixelFilterOnlyAtDebugLevel) {
  {
    // This sink is gone before the next one is made, so the Debug capture holds only what creating
    // the second context logs.
    log::CaptureSink sink(log::Level::Info);
    new_context();
    EXPECT_TRUE(sink.messages("vexil::platform::freetype::font").empty());
  }
  log::CaptureSink sink(log::Level::Debug);
  new_context();
  const auto messages = sink.messages("vexil::platform::freetype::font");
  ASSERT_EQ(messages.size(), 1u);
  // Either answer passes, as FreeType can be built with or without its subpixel filter. The
  // wording is what the test fixes.
  EXPECT_TRUE(messages[0] == "Test for subpixel AA support: true" ||
              messages[0] == "Test for subpixel AA support: false")
      << messages[0];
}

TEST(FontContext, FontsThatCannotBeLoadedAreLeftOutWithAWarning) {
  auto context = new_context();
  log::CaptureSink sink(log::Level::Warn);
  // Three failures: bytes that are no font, a good file with a face index it lacks, and a native
  // template without a handle. A font that fails is simply absent, and the context goes on to the
  // next one.
  context->add_font(font_key(1), api::FontTemplate{api::FontTemplate::Raw{
                                     SharedBytes::copy_of(std::vector<uint8_t>(64, 7)), 0}});
  context->add_font(font_key(2), raw_template(vx_test::kDejaVuSans, 1));
  context->add_font(font_key(3), api::FontTemplate{api::FontTemplate::Native{nullptr}});
  EXPECT_FALSE(context->has_font(font_key(1)));
  EXPECT_FALSE(context->has_font(font_key(2)));
  EXPECT_FALSE(context->has_font(font_key(3)));
  EXPECT_EQ(context->get_glyph_index(font_key(2), 'A'), std::nullopt);
  const auto messages = sink.messages("vexil::platform::freetype::font");
  ASSERT_EQ(messages.size(), 3u);
  // FreeType's code for bytes it cannot read depends on how far its drivers got.
  EXPECT_TRUE(messages[0].starts_with(
      "Font FontKey(IdNamespace(1), 1) could not be loaded (face index 0, FreeType error "))
      << messages[0];
  // Error 6 is FreeType's invalid argument, its answer to a face index out of range.
  EXPECT_EQ(messages[1],
            "Font FontKey(IdNamespace(1), 2) could not be loaded (face index 1, FreeType error 6)");
  EXPECT_EQ(messages[2], "Font FontKey(IdNamespace(1), 3) has no native font; it is not loaded");
}

TEST(FontContext, NativeFontsAreTheSharedBytesOfAFace) {
  auto context = new_context();
  // A native handle is font bytes plus a face index here, so it has to lead to the same face as a
  // raw template of the same file; the equal index for Q shows that.
  auto handle = std::make_shared<api::NativeFontHandle>(
      api::NativeFontHandle{vx_test::read_font_file(vx_test::kDejaVuSans), 0});
  context->add_font(font_key(1), api::FontTemplate{api::FontTemplate::Native{handle}});
  context->add_font(font_key(2), raw_template(vx_test::kDejaVuSans));
  ASSERT_TRUE(context->has_font(font_key(1)));
  EXPECT_EQ(context->get_glyph_index(font_key(1), 'Q'), context->get_glyph_index(font_key(2), 'Q'));
  // The context shares the bytes rather than copying them.
  EXPECT_GE(handle->bytes.use_count(), 2);
}

TEST(FontContext, ReaddingAKeyReplacesItsFontAndDeletingRemovesIt) {
  auto context = new_context();
  const api::FontKey key = font_key(1);
  const FontInstance font = make_font({key, 16, FontRenderMode::Alpha});
  context->add_font(key, raw_template(vx_test::kDejaVuSans));
  const uint32_t dejavu_a = context->get_glyph_index(key, 'A').value();
  // Measuring before the swap makes the context set up this size for the old font, which the
  // second add_font then has to throw away.
  const auto dejavu_dims = context->get_glyph_dimensions(font, key_of(dejavu_a));

  context->add_font(key, raw_template(vx_test::kInterVariable));
  const uint32_t inter_a = context->get_glyph_index(key, 'A').value();
  EXPECT_NE(inter_a, dejavu_a);
  // The sized faces of the old font went with it: the same instance now measures Inter.
  EXPECT_NE(context->get_glyph_dimensions(font, key_of(dejavu_a)), dejavu_dims);

  context->delete_font(key);
  context->delete_font(font_key(5));  // never added: nothing happens
  EXPECT_FALSE(context->has_font(key));
  EXPECT_EQ(context->get_glyph_index(key, 'A'), std::nullopt);
  EXPECT_TRUE(
      std::holds_alternative<GlyphRasterError>(context->rasterize_glyph(font, key_of(inter_a))));
}

TEST(FontContext, VariationsAreClampedAndTheDefaultIsThePlainFont) {
  auto context = new_context();
  const api::FontKey key = font_key(1);
  context->add_font(key, raw_template(vx_test::kInterVariable));
  const GlyphKey w = key_of(context->get_glyph_index(key, 'W').value());
  constexpr uint32_t kWght = 0x77676874;  // 'wght'
  // Each call builds an instance that differs only in its variations and measures the same W,
  // whose advance grows with the weight. The comparisons are exact, so a variation without effect
  // must lead to the very same size as none at all.
  auto advance = [&](std::vector<api::FontVariation> variations) {
    const FontInstance font = make_font({key, 32, FontRenderMode::Alpha, 0, {}, {}, variations});
    return context->get_glyph_dimensions(font, w).value().advance;
  };
  const float plain = advance({});
  EXPECT_EQ(advance({{kWght, 400}}), plain);       // the axis default
  EXPECT_EQ(advance({{0x61626364, 900}}), plain);  // no such axis
  // NaN compares false with both ends of an axis, so a clamp cannot bring it into range. It has to
  // count as no variation.
  EXPECT_EQ(advance({{kWght, std::numeric_limits<float>::quiet_NaN()}}), plain);
  const float black = advance({{kWght, 900}});
  EXPECT_GT(black, plain * 1.05);
  EXPECT_EQ(advance({{kWght, 5000}}), black);  // clamped to the axis maximum
  EXPECT_LT(advance({{kWght, 100}}), plain);
  // The first variation of a tag counts.
  EXPECT_EQ(advance({{kWght, 900}, {kWght, 100}}), black);
}

TEST(FontContext, ColourFontsGiveColourBitmapsAtTheDeviceSize) {
  auto context = new_context();
  const api::FontKey key = font_key(1);
  context->add_font(key, raw_template(vx_test::kNotoColorEmoji));
  ASSERT_TRUE(context->is_color_font(key));
  const GlyphKey grinning = key_of(context->get_glyph_index(key, 0x1F600).value());

  // Subpixel mode and positioning are both asked for, but a colour font gets neither: its format
  // is ColorBitmap and its offsets are zero.
  const FontInstance font = make_font({key, 32, FontRenderMode::Subpixel, kSubpixelPosition});
  const auto dims = context->get_glyph_dimensions(font, grinning);
  ASSERT_TRUE(dims.has_value());
  // The 136 × 128 strike bitmap at 109 ppem, scaled to 32 px, with the margin.
  EXPECT_EQ(dims->width, 42);
  EXPECT_EQ(dims->height, 40);
  GlyphRasterResult r = context->rasterize_glyph(font, grinning);
  ASSERT_TRUE(std::holds_alternative<GlyphBitmap>(r));
  const GlyphBitmap& b = std::get<GlyphBitmap>(r);
  EXPECT_EQ(b.format, GlyphFormat::ColorBitmap);
  EXPECT_EQ(b.scale, 1.0f);
  EXPECT_EQ(b.width, dims->width);
  EXPECT_EQ(b.height, dims->height);
  bool coloured = false;
  uint8_t max_alpha = 0;
  for (size_t i = 0; i < b.bytes.size(); i += 4) {
    const uint8_t* p = b.bytes.data() + i;
    EXPECT_LE(std::max({p[0], p[1], p[2]}), p[3]) << "premultiplied";
    // One visible pixel with unequal channels is enough. A grey drawing of the emoji would meet
    // the other checks.
    coloured |= p[3] > 0 && (p[0] != p[1] || p[1] != p[2]);
    max_alpha = std::max(max_alpha, p[3]);
  }
  EXPECT_TRUE(coloured);
  EXPECT_EQ(max_alpha, 255);
  // 42 × 40 grows slot 1 to the next powers of two, 64 × 64. Slot 0 keeps its first size, as no
  // outline glyph was drawn.
  EXPECT_EQ(context->bitmap_context_size(1), (std::pair<uint32_t, uint32_t>{64, 64}));
  EXPECT_EQ(context->bitmap_context_size(0), (std::pair<uint32_t, uint32_t>{32, 32}));

  // Under a scale of 2 the glyph is drawn at twice the size and marked to be halved.
  const FontInstance twice =
      make_font({key, 32, FontRenderMode::Subpixel, kSubpixelPosition, {}, {2, 0, 0, 2}});
  GlyphRasterResult r2 = context->rasterize_glyph(twice, grinning);
  ASSERT_TRUE(std::holds_alternative<GlyphBitmap>(r2));
  const GlyphBitmap& b2 = std::get<GlyphBitmap>(r2);
  // 32 px under a scale of 2 is drawn at 64 px, and 1 / 2 is left for the caller to apply. Unlike
  // an outline glyph, a colour glyph does not change to a transformed format.
  EXPECT_EQ(b2.scale, 0.5f);
  EXPECT_EQ(b2.format, GlyphFormat::ColorBitmap);
  EXPECT_NEAR(b2.width - 2, 2 * (b.width - 2), 2);
}

}  // namespace
}  // namespace vexil
