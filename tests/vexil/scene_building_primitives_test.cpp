/*
 * Checks how display items for text, line decorations, borders, box shadows, gradients and images
 * become primitive instances, interned keys, clip chains and hit-test entries. A test records
 * items with a DisplayListWriter, hands it to rebuild (the snapping test drives the builder
 * itself), then reads prims(), hits() and the builder's stores. An instance holds a handle to its
 * interned data, so key_of finds the key again before its fields are compared. Fonts, config and
 * the snapping flag must be set before rebuild, because the build runs inside it. Table tests
 * rebuild once per case, and the fresh builder and interners keep the cases apart.
 */
#include "base/log.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/scene_builder/scene_builder_fixture.h"
#include "vexil/src/scene_building.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace vexil {
namespace {

using api::DisplayItem;
using geom::LayoutRect;
using geom::LayoutSize;
using vx_test::expect_rect;
using vx_test::kPipe;
using vx_test::props;

// Log target that the captured warnings are filtered by, so messages logged under other targets
// don't affect the comparison.
constexpr const char* kTarget = "vexil::scene_building";
// Items given this tag are the ones whose hit-test entries the tests count; items built with plain
// props(bounds) are used where hit testing is not checked.
constexpr api::HitTestTag kTag{7, 3};
constexpr api::FontInstanceKey kFont{{1}, 4};

// The key an interner holds for `handle`.
template <typename Kind>
const typename Kind::Key& key_of(const Interner<Kind>& interner, InternHandle<Kind> handle) {
  // The map goes from key to handle, so finding a key from its handle takes a linear scan. The
  // result is a reference into the interner: don't keep it past the next rebuild, which replaces
  // the whole interner set.
  for (const auto& [key, h] : interner.map())
    if (h == handle) return key;
  // A handle the interner never gave out: nothing further can be checked.
  ADD_FAILURE() << "no key for the handle";
  // ADD_FAILURE records the failure but lets execution continue, and there is no key to return a
  // reference to, so the process has to stop here.
  std::abort();
}

// Fixture that adds font registration, a full rebuild per display list and clip chain reading to
// the shared scene builder fixture.
class PrimitiveItemsTest : public vx_test::SceneBuilderTest {
 protected:
  // Registers a font instance under `key`, replacing one already stored there. Sizes are in
  // sixtieths of a pixel, so 600 is 10 px. rebuild leaves the font map alone, so fonts registered
  // once stay known across several rebuilds in a test.
  void add_font(api::FontInstanceKey key, api::Px60 size, api::FontRenderMode mode,
                uint32_t flags) {
    auto base = std::make_shared<FontInstanceBase>();
    base->instance_key = key;
    base->size = size;
    base->render_mode = mode;
    base->flags = flags;
    fonts.write([&](FontInstanceMap& map) { map[key] = base; });
  }
  // Items of the root scroll frame snap to whole pixels unless `snapping` is cleared.
  bool snapping = true;

  // Builds `w` from a clean state and consumes it, so each build needs a new writer. The old
  // builder goes before the interners it filled are replaced. Because the interners start empty,
  // handles and keys from an earlier rebuild must not be used afterwards.
  void rebuild(test::DisplayListWriter& w) {
    builder.reset();
    interners = InternerSet{};
    tree = vx_test::SpatialTreeBuilder::with_roots();
    make_builder();
    // The node belongs to the new builder's spatial tree, so this has to come after make_builder,
    // and before build, which would otherwise snap the item rects. Clearing the flag earlier in
    // the test is enough, as it is read on each rebuild.
    if (!snapping) builder->spatial_tree.node(kRootScrollNodeIndex).snapping_transform.reset();
    build(std::move(w).finish());
  }
  // The clips of an instance's chain in the order the item listed them.
  std::vector<ClipItemKeyKind> clips_of(const PrimitiveInstance& instance) {
    // The chain id names the last clip, and each link points to its parent, so the walk runs
    // backwards. Inserting at the front restores the order: for clips A then B, the walk meets B,
    // then A, and returns {A, B}. An instance with chain NONE gives an empty list.
    std::vector<ClipItemKeyKind> out;
    for (ClipChainId id = instance.clip_chain_id; id != ClipChainId::NONE;) {
      const ClipChainLink& link = builder->clip_store.get_chain_link(id);
      out.insert(out.begin(), key_of(interners.clip, link.handle).kind);
      id = link.parent_clip_chain_id;
    }
    return out;
  }
};

// Makes a blue text item tagged with kTag, so that a built item also shows up in hits(). With
// `options` left empty, the font instance's own settings apply.
DisplayItem::Text text_item(const LayoutRect& bounds, api::FontInstanceKey font,
                            std::optional<api::GlyphRenderOptions> options = {},
                            float alpha = 1.0f) {
  return {props(bounds, kTag), bounds, {0, 0, 1, alpha}, font, options};
}

// ---- text ----

TEST_F(PrimitiveItemsTest, TextWithAnUnknownFontWarnsOncePerItemAndALaterKnownFontIsBuilt) {
  // Only kFont is registered, while the first item asks for key 99. The good item comes second to
  // show that a failed lookup drops that one item and does not stop the rest of the list.
  add_font(kFont, 600, api::FontRenderMode::Subpixel, 0);
  test::DisplayListWriter w(kPipe);
  w.push_text(text_item({{0, 0}, {50, 10}}, api::FontInstanceKey{{1}, 99}), {{1, {0, 8}}})
      .push_text(text_item({{0, 0}, {50, 10}}, kFont), {{1, {0, 8}}});
  // Warnings are logged while the list is being built, so the sink has to be in place before
  // rebuild.
  log::CaptureSink sink(log::Level::Warn);
  rebuild(w);
  const std::vector<PrimitiveInstance> p = prims();
  // Comparing the whole vector also catches a warning that is logged twice, or one raised for the
  // known font.
  EXPECT_EQ(sink.messages(kTarget), std::vector<std::string>{"Unknown font instance key"});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].kind.tag(), PrimitiveKind::Tag::TextRun);
  // The one entry belongs to the second item; the item with the unknown font leaves no hit-test
  // entry behind.
  EXPECT_EQ(hits().items.size(), 1u);
}

TEST_F(PrimitiveItemsTest, TextOfAnEmptyFontOrTransparentColourAddsNothingNotEvenAHitTestEntry) {
  // Size 0 is what makes this font empty. The second font below has a normal size, so the item
  // using it can only be dropped for its colour.
  add_font(kFont, 0, api::FontRenderMode::Alpha, 0);
  add_font({{1}, 5}, 600, api::FontRenderMode::Alpha, 0);
  test::DisplayListWriter w(kPipe);
  // The second item's alpha is small but not zero: 0.001 * 255 is about 0.26, which rounds to 0 in
  // an 8-bit colour, so it counts as transparent.
  w.push_text(text_item({{0, 0}, {50, 10}}, kFont), {{1, {0, 8}}})
      .push_text(text_item({{0, 0}, {50, 10}}, {{1}, 5}, std::nullopt, 0.001f), {{1, {0, 8}}});
  rebuild(w);
  const std::vector<PrimitiveInstance> p = prims();
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(hits().items.empty());
}

TEST_F(PrimitiveItemsTest, TextRenderModeIsLimitedByTheInstanceAndTheOptionsAndFlagsCombine) {
  using M = api::FontRenderMode;
  // One combination of the builder's default mode, the font instance's mode and the optional
  // per-item options, with the mode and flags expected in the interned key.
  struct Case {
    M default_mode;
    M instance_mode;
    std::optional<api::GlyphRenderOptions> options;
    M expected;
    uint32_t expected_flags;
  };
  // The result is the most restrictive of the modes given, in the order Mono, Alpha, Subpixel. In
  // the first case Subpixel, Alpha and Mono give Mono; in the third, options asking for Subpixel
  // can't lift the default of Alpha. Flags are OR-ed instead: the instance's 0x1 with the options'
  // 0x4 gives 0x5, and without options 0x1 remains.
  const Case cases[] = {
      {M::Subpixel, M::Alpha, api::GlyphRenderOptions{M::Mono, 0x4}, M::Mono, 0x5},
      {M::Subpixel, M::Alpha, std::nullopt, M::Alpha, 0x1},
      {M::Alpha, M::Subpixel, api::GlyphRenderOptions{M::Subpixel, 0}, M::Alpha, 0x1},
      {M::Mono, M::Subpixel, std::nullopt, M::Mono, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.default_mode) << int(c.instance_mode));
    // rebuild does not touch fonts, so the map is emptied here to leave each case with just its
    // own instance.
    fonts = SharedFontInstanceMap{};
    add_font(kFont, 720, c.instance_mode, 0x1);
    config.default_font_render_mode = c.default_mode;
    test::DisplayListWriter w(kPipe);
    w.push_text(text_item({{0, 0}, {50, 10}}, kFont, c.options), {{1, {0, 8}}});
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), 1u);
    const auto* run = p[0].kind.get<PrimitiveKind::TextRun>();
    ASSERT_TRUE(run);
    // The key holds the resolved font, not the one registered: mode and flags are already
    // combined, and the item's colour is part of it. Two items that differ in any of these
    // therefore can't share a key.
    const TextRunKey& key = key_of(interners.text_run, run->data_handle);
    EXPECT_EQ(key.font.render_mode, c.expected);
    EXPECT_EQ(key.font.flags, c.expected_flags);
    EXPECT_EQ(key.font.size, 720);
    EXPECT_EQ(key.font.color, (api::ColorU{0, 0, 255, 255}));
    EXPECT_EQ(key.font.transform, FontTransform::identity());
    EXPECT_FALSE(key.shadow);
  }
}

TEST_F(PrimitiveItemsTest, GlyphsAreStoredRelativeToThePrimitiveOriginWhateverTheOffset) {
  add_font(kFont, 600, api::FontRenderMode::Alpha, 0);
  // Both passes expect the same glyph positions and differ only in the primitive's origin. That is
  // what lets moved text keep an identical glyph list in its key.
  for (float origin_x : {0.0f, 100.0f}) {
    SCOPED_TRACE(origin_x);
    test::DisplayListWriter w(kPipe);
    // Inside a stacking context at (origin_x, 0), the item's rect moves to (5 + origin_x, 5).
    DisplayItem::PushStackingContext sc;
    sc.origin = {origin_x, 0};
    sc.raster_space = api::RasterSpace::screen();
    sc.spatial_id = api::SpatialId::root_scroll_node(kPipe);
    // The item's rect and its glyphs are both given relative to the stacking context. Its pop must
    // follow the text, or the item would not be inside it.
    w.push_stacking_context(sc)
        .push_text(text_item({{5, 5}, {50, 20}}, kFont), {{3, {10, 20}}, {4, {20, 20}}})
        .pop_stacking_context();
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), 1u);
    // The shift goes into the instance's origin: 5 for the first pass, 105 for the second.
    EXPECT_FLOAT_EQ(p[0].prim_origin.x, 5 + origin_x);
    const auto* run = p[0].kind.get<PrimitiveKind::TextRun>();
    ASSERT_TRUE(run);
    const TextRunKey& key = key_of(interners.text_run, run->data_handle);
    ASSERT_EQ(key.glyph_list().size(), 2u);
    // The item's origin (5, 5) is subtracted from each glyph position: (10, 20) becomes (5, 15)
    // and (20, 20) becomes (15, 15). origin_x plays no part, so the numbers hold for both passes.
    EXPECT_EQ(key.glyph_list()[0], (api::GlyphInstance{3, {5, 15}}));
    EXPECT_EQ(key.glyph_list()[1], (api::GlyphInstance{4, {15, 15}}));
    // State that differs per instance lives in the prim store, outside the interned key, and
    // run_index is the position in that vector. The context's offset is kept there, since the key
    // no longer shows it.
    ASSERT_EQ(builder->prim_store.text_runs.size(), 1u);
    EXPECT_EQ(run->run_index.value, 0u);
    const TextRunPrimitive& state = builder->prim_store.text_runs[0];
    EXPECT_FLOAT_EQ(state.reference_frame_relative_offset.x, origin_x);
    EXPECT_EQ(state.used_font, key.font);
  }
}

TEST_F(PrimitiveItemsTest, ALongTextItemIsSplitIntoRunsThatKeepEveryGlyphAndOneHitTestEntry) {
  add_font(kFont, 600, api::FontRenderMode::Alpha, 0);
  std::vector<api::GlyphInstance> glyphs;
  // Each glyph gets its own index and x position, so a lost, repeated or reordered glyph at a
  // split would show in the comparison below.
  for (uint32_t i = 0; i < 5000; ++i) glyphs.push_back({i, {static_cast<float>(i), 8}});
  test::DisplayListWriter w(kPipe);
  w.push_text(text_item({{0, 0}, {5000, 10}}, kFont), glyphs);
  rebuild(w);
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 3u);
  std::vector<size_t> sizes;
  // Gathers the glyphs of the runs in instance order, to be compared with the full input list.
  std::vector<api::GlyphInstance> drawn;
  for (const PrimitiveInstance& instance : p) {
    const auto* run = instance.kind.get<PrimitiveKind::TextRun>();
    ASSERT_TRUE(run);
    const TextRunKey& key = key_of(interners.text_run, run->data_handle);
    sizes.push_back(key.glyph_list().size());
    drawn.insert(drawn.end(), key.glyph_list().begin(), key.glyph_list().end());
  }
  // A run holds at most 2044 glyphs here: 5000 - 2 * 2044 leaves 912 for the third.
  EXPECT_EQ(sizes, (std::vector<size_t>{2044, 2044, 912}));
  // Direct comparison works because the item starts at (0, 0), so positions relative to its origin
  // equal the ones written.
  EXPECT_EQ(drawn, glyphs);
  // The split happens below the level of the item: three instances are drawn, but a hit must still
  // report the text once.
  EXPECT_EQ(hits().items.size(), 1u);
}

// ---- line decorations ----

TEST_F(PrimitiveItemsTest, LineDecorationCacheKeySizesAndTheDottedClip) {
  using S = api::LineStyle;
  using O = api::LineOrientation;
  // key_size is the size of the cached tile that is repeated along the line, or nullopt when the
  // style needs none. clip_size is the size of the clip left after the line has been handled.
  struct Case {
    const char* name;
    S style;
    O orientation;
    LayoutSize area;
    float wavy_thickness;
    std::optional<LayoutSize> key_size;
    LayoutSize clip_size;
  };
  // A dotted tile is twice the thickness long, so thickness 3 gives 6 x 3. Only whole tiles are
  // shown: 100 / 6 leaves 16 of them, and 16 * 6 = 96. Dashed tiles are 4 across for thickness 30
  // and 0.1 alike, with lengths of 128 and 2, and the clip stays whole. The wavy tile is twice as
  // long as the line is high. Vertical lines swap the two axes.
  const Case cases[] = {
      {"dotted 100 x 3", S::Dotted, O::Horizontal, {100, 3}, 0, LayoutSize{6, 3}, {96, 3}},
      {"dotted vertical 3 x 100", S::Dotted, O::Vertical, {3, 100}, 0, LayoutSize{3, 6}, {3, 96}},
      {"dashed thickness 30",
       S::Dashed,
       O::Horizontal,
       {300, 30},
       0,
       LayoutSize{128, 4},
       {300, 30}},
      {"dashed vertical thickness 30",
       S::Dashed,
       O::Vertical,
       {30, 300},
       0,
       LayoutSize{4, 128},
       {30, 300}},
      {"dashed thickness 0.1",
       S::Dashed,
       O::Horizontal,
       {100, 0.1f},
       0,
       LayoutSize{2, 4},
       {100, 0.1f}},
      {"wavy h 10, t 0.5", S::Wavy, O::Horizontal, {100, 10}, 0.5f, LayoutSize{20, 10}, {100, 10}},
      {"solid", S::Solid, O::Horizontal, {100, 3}, 2, std::nullopt, {100, 3}},
  };
  snapping = false;  // a thickness of 0.1 stays 0.1
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DisplayListWriter w(kPipe);
    const LayoutRect area{{0, 0}, c.area};
    w.push({DisplayItem::LineDecoration{
        props(area, kTag), area, c.orientation, c.wavy_thickness, {0, 0, 0, 1}, c.style}});
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), 1u);
    const auto* line = p[0].kind.get<PrimitiveKind::LineDecoration>();
    ASSERT_TRUE(line);
    const LineDecorationKey& key = key_of(interners.line_decoration, line->data_handle);
    // This must be a fatal check, as the cache key is dereferenced below when a size is expected.
    ASSERT_EQ(key.kind.cache_key.has_value(), c.key_size.has_value());
    if (c.key_size) {
      // Cache keys store sizes in sixtieths of a pixel, so the expected values are converted
      // before comparing instead of being matched as floats.
      EXPECT_EQ(key.kind.cache_key->size, api::AuHelpers::to_au(*c.key_size));
      EXPECT_EQ(key.kind.cache_key->wavy_line_thickness, api::px_to_px60(c.wavy_thickness));
    }
    // The shortened clip is both the instance's and the hit-test entry's.
    expect_rect(p[0].local_clip_rect, {{0, 0}, c.clip_size});
    ASSERT_EQ(hits().items.size(), 1u);
    expect_rect(hits().items[0].clip_rect, {{0, 0}, c.clip_size});
  }
}

TEST_F(PrimitiveItemsTest, DottedClipThatMissesTheItemClipIsEmptyAndSolidLinesShareAKey) {
  test::DisplayListWriter w(kPipe);
  const LayoutRect area{{0, 0}, {100, 3}};
  api::CommonItemProperties away = props(area);
  // The dots end at x = 96 and this clip starts at 97, so the two don't intersect, although the
  // clip does overlap the full 100 px area.
  away.clip_rect = {{97, 0}, {10, 3}};  // right of the 96 px of whole dots
  w.push({DisplayItem::LineDecoration{
      away, area, api::LineOrientation::Horizontal, 0, {0, 0, 0, 1}, api::LineStyle::Dotted}});
  for (float wavy : {1.0f, 7.0f})
    w.push({DisplayItem::LineDecoration{props(area),
                                        area,
                                        api::LineOrientation::Horizontal,
                                        wavy,
                                        {0, 0, 0, 1},
                                        api::LineStyle::Solid}});
  rebuild(w);
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 3u);
  // The instance is still added, with an empty clip rect, which is why three primitives are
  // expected above.
  expect_rect(p[0].local_clip_rect, {});
  // Equal keys are interned once and give the same handle. Wavy thicknesses of 1 and 7 thus must
  // not reach the key of a solid line, where they make no visible difference.
  EXPECT_EQ(p[1].kind.get<PrimitiveKind::LineDecoration>()->data_handle,
            p[2].kind.get<PrimitiveKind::LineDecoration>()->data_handle);
}

// ---- borders ----

TEST_F(PrimitiveItemsTest, NormalBorderRadiiThatOverlapAreScaledTogether) {
  api::NormalBorder border;
  border.top = {{1, 0, 0, 1}, api::BorderStyle::Solid};
  border.radius.top_left = {60, 60};
  border.radius.top_right = {60, 60};
  // This corner would fit without scaling. It is here because the factor found for the crowded top
  // edge applies to all corners, which keeps their proportions.
  border.radius.bottom_left = {12, 6};
  const LayoutRect bounds{{0, 0}, {100, 200}};
  test::DisplayListWriter w(kPipe);
  w.push({DisplayItem::Border{props(bounds, kTag), bounds, {1, 2, 3, 4}, border}});
  rebuild(w);
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 1u);
  const auto* prim = p[0].kind.get<PrimitiveKind::NormalBorder>();
  ASSERT_TRUE(prim);
  // The builder only describes the border; no cache entries are attached to it at this stage.
  EXPECT_EQ(prim->cache_handles, StorageRange{});
  const NormalBorderKey& key = key_of(interners.normal_border, prim->data_handle);
  // 100 / 120 = 5/6: 60 → 50 and (12, 6) → (10, 5), in sixtieths.
  EXPECT_EQ(key.kind.border.radius.top_left, (api::LayoutSizeAu{3000, 3000}));
  EXPECT_EQ(key.kind.border.radius.top_right, (api::LayoutSizeAu{3000, 3000}));
  EXPECT_EQ(key.kind.border.radius.bottom_left, (api::LayoutSizeAu{600, 300}));
  EXPECT_EQ(key.kind.border.top.color, (api::ColorU{255, 0, 0, 255}));
  // Widths are interned in sixtieths too: 1, 2, 3 and 4 px become 60, 120, 180 and 240. They are
  // not scaled along with the radii.
  EXPECT_EQ(key.kind.widths, (api::LayoutSideOffsetsAu{60, 120, 180, 240}));
  EXPECT_EQ(hits().items.size(), 1u);
}

TEST_F(PrimitiveItemsTest, NinePatchBorderSources) {
  const LayoutRect bounds{{0, 0}, {100, 100}};
  // Width and height differ on purpose, so that a swap of the two is visible in the stretch sizes
  // checked at the end.
  auto nine = [](api::NinePatchBorderSource source) {
    api::NinePatchBorder n;
    n.source = source;
    n.width = 40;
    n.height = 10;
    n.slice = {1, 2, 3, 4};
    n.fill = true;
    n.repeat_horizontal = api::RepeatMode::Round;
    return n;
  };
  // These stops have colour but zero alpha, so the test depends on alpha alone. In the second list
  // one visible stop is enough to keep a linear gradient.
  const std::vector<api::GradientStop> clear_stops{{0, {1, 0, 0, 0}}, {1, {0, 1, 0, 0}}};
  const std::vector<api::GradientStop> stops{{0, {1, 0, 0, 1}}, {1, {0, 1, 0, 0}}};
  const api::LayoutSideOffsets widths{5, 5, 5, 5};
  test::DisplayListWriter w(kPipe);
  // A gradient border takes the stops pushed just before it, so each push_stops has to stay
  // directly ahead of its border. The image border needs none.
  w.push({DisplayItem::Border{props(bounds), bounds, widths, nine(api::ImageKey{{1}, 3})}})
      .push_stops(clear_stops)
      .push({DisplayItem::Border{props(bounds), bounds, widths,
                                 nine(api::LinearGradient{{0, 0}, {10, 0}})}})
      .push_stops(clear_stops)
      .push({DisplayItem::Border{props(bounds), bounds, widths,
                                 nine(api::RadialGradient{{5, 5}, {10, 20}, 0, 1})}})
      .push_stops(stops)
      .push({DisplayItem::Border{props(bounds), bounds, widths,
                                 nine(api::LinearGradient{{0, 0}, {10, 0}})}});
  rebuild(w);
  const std::vector<PrimitiveInstance> p = prims();
  // The transparent linear gradient is dropped; the radial one with the same stops is not.
  ASSERT_EQ(p.size(), 3u);

  const auto* image = p[0].kind.get<PrimitiveKind::ImageBorder>();
  ASSERT_TRUE(image);
  const ImageBorderKey& image_key = key_of(interners.image_border, image->data_handle);
  EXPECT_EQ(image_key.kind.request,
            (ImageRequest{api::ImageKey{{1}, 3}, api::ImageRendering::Auto, std::nullopt}));
  // The same descriptor is expected for the image, radial and linear sources. Vertical repeat was
  // not set, so it stays at Stretch, and the item's border widths are carried along in it.
  const NinePatchDescriptor expected{
      40, 10, {1, 2, 3, 4}, true, api::RepeatMode::Round, api::RepeatMode::Stretch, {}, widths};
  EXPECT_EQ(image_key.kind.nine_patch, expected);

  const auto* radial = p[1].kind.get<PrimitiveKind::RadialGradient>();
  ASSERT_TRUE(radial);
  const RadialGradientKey& radial_key = key_of(interners.radial_grad, radial->data_handle);
  EXPECT_EQ(radial_key.stops.size(), 2u);
  // The ratio is the horizontal radius over the vertical one: 10 / 20 = 0.5.
  EXPECT_FLOAT_EQ(radial_key.params.ratio_xy, 0.5f);
  EXPECT_EQ(radial_key.nine_patch, expected);

  // A gradient source repeats at (height, width) of the nine-patch.
  const auto* linear = p[2].kind.get<PrimitiveKind::LinearGradient>();
  ASSERT_TRUE(linear);
  const LinearGradientKey& linear_key = key_of(interners.linear_grad, linear->data_handle);
  EXPECT_EQ(linear_key.stretch_size, (LayoutSize{10, 40}));
  EXPECT_EQ(radial_key.stretch_size, (LayoutSize{10, 40}));
  EXPECT_EQ(linear_key.nine_patch, expected);
}

// ---- box shadows ----

TEST_F(PrimitiveItemsTest, BoxShadowRectanglesAndTheirClips) {
  using K = ClipItemKeyKind;
  using api::ClipMode;
  const api::BoxShadowClipMode outset = api::BoxShadowClipMode::Outset;
  const api::BoxShadowClipMode inset = api::BoxShadowClipMode::Inset;
  const LayoutRect box{{0, 0}, {20, 20}};
  const LayoutRect big{{0, 0}, {100, 100}};
  // One shadow with a uniform corner radius, the primitive rect it should produce and the clips
  // expected on it, in chain order.
  struct Case {
    const char* name;
    LayoutRect box;
    api::LayoutVector offset;
    float alpha, blur, spread, radius;
    api::BoxShadowClipMode mode;
    // None: nothing is added.
    std::optional<LayoutRect> prim_rect;
    // An unblurred outset shadow has the box cut out and is clipped to the shadow shape; an
    // unblurred inset one has the shadow shape cut out and is clipped to the box. With blur, the
    // shape's clip is replaced by a box_shadow clip, and the box's own clip comes first in both
    // modes.
    std::vector<K> clips;
  };
  // In the radius cases the corner grows or shrinks with the spread: 10 + 5 = 15, while 10 - 15
  // stops at 0 and leaves a plain rectangle clip.
  const api::BorderRadius no_radius = api::BorderRadius::zero();
  // An outset primitive is the box moved by the offset, grown by the spread and, if blurred, by
  // three times the blur rounded up. Blur 400 is capped at 300, so 900 per side gives 20 + 1800 =
  // 1820; blur 1.2 gives 3.6, rounded to 4, so 20 becomes 28 while the clip keeps 1.2. Spread -15
  // turns 20 into -10, so nothing is added. Inset spread works the other way: -10 puts the hole at
  // -10 to 110, and blur 5 narrows that to -5 to 105, still around the box.
  const std::vector<Case> cases = {
      {"colour alpha 0", box, {2, 0}, 0, 5, 5, 0, outset, std::nullopt, {}},
      {"outset, no blur, no offset, no spread", box, {0, 0}, 1, 0, 0, 0, outset, std::nullopt, {}},
      {"outset, no blur, offset (2, 0)",
       box,
       {2, 0},
       1,
       0,
       0,
       0,
       outset,
       LayoutRect{{2, 0}, {20, 20}},
       {K::rectangle(box, ClipMode::ClipOut), K::rectangle({{2, 0}, {20, 20}}, ClipMode::Clip)}},
      {"inset, no blur, spread 5",
       box,
       {0, 0},
       1,
       0,
       5,
       0,
       inset,
       box,
       {K::rectangle({{5, 5}, {10, 10}}, ClipMode::ClipOut), K::rectangle(box, ClipMode::Clip)}},
      {"outset spread -15, no blur", box, {0, 0}, 1, 0, -15, 0, outset, std::nullopt, {}},
      {"outset spread -15, blur 5", box, {0, 0}, 1, 5, -15, 0, outset, std::nullopt, {}},
      {"outset blur 400 as 300",
       box,
       {0, 0},
       1,
       400,
       0,
       0,
       outset,
       LayoutRect{{-900, -900}, {1820, 1820}},
       {K::rectangle(box, ClipMode::ClipOut),
        K::box_shadow({0, 0}, {20, 20}, no_radius, {{-900, -900}, {1820, 1820}}, 300, outset)}},
      {"outset blur 1.2 at a fractional origin",
       {{0.25f, 0.5f}, {20, 20}},
       {0, 0},
       1,
       1.2f,
       0,
       0,
       outset,
       LayoutRect{{-3.75f, -3.5f}, {28, 28}},
       {K::rectangle({{0.25f, 0.5f}, {20, 20}}, ClipMode::ClipOut),
        K::box_shadow({0.25f, 0.5f}, {20, 20}, no_radius, {{-3.75f, -3.5f}, {28, 28}}, 1.2f,
                      outset)}},
      {"inset, blur 5, spread -10: the blurred edge stays outside the box",
       big,
       {0, 0},
       1,
       5,
       -10,
       0,
       inset,
       std::nullopt,
       {}},
      {"inset, blur 5, spread 10",
       big,
       {0, 0},
       1,
       5,
       10,
       0,
       inset,
       big,
       {K::rectangle(big, ClipMode::Clip),
        K::box_shadow({0, 0}, {80, 80}, no_radius, {{-5, -5}, {110, 110}}, 5, inset)}},
      {"inset with a degenerate shadow rect keeps the box clip",
       box,
       {0, 0},
       1,
       5,
       15,
       0,
       inset,
       box,
       {K::rectangle(box, ClipMode::Clip)}},
      {"outset radius 10, spread 5",
       big,
       {1, 0},
       1,
       0,
       5,
       10,
       outset,
       LayoutRect{{-4, -5}, {110, 110}},
       {K::rounded_rect(big, api::BorderRadius::uniform(10), ClipMode::ClipOut),
        K::rounded_rect({{-4, -5}, {110, 110}}, api::BorderRadius::uniform(15), ClipMode::Clip)}},
      {"outset radius 10, spread -15",
       big,
       {1, 0},
       1,
       0,
       -15,
       10,
       outset,
       LayoutRect{{16, 15}, {70, 70}},
       {K::rounded_rect(big, api::BorderRadius::uniform(10), ClipMode::ClipOut),
        K::rectangle({{16, 15}, {70, 70}}, ClipMode::Clip)}},
  };
  snapping = false;  // the fractional origin stays fractional
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DisplayListWriter w(kPipe);
    w.push({DisplayItem::BoxShadow{props(c.box, kTag),
                                   c.box,
                                   c.offset,
                                   {0, 0, 0, c.alpha},
                                   c.blur,
                                   c.spread,
                                   api::BorderRadius::uniform(c.radius),
                                   c.mode}});
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    // A dropped shadow must leave neither an instance nor a hit-test entry. The rest of the loop
    // body reads p[0], so it has to be skipped.
    if (!c.prim_rect) {
      EXPECT_TRUE(p.empty());
      EXPECT_TRUE(hits().items.empty());
      continue;
    }
    ASSERT_EQ(p.size(), 1u);
    const PrimitiveInstance& prim = p[0];
    ASSERT_TRUE(prim.kind.get<PrimitiveKind::Rectangle>());
    // Only the origins are compared, with empty sizes on both sides. The size is not on the
    // instance but in the interned key, which is checked next.
    expect_rect({prim.prim_origin, {}}, {c.prim_rect->origin, {}});
    const PrimitiveKey& key =
        key_of(interners.prim, prim.kind.get<PrimitiveKind::Rectangle>()->data_handle);
    EXPECT_EQ(key.common.prim_size, c.prim_rect->size);
    // The shadow is drawn as a solid rectangle in its colour; its shape comes entirely from the
    // clips.
    EXPECT_EQ(key.kind, SolidPrimitive::rectangle({0, 0, 0, 255}));
    EXPECT_EQ(clips_of(prim), c.clips);
    // Only a blurred inset shadow keeps the item's own info, hit-test tag included.
    const bool keeps_info = c.mode == inset && c.blur != 0;
    EXPECT_EQ(hits().items.size(), keeps_info ? 1u : 0u);
  }
}

// ---- gradients ----

TEST_F(PrimitiveItemsTest, LinearGradientIsDroppedWhenNoStopIsVisible) {
  // All stops share the same offset, because just their alphas decide whether the gradient is
  // added.
  struct Case {
    const char* name;
    std::vector<float> alphas;
    bool added;
  };
  // One stop with alpha above zero keeps the gradient, even at 0.01. NaN compares false with any
  // number, so it does not count as visible, and an empty stop list has nothing visible either.
  const Case cases[] = {
      {"alphas 0, 0, 0", {0, 0, 0}, false},
      {"one alpha 0.01", {0, 0.01f, 0}, true},
      {"a NaN alpha and 0", {NAN, 0}, false},
      {"no stops", {}, false},
  };
  const LayoutRect bounds{{0, 0}, {100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<api::GradientStop> stops;
    for (float a : c.alphas) stops.push_back({0.5f, {1, 1, 1, a}});
    test::DisplayListWriter w(kPipe);
    w.push_stops(stops).push({DisplayItem::Gradient{
        props(bounds, kTag), bounds, {100, 100}, {}, {{0, 0}, {100, 0}, api::ExtendMode::Clamp}}});
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    EXPECT_EQ(p.size(), c.added ? 1u : 0u);
    EXPECT_EQ(hits().items.size(), c.added ? 1u : 0u);
    // A dropped gradient must not leave an unused entry in the store.
    EXPECT_EQ(builder->prim_store.linear_gradients.size(), c.added ? 1u : 0u);
  }
}

TEST_F(PrimitiveItemsTest, LinearGradientPointsAreOrderedLeftToRightThenTopToBottom) {
  struct Case {
    api::LayoutPoint start, end, expected_start, expected_end;
    bool reversed;
  };
  // Points are compared by x first: (100, 0) to (0, 0) is swapped. When x is equal, y decides, so
  // (5, 10) to (5, 0) is swapped and (5, 0) to (5, 10) is left as it is.
  const Case cases[] = {
      {{100, 0}, {0, 0}, {0, 0}, {100, 0}, true},
      {{5, 10}, {5, 0}, {5, 0}, {5, 10}, true},
      {{5, 0}, {5, 10}, {5, 0}, {5, 10}, false},
  };
  const LayoutRect bounds{{0, 0}, {100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start.x << "," << c.start.y);
    const std::vector<api::GradientStop> stops{{0, {1, 0, 0, 1}}, {1, {0, 0, 1, 1}}};
    test::DisplayListWriter w(kPipe);
    w.push_stops(stops).push({DisplayItem::Gradient{
        props(bounds), bounds, {100, 100}, {}, {c.start, c.end, api::ExtendMode::Repeat}}});
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), 1u);
    const auto* g = p[0].kind.get<PrimitiveKind::LinearGradient>();
    ASSERT_TRUE(g);
    const LinearGradientKey& key = key_of(interners.linear_grad, g->data_handle);
    EXPECT_EQ(key.start_point, c.expected_start);
    EXPECT_EQ(key.end_point, c.expected_end);
    // The swap is recorded in this flag instead of reordering the stops. Whoever uses the key has
    // to apply the flag, or a swapped gradient would run the wrong way.
    EXPECT_EQ(key.reverse_stops, c.reversed);
    // The stops keep their order.
    ASSERT_EQ(key.stops.size(), 2u);
    EXPECT_EQ(key.stops[0].color, (api::ColorU{255, 0, 0, 255}));
    EXPECT_EQ(key.extend_mode, api::ExtendMode::Repeat);
    EXPECT_EQ(key.common.prim_size, bounds.size);
  }
}

TEST_F(PrimitiveItemsTest, RadialGradientKeepsTransparentAndMissingStopsAndScalesItsRadii) {
  const LayoutRect bounds{{0, 0}, {100, 100}};
  test::DisplayListWriter w(kPipe);
  // No stops are pushed before this item. A linear gradient would be dropped in that case, but a
  // radial one is still built, with an empty stop list.
  w.push({DisplayItem::RadialGradient{props(bounds),
                                      bounds,
                                      {{50, 50}, {40, 20}, 0.25f, 0.75f, api::ExtendMode::Clamp},
                                      {60, 60},
                                      {50, 10}}});
  rebuild(w);
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 1u);
  const auto* g = p[0].kind.get<PrimitiveKind::RadialGradient>();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tile_range, StorageRange{});
  const RadialGradientKey& key = key_of(interners.radial_grad, g->data_handle);
  EXPECT_TRUE(key.stops.empty());
  // The offsets scale the horizontal radius: 0.25 * 40 = 10 and 0.75 * 40 = 30. The vertical
  // radius survives only through the ratio, 40 / 20 = 2.
  EXPECT_FLOAT_EQ(key.params.start_radius, 10);
  EXPECT_FLOAT_EQ(key.params.end_radius, 30);
  EXPECT_FLOAT_EQ(key.params.ratio_xy, 2);
  // 60 + 50 leaves no room for a second tile across; 60 + 10 does down.
  EXPECT_EQ(key.tile_spacing, (LayoutSize{0, 10}));
  EXPECT_EQ(key.stretch_size, (LayoutSize{60, 60}));
}

// ---- images ----

TEST_F(PrimitiveItemsTest, RepeatingImageSpacingIsDroppedWhenNoSecondTileFits) {
  // Tile size and spacing as written, then the spacing and primitive size expected after the
  // builder has adjusted them to 100 x 100 bounds.
  struct Case {
    LayoutSize stretch, spacing, expected_spacing, expected_size;
  };
  // Each axis is decided on its own, by whether a second tile would start inside the bounds. In
  // the third case 60 + 50 = 110 is past 100, so the horizontal spacing becomes 0 and the width
  // shrinks to the single tile's 60; downwards 40 + 10 = 50 fits, so spacing and height stay. In
  // the last, 40 + 50 = 90 still fits.
  const Case cases[] = {
      {{100, 100}, {10, 10}, {0, 0}, {100, 100}},
      {{40, 40}, {10, 10}, {10, 10}, {100, 100}},
      {{60, 40}, {50, 10}, {0, 10}, {60, 100}},
      {{40, 40}, {50, 10}, {50, 10}, {100, 100}},
  };
  const LayoutRect bounds{{0, 0}, {100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stretch.width << " " << c.spacing.width);
    test::DisplayListWriter w(kPipe);
    w.push({DisplayItem::RepeatingImage{props(bounds, kTag),
                                        bounds,
                                        c.stretch,
                                        c.spacing,
                                        api::ImageKey{{1}, 2},
                                        api::ImageRendering::Pixelated,
                                        api::AlphaType::Alpha,
                                        {1, 1, 1, 0.5f}}});
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), 1u);
    const auto* image = p[0].kind.get<PrimitiveKind::Image>();
    ASSERT_TRUE(image);
    const ImagePrimKey& key = key_of(interners.image, image->data_handle);
    EXPECT_EQ(key.kind.tile_spacing, c.expected_spacing);
    EXPECT_EQ(key.kind.stretch_size, c.stretch);
    EXPECT_EQ(key.common.prim_size, c.expected_size);
    // Half alpha is 127.5 of 255 and rounds up to 128.
    EXPECT_EQ(key.kind.color, (api::ColorU{255, 255, 255, 128}));
    EXPECT_EQ(key.kind.image_rendering, api::ImageRendering::Pixelated);
    EXPECT_EQ(key.kind.alpha_type, api::AlphaType::Alpha);
    ASSERT_EQ(hits().items.size(), 1u);
    // The hit-test rect shrinks together with the primitive, so the empty space beside a single
    // tile does not respond to hits.
    EXPECT_EQ(hits().items[0].rect.size, c.expected_size);
    EXPECT_EQ(builder->prim_store.images.size(), 1u);
  }
}

TEST_F(PrimitiveItemsTest, StretchEqualToTheUnsnappedBoundsTakesTheSnappedSize) {
  // The width is fractional so that snapping changes it. The first item's stretch width matches it
  // exactly, but its stretch height of 5 does not match 20, so the widths are what this test
  // compares.
  const LayoutRect bounds{{0, 0}, {10.3f, 20}};
  test::DisplayListWriter w(kPipe);
  w.push({DisplayItem::RepeatingImage{props(bounds),
                                      bounds,
                                      {10.3f, 5},
                                      {},
                                      api::ImageKey{{1}, 2},
                                      api::ImageRendering::Auto,
                                      api::AlphaType::PremultipliedAlpha,
                                      {1, 1, 1, 1}}})
      .push({DisplayItem::Image{props(bounds),
                                bounds,
                                api::ImageKey{{1}, 2},
                                api::ImageRendering::Auto,
                                api::AlphaType::PremultipliedAlpha,
                                {1, 1, 1, 1}}});
  // rebuild is not used because it calls make_builder without a scale, and this test needs 2. As
  // there, the node transforms have to be set between making the builder and building.
  builder.reset();
  make_builder(2.0f);
  builder->spatial_tree.node(kRootSpatialNodeIndex).snapping_transform = ScaleOffset{};
  builder->spatial_tree.node(kRootScrollNodeIndex).snapping_transform = ScaleOffset{};
  build(std::move(w).finish());
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 2u);
  // Both items must agree: the plain image has no stretch size of its own, and the repeating one
  // gave the unsnapped width. Left at 10.3, the tile would be narrower than its 10.5 primitive and
  // start to repeat.
  for (const PrimitiveInstance& prim : p) {
    const ImagePrimKey& key =
        key_of(interners.image, prim.kind.get<PrimitiveKind::Image>()->data_handle);
    // 10.3 at scale 2 snaps to 21 device pixels.
    EXPECT_FLOAT_EQ(key.kind.stretch_size.width, 10.5f);
    EXPECT_FLOAT_EQ(key.common.prim_size.width, 10.5f);
  }
}

TEST_F(PrimitiveItemsTest, YuvImagePlaneKeysPerLayout) {
  const api::ImageKey a{{1}, 7}, b{{1}, 8}, c{{1}, 9};
  struct Case {
    api::YuvData data;
    std::array<api::ImageKey, 3> planes;
    api::YuvFormat format;
  };
  // Planes fill the array from the front, and the slots a layout does not use hold a default key.
  // Without the separate format field, the key would not say how the planes are to be read.
  const Case cases[] = {
      {{api::YuvData::NV12{a, b}}, {a, b, {}}, api::YuvFormat::NV12},
      {{api::YuvData::Planar{a, b, c}}, {a, b, c}, api::YuvFormat::Planar},
      {{api::YuvData::Interleaved{a}}, {a, {}, {}}, api::YuvFormat::Interleaved},
  };
  const LayoutRect bounds{{0, 0}, {16, 16}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(int(cs.format));
    test::DisplayListWriter w(kPipe);
    w.push({DisplayItem::YuvImage{props(bounds), bounds, cs.data, api::ColorDepth::Color10,
                                  api::YuvColorSpace::Rec709, api::ColorRange::Full,
                                  api::ImageRendering::CrispEdges}});
    rebuild(w);
    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), 1u);
    const auto* yuv = p[0].kind.get<PrimitiveKind::YuvImage>();
    ASSERT_TRUE(yuv);
    // No segments have been built for the image yet, so the index must still be the invalid
    // marker.
    EXPECT_EQ(yuv->segment_set_index, SegmentSetIndex::INVALID());
    const YuvImageKey& key = key_of(interners.yuv_image, yuv->data_handle);
    // Comparing the whole struct also checks that depth, colour space, range and rendering mode
    // pass through unchanged.
    EXPECT_EQ(key.kind,
              (YuvImage{cs.planes, api::ColorDepth::Color10, cs.format, api::YuvColorSpace::Rec709,
                        api::ColorRange::Full, api::ImageRendering::CrispEdges}));
  }
}

}  // namespace
}  // namespace vexil
