/*
 * Checks when two batch keys may share a draw batch, and which textures the shared batch then
 * uses. Small helpers build texture sources, and tables of named cases pair them up with the
 * expected answer. The first tests cover textures alone, slot by slot; the later ones wrap them in
 * whole keys with a kind and a blend mode. The last test has no hand-written answers and derives
 * each one from equality of the parts, with an invalid texture matching anything.
 */
#include "vexil/src/batch_key.h"

#include <gtest/gtest.h>

#include "tests/support/death/exact_text.h"

#include <limits>

namespace vexil {
namespace {

using api::ExternalImageData;
using api::ExternalImageType;
using api::TextureTarget;

// The default swizzle lets most cases differ by id alone. `saved` works the same way, so equal
// numbers can be compared across the two alternatives.
TextureSource cache(uint64_t id, Swizzle swizzle = Swizzle::Rgba) {
  return {TextureSource::TextureCache{CacheTextureId{id}, swizzle}};
}
TextureSource saved(uint64_t index, Swizzle swizzle = Swizzle::Rgba) {
  return {TextureSource::RenderTaskCache{SavedTargetIndex{index}, swizzle}};
}
// The channel is part of what identifies the image: the table below expects two buffers with id 1
// but channels 0 and 1 not to match.
TextureSource external(uint64_t id, uint8_t channel, ExternalImageType type) {
  return {TextureSource::External{ExternalImageData{api::ExternalImageId{id}, channel, type}}};
}
TextureSource handle(uint64_t id, TextureTarget target) {
  return external(id, 0, ExternalImageType::texture_handle(target));
}
// These four carry no id. An invalid source is a free slot that fits any other, whereas a dummy is
// a source in its own right that fits only a dummy or an invalid one.
const TextureSource kInvalid{};
const TextureSource kAlpha{TextureSource::PrevPassAlpha{}};
const TextureSource kColor{TextureSource::PrevPassColor{}};
const TextureSource kDummy{TextureSource::Dummy{}};

// A third source left out is invalid, so cases with two sources are decided by their first two
// slots.
BatchTextures slots(TextureSource a, TextureSource b, TextureSource c = {}) { return {{a, b, c}}; }

TEST(BatchTexturesTest, CompatibilitySlotBySlot) {
  struct Case {
    const char* name;
    BatchTextures a;
    BatchTextures b;
    bool compatible;
  };
  // Each negative case differs in a single slot, so a failure points at the comparison that was
  // missed. saved(2) and cache(2) have equal numbers under different alternatives, which catches a
  // comparison of the numbers alone.
  const Case cases[] = {
      {"invalid fits anything", slots(kInvalid, cache(1)), slots(cache(7), cache(1)), true},
      {"all invalid", BatchTextures::no_texture(), slots(kColor, kAlpha, kDummy), true},
      {"same cache texture", slots(cache(3), kInvalid), slots(cache(3), kInvalid), true},
      {"other cache texture", slots(cache(3), kInvalid), slots(cache(4), kInvalid), false},
      {"other swizzle", slots(cache(3), kInvalid), slots(cache(3, Swizzle::Bgra), kInvalid), false},
      {"one bad slot of three", slots(cache(1), cache(2), cache(3)),
       slots(cache(1), cache(2), cache(9)), false},
      {"same saved target", slots(saved(2), kInvalid), slots(saved(2), kInvalid), true},
      {"other saved target", slots(saved(2), kInvalid), slots(saved(5), kInvalid), false},
      {"saved target vs cache texture of equal number", slots(saved(2), kInvalid),
       slots(cache(2), kInvalid), false},
      {"previous pass outputs differ", slots(kColor, kInvalid), slots(kAlpha, kInvalid), false},
      {"dummies", slots(kDummy, kInvalid), slots(kDummy, kInvalid), true},
      {"same host texture", slots(handle(1, TextureTarget::Rect), kInvalid),
       slots(handle(1, TextureTarget::Rect), kInvalid), true},
      {"host texture of other target", slots(handle(1, TextureTarget::Rect), kInvalid),
       slots(handle(1, TextureTarget::Default), kInvalid), false},
      {"host image of other channel", slots(external(1, 0, ExternalImageType::buffer()), kInvalid),
       slots(external(1, 1, ExternalImageType::buffer()), kInvalid), false},
      {"host buffer vs host texture", slots(external(1, 0, ExternalImageType::buffer()), kInvalid),
       slots(handle(1, TextureTarget::Default), kInvalid), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_compatible_with(c.b), c.compatible) << c.name;
    // The answer must not depend on which side came first, so both directions are checked.
    EXPECT_EQ(c.b.is_compatible_with(c.a), c.compatible) << c.name;
  }
}

TEST(BatchTexturesTest, CombineTakesTheFirstValidSourcePerSlot) {
  // Slot 0 is invalid on the left and takes cache(7), slot 1 keeps cache(1) because the right side
  // has nothing there, and slot 2 takes the dummy, which counts as a valid source.
  EXPECT_EQ(slots(kInvalid, cache(1), kInvalid).combine_textures(slots(cache(7), kInvalid, kDummy)),
            slots(cache(7), cache(1), kDummy));
  // Equal sources in slot 0 are no conflict, and the right side fills slot 1.
  EXPECT_EQ(slots(cache(1), kInvalid).combine_textures(slots(cache(1), cache(2))),
            slots(cache(1), cache(2)));
  // cache(1) and cache(2) both claim slot 0, so there is no combined set and the result is empty.
  EXPECT_EQ(slots(cache(1), kInvalid).combine_textures(slots(cache(2), kInvalid)), std::nullopt);
}

TEST(TextureSourceTest, ImageBufferKind) {
  struct Case {
    TextureSource source;
    ImageSamplerTarget kind;
  };
  // Sources that aren't host images are expected to give a 2D array, even the invalid one. The
  // kind of a host texture follows its target.
  const Case cases[] = {
      {cache(1), ImageSamplerTarget::Texture2DArray},
      {kColor, ImageSamplerTarget::Texture2DArray},
      {kInvalid, ImageSamplerTarget::Texture2DArray},
      {handle(1, TextureTarget::Default), ImageSamplerTarget::Texture2D},
      {handle(1, TextureTarget::Array), ImageSamplerTarget::Texture2DArray},
      {handle(1, TextureTarget::Rect), ImageSamplerTarget::TextureRect},
      {handle(1, TextureTarget::External), ImageSamplerTarget::TextureExternal},
  };
  for (const Case& c : cases) EXPECT_EQ(c.source.image_buffer_kind(), c.kind);
  // A host buffer has no texture target to translate, so asking for its kind ends the process with
  // this message. EXPECT_DEATH runs the call in a child process, so the test itself goes on.
  EXPECT_DEATH(external(1, 0, ExternalImageType::buffer()).image_buffer_kind(),
               vx_test::exact("Unexpected non-texture handle type"));
}

TEST(BatchKeyTest, CompatibleOnlyWithEqualKindAndBlend) {
  // NaN compares unequal to itself, so a key with a NaN colour isn't compatible even with an
  // identical copy of itself.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const BatchKey solid{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
                       BlendMode{BlendMode::PremultipliedAlpha{}}};
  // The lambdas start from `solid`, whose textures are all invalid, so in the cases built with
  // them only the kind or the blend mode can cause a mismatch.
  auto with_kind = [&](BatchKind kind) { return BatchKey{solid.textures, kind, solid.blend_mode}; };
  auto with_blend = [&](BlendMode::Advanced mode) {
    return BatchKey{solid.textures, solid.kind, BlendMode{mode}};
  };
  auto text_color = [&](api::ColorF color) {
    return BatchKey{solid.textures, BatchKind::text_run(GlyphFormat::Subpixel),
                    BlendMode{BlendMode::SubpixelConstantTextColor{color}}};
  };
  // The mismatch case below changes just the last of these ids, from 3 to 4, so a comparison that
  // skipped it would be caught.
  const BrushBatchKind::MixBlend mix{RenderTaskId{1}, RenderTaskId{2}, RenderTaskId{3}};
  const BrushBatchKind::YuvImage yuv{};
  // Differs from `yuv` in colour range alone, so the case that uses it relies on the default range
  // not being Full.
  BrushBatchKind::YuvImage yuv_full = yuv;
  yuv_full.color_range = api::ColorRange::Full;

  struct Case {
    const char* name;
    BatchKey a;
    BatchKey b;
    bool compatible;
  };
  // Kinds and blend modes must be equal, while textures need only be compatible: a side without
  // textures still matches one with cache(1). The text colours with alpha 1 and 0.5 show that the
  // colour inside the blend mode is compared too, not just the mode.
  const Case cases[] = {
      {"equal", solid, solid, true},
      {"textures invalid on one side", solid,
       BatchKey{slots(cache(1), kInvalid), solid.kind, solid.blend_mode}, true},
      {"incompatible textures", BatchKey{slots(cache(2), kInvalid), solid.kind, solid.blend_mode},
       BatchKey{slots(cache(1), kInvalid), solid.kind, solid.blend_mode}, false},
      {"other brush", solid, with_kind(BatchKind::brush(BrushBatchKind::Opacity{})), false},
      {"brush vs split composite", solid, with_kind(BatchKind::split_composite()), false},
      {"glyph formats", with_kind(BatchKind::text_run(GlyphFormat::Alpha)),
       with_kind(BatchKind::text_run(GlyphFormat::Bitmap)), false},
      {"image buffer kinds", with_kind(BatchKind::brush(BrushBatchKind::Image{})),
       with_kind(BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::TextureRect})), false},
      {"mix-blend tasks", with_kind(BatchKind::brush(mix)),
       with_kind(
           BatchKind::brush(BrushBatchKind::MixBlend{mix.task_id, mix.source_id, RenderTaskId{4}})),
       false},
      {"same mix-blend tasks", with_kind(BatchKind::brush(mix)), with_kind(BatchKind::brush(mix)),
       true},
      {"YUV ranges", with_kind(BatchKind::brush(yuv)), with_kind(BatchKind::brush(yuv_full)),
       false},
      {"blend modes", solid, BatchKey{solid.textures, solid.kind, BlendMode{BlendMode::Alpha{}}},
       false},
      {"advanced modes", with_blend({api::MixBlendMode::Multiply}),
       with_blend({api::MixBlendMode::Screen}), false},
      {"same text colour", text_color({1, 0, 0, 1}), text_color({1, 0, 0, 1}), true},
      {"other text colour", text_color({1, 0, 0, 1}), text_color({1, 0, 0, 0.5f}), false},
      {"NaN text colour", text_color({nan, 0, 0, 1}), text_color({nan, 0, 0, 1}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_compatible_with(c.b), c.compatible) << c.name;
    EXPECT_EQ(c.b.is_compatible_with(c.a), c.compatible) << c.name;
  }
}

// Keys compare their kinds and blend modes by tag where the alternative carries nothing; over
// every alternative of each part, that must answer as comparing the whole values does.
TEST(BatchKeyTest, CompatibilityAgreesWithComparingWholeValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const BrushBatchKind::MixBlend mix{RenderTaskId{1}, RenderTaskId{2}, RenderTaskId{3}};
  BrushBatchKind::YuvImage yuv_full{};
  yuv_full.color_range = api::ColorRange::Full;
  // Kinds that carry data appear at least twice with different data, so a comparison by tag alone
  // would wrongly match them. A new alternative needs an entry here to be covered.
  const BatchKind kinds[] = {
      BatchKind::split_composite(),
      BatchKind::text_run(GlyphFormat::Alpha),
      BatchKind::text_run(GlyphFormat::Subpixel),
      BatchKind::brush(BrushBatchKind::Solid{}),
      BatchKind::brush(BrushBatchKind::Image{}),
      BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::TextureRect}),
      BatchKind::brush(BrushBatchKind::Blend{}),
      BatchKind::brush(mix),
      BatchKind::brush(BrushBatchKind::MixBlend{mix.task_id, mix.source_id, RenderTaskId{4}}),
      BatchKind::brush(BrushBatchKind::YuvImage{}),
      BatchKind::brush(yuv_full),
      BatchKind::brush(BrushBatchKind::RadialGradient{}),
      BatchKind::brush(BrushBatchKind::LinearGradient{}),
      BatchKind::brush(BrushBatchKind::Opacity{}),
  };
  // The NaN entry matters when it meets itself: equality says false there, so the key comparison
  // must say false as well.
  const BlendMode blends[] = {
      BlendMode{BlendMode::None{}},
      BlendMode{BlendMode::Alpha{}},
      BlendMode{BlendMode::PremultipliedAlpha{}},
      BlendMode{BlendMode::PremultipliedDestOut{}},
      BlendMode{BlendMode::SubpixelDualSource{}},
      BlendMode{BlendMode::SubpixelConstantTextColor{{1, 0, 0, 1}}},
      BlendMode{BlendMode::SubpixelConstantTextColor{{1, 0, 0, 0.5f}}},
      BlendMode{BlendMode::SubpixelConstantTextColor{{nan, 0, 0, 1}}},
      BlendMode{BlendMode::SubpixelWithBgColor{}},
      BlendMode{BlendMode::Advanced{api::MixBlendMode::Multiply}},
      BlendMode{BlendMode::Advanced{api::MixBlendMode::Screen}},
  };
  // The number 1 recurs under several alternatives, swizzles and targets, which yields pairs that
  // share an id and still must not match.
  const TextureSource sources[] = {
      kInvalid,
      cache(1),
      cache(2),
      cache(1, Swizzle::Bgra),
      handle(1, TextureTarget::Rect),
      handle(1, TextureTarget::Default),
      external(1, 1, ExternalImageType::buffer()),
      kAlpha,
      kColor,
      saved(1),
      saved(2),
      kDummy,
  };
  // The parts are picked by position: index 3 is the solid brush and index 2 premultiplied alpha.
  // Each loop below varies one part and holds the other two at these values, so a wrong answer
  // belongs to the varied part.
  const BatchKey base{BatchTextures::no_texture(), kinds[3], blends[2]};
  // Ordered pairs are tried, each entry with itself included, so 14 kinds give 196 checks and both
  // directions are covered.
  for (const BatchKind& a : kinds) {
    for (const BatchKind& b : kinds) {
      EXPECT_EQ((BatchKey{base.textures, a, base.blend_mode}.is_compatible_with(
                    BatchKey{base.textures, b, base.blend_mode})),
                a == b);
    }
  }
  for (const BlendMode& a : blends) {
    for (const BlendMode& b : blends) {
      EXPECT_EQ((BatchKey{base.textures, base.kind, a}.is_compatible_with(
                    BatchKey{base.textures, base.kind, b})),
                a == b);
    }
  }
  for (const TextureSource& a : sources) {
    for (const TextureSource& b : sources) {
      // Each pair goes into one slot at a time with the other two left invalid, so only that slot
      // can decide. 12 sources give 12 × 12 × 3 = 432 checks.
      for (size_t slot = 0; slot < 3; ++slot) {
        BatchTextures ta = BatchTextures::no_texture();
        BatchTextures tb = BatchTextures::no_texture();
        ta.colors[slot] = a;
        tb.colors[slot] = b;
        const bool expected = a.is_invalid() || b.is_invalid() || a == b;
        EXPECT_EQ((BatchKey{ta, base.kind, base.blend_mode}.is_compatible_with(
                      BatchKey{tb, base.kind, base.blend_mode})),
                  expected);
      }
    }
  }
}

}  // namespace
}  // namespace vexil
