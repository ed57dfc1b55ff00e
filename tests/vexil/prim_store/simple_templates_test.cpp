/*
 * Builds primitive and line decoration templates from their keys and checks the blocks they write
 * to the GPU cache. A template starts with no place in the cache. Its update call writes the
 * blocks and ties them to the template's handle, so a repeated update in the same frame adds
 * nothing until that handle is invalidated. For a primitive, the same call also settles the
 * opacity. The last test goes through the interner, whose pending updates the data store turns
 * into templates.
 */
#include "vexil/src/prim_store/simple_templates.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/support/frame/gpu_cache_frame.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/profiler.h"

namespace vexil {
namespace {

using test::CacheInFrame;

PrimKeyCommonData common(float w = 10, float h = 20) { return {api::PrimitiveFlags{}, {w, h}}; }

TEST(PrimitiveTemplate, RectangleWritesItsPremultipliedColourOnceAFrame) {
  PrimitiveTemplate t = PrimitiveTemplate::from(
      PrimitiveKey{common(), SolidPrimitive::rectangle(api::ColorU{255, 0, 51, 128})});
  EXPECT_EQ(t.common.prim_size, (geom::LayoutSize{10, 20}));
  CacheInFrame frame;
  t.update(frame.cache);
  t.update(frame.cache);  // a second instance of the same template: nothing more is written
  // Colour channels are stored multiplied by alpha: red 255 becomes 1 * a, and blue 51, which is
  // 51 / 255 = 0.2, becomes 0.2 * a.
  const float a = 128 / 255.0f;
  EXPECT_EQ(frame.blocks(), (std::vector<std::array<float, 4>>{{1 * a, 0, 0.2f * a, a}}));
}

TEST(PrimitiveTemplate, OnlyRectanglesOfFullAlphaAreOpaque) {
  struct Case {
    SolidPrimitive kind;
    float alpha;  // overrides the converted colour's alpha for a rectangle
    bool opaque;
  };
  const Case cases[] = {
      {SolidPrimitive::rectangle({0, 0, 0, 255}), 0.999f, false},
      {SolidPrimitive::rectangle({0, 0, 0, 255}), 1.0f, true},
      {SolidPrimitive::clear(), 1.0f, false},
  };
  for (const Case& c : cases) {
    PrimitiveTemplate t = PrimitiveTemplate::from(PrimitiveKey{common(), c.kind});
    // Alpha is changed on the template because an 8-bit colour has no step between 254 / 255,
    // about 0.996, and 1. This has to precede update, which derives the opacity from it.
    if (auto* r = std::get_if<PrimitiveTemplateKind::Rectangle>(&t.kind.value))
      r->color.a = c.alpha;
    CacheInFrame frame;
    t.update(frame.cache);
    EXPECT_EQ(t.common.opacity.is_opaque, c.opaque) << c.alpha;
  }
}

TEST(PrimitiveTemplate, ClearWritesOpaqueBlack) {
  PrimitiveTemplate t = PrimitiveTemplate::from(PrimitiveKey{common(), SolidPrimitive::clear()});
  CacheInFrame frame;
  t.update(frame.cache);
  // The stored alpha is 1 even though a clear primitive does not count as opaque.
  EXPECT_EQ(frame.blocks(), (std::vector<std::array<float, 4>>{{0, 0, 0, 1}}));
}

TEST(PrimitiveTemplate, AnEvictedTemplateIsWrittenAgain) {
  PrimitiveTemplate t =
      PrimitiveTemplate::from(PrimitiveKey{common(), SolidPrimitive::rectangle({0, 0, 0, 255})});
  CacheInFrame frame;
  t.update(frame.cache);
  frame.cache.invalidate(t.common.gpu_cache_handle);
  t.update(frame.cache);
  // One block from each write; with a valid handle the second update would have added none.
  EXPECT_EQ(frame.blocks().size(), 2u);
}

TEST(LineDecorationTemplate, SolidLineWritesOneBlock) {
  LineDecorationTemplate t = LineDecorationTemplate::from(
      LineDecorationKey{common(), LineDecoration{std::nullopt, api::ColorU{0, 0, 255, 255}}});
  CacheInFrame frame;
  t.update(frame.cache);
  EXPECT_EQ(frame.blocks(), (std::vector<std::array<float, 4>>{{0, 0, 1, 1}}));
}

TEST(LineDecorationTemplate, CachedPatternWritesThreeBlocksEndingInItsLayoutSize) {
  // The size is in app units, 60 to a layout pixel: 630 / 60 = 10.5 and 120 / 60 = 2, as the last
  // block shows.
  const LineDecorationCacheKey key{api::LineStyle::Dashed, api::LineOrientation::Horizontal, 0,
                                   api::LayoutSizeAu{630, 120}};
  LineDecorationTemplate t = LineDecorationTemplate::from(
      LineDecorationKey{common(), LineDecoration{key, api::ColorU{255, 0, 0, 255}}});
  CacheInFrame frame;
  t.update(frame.cache);
  t.update(frame.cache);
  EXPECT_EQ(frame.blocks(),
            (std::vector<std::array<float, 4>>{{1, 0, 0, 1}, {1, 1, 1, 1}, {10.5f, 2, 0, 0}}));
}

TEST(DataStores, ThePrimitiveStoreHoldsTemplatesMadeFromTheirKeys) {
  Interner<PrimitiveIntern> interner;
  const PrimitiveKey key{common(3, 4), SolidPrimitive::rectangle({255, 255, 255, 255})};
  const PrimitiveDataHandle handle = interner.intern(key, [] { return PrimLocalData{}; });
  DataStores stores;
  ResourceProfileCounter counter("prims");
  // Interning only queues the new key; the handle can be looked up in the store once these updates
  // are applied.
  stores.prim.apply_updates(interner.end_frame_and_get_pending_updates(), counter);
  const PrimitiveTemplate& t = stores.prim[handle];
  EXPECT_EQ(t.common.prim_size, (geom::LayoutSize{3, 4}));
  EXPECT_TRUE(t.common.may_need_repetition);
  // No update has run on this template, so nothing of it is in the GPU cache.
  EXPECT_FALSE(t.common.gpu_cache_handle.location.has_value());
  ASSERT_NE(std::get_if<PrimitiveTemplateKind::Rectangle>(&t.kind.value), nullptr);
}

}  // namespace
}  // namespace vexil
