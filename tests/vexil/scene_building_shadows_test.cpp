/*
 * Builds short display lists that open shadows, add primitives and close the shadows again, then
 * checks what the scene builder drew. Shadows and the primitives they apply to wait in the
 * builder's pending queue until the pop; a shadow with something to cast then becomes a picture
 * with a blur filter, holding moved, recoloured copies and placed ahead of the originals. The
 * tests go from a picture instance to its primitive list and look interned handles up again to see
 * the keys behind them. Builder, interners and spatial tree belong to the fixture, so a test that
 * builds more than once replaces all three between builds.
 */
#include "base/log.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/scene_builder/scene_builder_fixture.h"
#include "vexil/src/scene_building.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vexil {
namespace {

using api::DisplayItem;
using geom::LayoutRect;
using PK = PrimitiveKind::Tag;
using vx_test::expect_rect;
using vx_test::kPipe;
using vx_test::list_instances;
using vx_test::props;

constexpr const char* kTarget = "vexil::scene_building";
constexpr api::HitTestTag kTag{7, 3};
constexpr api::FontInstanceKey kFont{{1}, 4};
const api::SpaceAndClip kRootSpace{api::SpatialId::root_scroll_node(kPipe),
                                   api::ClipId::root(kPipe)};

// Opaque green, while the rectangles here are red and the text black, so a recoloured copy can be
// told from its original by colour alone.
DisplayItem shadow_item(api::LayoutVector offset, float blur, bool inflate = false) {
  return {DisplayItem::PushShadow{kRootSpace, {offset, {0, 1, 0, 1}, blur}, inflate}};
}
DisplayItem rect_item(const LayoutRect& rect, float alpha = 1.0f) {
  return {DisplayItem::Rectangle{props(rect, kTag), {1, 0, 0, alpha}}};
}
const DisplayItem kPop{DisplayItem::PopAllShadows{}};

std::vector<PK> tags(const std::vector<PrimitiveInstance>& list) {
  std::vector<PK> out;
  for (const PrimitiveInstance& i : list) out.push_back(i.kind.tag());
  return out;
}

class ShadowTest : public vx_test::SceneBuilderTest {
 protected:
  // Aborts on another kind because a reference must be returned and there is no picture to refer
  // to.
  const PicturePrimitive& picture_of(const PrimitiveInstance& instance) {
    const auto* pic = instance.kind.get<PrimitiveKind::Picture>();
    if (!pic) {
      ADD_FAILURE() << "not a picture";
      std::abort();
    }
    return builder->prim_store.picture(pic->pic_index);
  }
  // The blur standard deviation of a shadow picture.
  float blur_of(const PicturePrimitive& pic) {
    const auto* filter =
        std::get_if<PictureCompositeMode::Filter>(&pic.composite_mode_request.value().value);
    const auto* blur = filter ? std::get_if<Filter::Blur>(&filter->filter.value) : nullptr;
    EXPECT_TRUE(blur);
    return blur ? blur->radius : -1.0f;
  }
  // The interner maps keys to handles, so the key behind a handle is found by walking the map. The
  // result refers into that map and must not be kept once the interners are changed or replaced.
  template <typename Kind>
  const typename Kind::Key& key_of(const Interner<Kind>& interner, InternHandle<Kind> handle) {
    for (const auto& [key, h] : interner.map())
      if (h == handle) return key;
    ADD_FAILURE() << "no key for the handle";
    std::abort();
  }
};

// The run waits while both shadows are open. The pop yields one picture per shadow, in the order
// they were pushed, and then the run itself, so the text is drawn over its shadows.
TEST_F(ShadowTest, EachShadowGetsABlurredPictureOfMovedRecolouredCopiesBeforeThePrimitive) {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = kFont;
  base->size = 600;
  fonts.write([&](FontInstanceMap& map) { map[kFont] = base; });
  // Subpixel is asked for so that the Alpha mode of the copies shows up as a change made for
  // shadows.
  config.default_font_render_mode = api::FontRenderMode::Subpixel;
  test::DisplayListWriter w(kPipe);
  const LayoutRect bounds{{10, 10}, {50, 20}};
  w.push(shadow_item({3, 4}, 4, true))
      .push(shadow_item({0, 0}, 1000))
      .push_text({props(bounds, kTag), bounds, {0, 0, 0, 1}, kFont, std::nullopt}, {{5, {12, 25}}})
      .push(kPop);
  build(std::move(w).finish());

  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(tags(p), (std::vector<PK>{PK::Picture, PK::Picture, PK::TextRun}));
  const TextRunKey& text =
      key_of(interners.text_run, p[2].kind.get<PrimitiveKind::TextRun>()->data_handle);
  EXPECT_FALSE(text.shadow);
  EXPECT_EQ(text.font.render_mode, api::FontRenderMode::Subpixel);
  EXPECT_EQ(hits().items.size(), 1u);  // the text itself, not its copies

  struct Expected {
    float std_deviation;
    LayoutRect rect;
    bool inflate;
  };
  // The deviation is half the blur radius, capped at 300: blur 4 gives 2, and 1000 gives 300
  // instead of 500. The first origin is (10 + 3, 10 + 4) = (13, 14); the second offset is zero, so
  // the bounds stay put.
  const Expected expected[] = {{2, {{13, 14}, {50, 20}}, true}, {300, bounds, false}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const PicturePrimitive& pic = picture_of(p[i]);
    EXPECT_FLOAT_EQ(blur_of(pic), expected[i].std_deviation);
    EXPECT_FALSE(pic.uses_local_clip_rect);
    EXPECT_EQ(pic.raster_space_request, api::RasterSpace::local(1.0f));
    EXPECT_EQ(pic.options.allow_inflation, expected[i].inflate);
    EXPECT_EQ(pic.spatial_node_index, kRootScrollNodeIndex);
    expect_rect(p[i].local_clip_rect, kMaxLocalClipRect);

    const std::vector<PrimitiveInstance> copies = list_instances(pic.prim_list);
    ASSERT_EQ(copies.size(), 1u);
    expect_rect({copies[0].prim_origin, {}}, {expected[i].rect.origin, {}});
    const TextRunKey& copy =
        key_of(interners.text_run, copies[0].kind.get<PrimitiveKind::TextRun>()->data_handle);
    EXPECT_TRUE(copy.shadow);
    EXPECT_EQ(copy.font.color, (api::ColorU{0, 255, 0, 255}));
    EXPECT_EQ(copy.font.render_mode, api::FontRenderMode::Alpha);  // blurred glyphs: no subpixel
    EXPECT_EQ(copy.common.prim_size, bounds.size);
    // One glyph list for the run and its copies; positions stay relative to the rect.
    EXPECT_EQ(copy.glyphs, text.glyphs);
  }
  ASSERT_EQ(text.glyph_list().size(), 1u);
  // Glyph point minus rectangle origin: (12 - 10, 25 - 10) = (2, 15). Because of this a moved copy
  // needs only a new origin and can share the glyphs.
  EXPECT_EQ(text.glyph_list()[0].point, (api::LayoutPoint{2, 15}));
}

// A blur of 0 still takes the picture path, but this picture uses its local clip rectangle and its
// stacking context's raster space, where the blurred ones above use no local clip and a local
// space of scale 1.
TEST_F(ShadowTest, UnblurredShadowIsABlurOfZeroInTheStackingContextsRasterSpace) {
  make_builder();
  builder->stacking_context_stack.back().requested_raster_space = api::RasterSpace::local(2.0f);
  test::DisplayListWriter w(kPipe);
  w.push(shadow_item({1, 1}, 0)).push(rect_item({{0, 0}, {10, 10}})).push(kPop);
  build(std::move(w).finish());
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(tags(p), (std::vector<PK>{PK::Picture, PK::Rectangle}));
  const PicturePrimitive& pic = picture_of(p[0]);
  EXPECT_FLOAT_EQ(blur_of(pic), 0);
  EXPECT_TRUE(pic.uses_local_clip_rect);
  EXPECT_EQ(pic.raster_space_request, api::RasterSpace::local(2.0f));
  const std::vector<PrimitiveInstance> copies = list_instances(pic.prim_list);
  ASSERT_EQ(copies.size(), 1u);
  const PrimitiveKey& copy =
      key_of(interners.prim, copies[0].kind.get<PrimitiveKind::Rectangle>()->data_handle);
  EXPECT_EQ(copy.kind, SolidPrimitive::rectangle({0, 255, 0, 255}));
  // The copy's clip rectangle moves with the shadow offset too; left at (0, 0) it would cut a
  // strip off the moved rectangle.
  expect_rect(copies[0].local_clip_rect, {{1, 1}, {10, 10}});
}

TEST_F(ShadowTest, WhatTheQueueDrawsAtThePop) {
  const LayoutRect r{{0, 0}, {10, 10}};
  api::BorderRadius radius = api::BorderRadius::uniform(2);
  const DisplayItem gradient{
      DisplayItem::Gradient{props(r), r, {10, 10}, {}, {{0, 0}, {10, 0}, api::ExtendMode::Clamp}}};
  const DisplayItem box_shadow{DisplayItem::BoxShadow{
      props(r), r, {2, 0}, {0, 0, 0, 1}, 0, 0, radius, api::BoxShadowClipMode::Outset}};
  const DisplayItem clear{DisplayItem::ClearRect{props(r)}};
  struct Case {
    const char* name;
    std::vector<DisplayItem> items;
    bool gradient_stops;
    // Per instance of the stacking context: its kind and, for pictures, how many copies.
    std::vector<std::pair<PK, size_t>> expected;
  };
  // A shadow applies to what follows it until the pop. In the last case the first shadow precedes
  // both rectangles and holds 2 copies, the second precedes one and holds 1. Alpha 0.001 is 0.255
  // of 255 and rounds to 0, so that rectangle is dropped while its copy, in the shadow's colour,
  // stays.
  const std::vector<Case> cases = {
      {"a shadow over nothing", {shadow_item({1, 1}, 2), kPop}, false, {}},
      {"a pop with no shadow open", {kPop, rect_item(r)}, false, {{PK::Rectangle, 0}}},
      {"two shadows over one rectangle",
       {shadow_item({1, 1}, 2), shadow_item({2, 2}, 2), rect_item(r), kPop},
       false,
       {{PK::Picture, 1}, {PK::Picture, 1}, {PK::Rectangle, 0}}},
      {"a rectangle whose 8-bit alpha is 0 only casts its shadow",
       {shadow_item({1, 1}, 2), rect_item(r, 0.001f), kPop},
       false,
       {{PK::Picture, 1}}},
      {"a gradient draws at once and casts no shadow",
       {shadow_item({1, 1}, 2), gradient, rect_item(r), kPop},
       true,
       {{PK::LinearGradient, 0}, {PK::Picture, 1}, {PK::Rectangle, 0}}},
      {"a clear rectangle casts no shadow",
       {shadow_item({1, 1}, 2), clear, kPop},
       false,
       {{PK::Clear, 0}}},
      {"a later shadow gets only the primitives after it",
       {shadow_item({1, 1}, 2), rect_item(r), shadow_item({2, 2}, 2), rect_item(r), kPop},
       false,
       {{PK::Picture, 2}, {PK::Rectangle, 0}, {PK::Picture, 1}, {PK::Rectangle, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Instances, interned keys and spatial nodes of the previous case would otherwise show up in
    // this one's results.
    builder.reset();
    interners = InternerSet{};
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    for (const DisplayItem& item : c.items) {
      if (c.gradient_stops && item.tag() == 8) w.push_stops({{0, {1, 0, 0, 1}}});
      w.push(item);
    }
    build(std::move(w).finish());
    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), c.expected.size());
    for (size_t i = 0; i < p.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(p[i].kind.tag(), c.expected[i].first);
      if (p[i].kind.tag() == PK::Picture) {
        EXPECT_EQ(list_instances(picture_of(p[i]).prim_list).size(), c.expected[i].second);
      }
    }
    // Anything left here would affect the primitives that come after the pop.
    EXPECT_TRUE(builder->pending_shadow_items.empty());
  }

  // A box shadow behind a shadow loses its clips: its copy and itself are plain rectangles.
  builder.reset();
  interners = InternerSet{};
  tree = vx_test::SpatialTreeBuilder::with_roots();
  test::DisplayListWriter w(kPipe);
  w.push(shadow_item({1, 1}, 2)).push(box_shadow).push(kPop);
  build(std::move(w).finish());
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(tags(p), (std::vector<PK>{PK::Picture, PK::Rectangle}));
  EXPECT_EQ(p[1].clip_chain_id, ClipChainId::NONE);
  EXPECT_EQ(list_instances(picture_of(p[0]).prim_list)[0].clip_chain_id, ClipChainId::NONE);
  EXPECT_TRUE(links().empty());
}

// The stacking context's pop does the work of the absent shadow pop: a warning is logged, and the
// queue is drawn into the context that is closing, not into its parent.
TEST_F(ShadowTest, ShadowsLeftOpenAreClosedWithAWarningWhenTheirStackingContextPops) {
  test::DisplayListWriter w(kPipe);
  DisplayItem::PushStackingContext sc;
  sc.spatial_id = api::SpatialId::root_scroll_node(kPipe);
  sc.raster_space = api::RasterSpace::screen();
  sc.prim_flags.bits = 0;  // not flattened: the context keeps a picture of its own
  w.push_stacking_context(sc).push(shadow_item({1, 1}, 2)).push(rect_item({{0, 0}, {10, 10}}));
  w.pop_stacking_context().push(rect_item({{20, 0}, {10, 10}}));
  log::CaptureSink sink(log::Level::Warn);
  build(std::move(w).finish());
  EXPECT_EQ(sink.messages(kTarget),
            std::vector<std::string>{"Found unpopped shadows when popping stacking context!"});
  // The rectangle after the context is drawn at once: the queue was emptied.
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(tags(p), (std::vector<PK>{PK::Picture, PK::Rectangle}));
  EXPECT_EQ(tags(list_instances(picture_of(p[0]).prim_list)),
            (std::vector<PK>{PK::Picture, PK::Rectangle}));
}

}  // namespace
}  // namespace vexil
