/*
 * Runs short, hand-written display lists through the scene builder and checks what it leaves
 * behind: primitive instances with their interned keys, clip chain nodes, hit-test entries,
 * spatial nodes, pictures and logged warnings. A test writes its items with a DisplayListWriter,
 * finishes the list and hands it to build(); tests that need the builder in a certain state call
 * make_builder() first and change it before building. The root stacking context is still open
 * after a build, so its content can be read directly, and popping it yields the root picture.
 * Builder and tree live in the fixture, so loops over cases renew both to start from nothing.
 */
#include "vexil/src/scene_building.h"

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/scene_builder/scene_builder_fixture.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexil {
namespace {

using api::DisplayItem;
using geom::LayoutRect;
using geom::LayoutSize;
using geom::LayoutVector;
using vx_test::expect_rect;
using vx_test::kPipe;
using vx_test::props;
using vx_test::SceneBuilderTest;

constexpr const char* kTarget = "vexil::scene_building";
constexpr api::HitTestTag kTag{7, 3};

// Opaque red unless told otherwise. The caller passes the common properties, so a test can pick
// the spatial node, clip and hit-test tag of the rectangle.
DisplayItem rect_item(const api::CommonItemProperties& common, float alpha = 1.0f) {
  return {DisplayItem::Rectangle{common, api::ColorF{1, 0, 0, alpha}}};
}

// ---- the walk ----

TEST_F(SceneBuilderTest, ClosingItemAtTopLevelEndsTheWalkAndLeavesTheIteratorAfterIt) {
  // Either kind of closing item ends the walk, though nothing in this list opened a level. The
  // iterator is shared with the caller, so its position on return matters as much as what was
  // built.
  for (const DisplayItem& closing : {DisplayItem{DisplayItem::PopStackingContext{}},
                                     DisplayItem{DisplayItem::PopReferenceFrame{}}}) {
    SCOPED_TRACE(closing.kind_name());
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    w.push(rect_item(props({{0, 0}, {10, 10}})))
        .push(closing)
        .push(rect_item(props({{20, 0}, {10, 10}})));
    api::BuiltDisplayList list = std::move(w).finish();
    make_builder();
    api::BuiltDisplayListIter iter = list.iter();
    builder->build_items(iter, kPipe, true);
    // The second rectangle, at x 20, must not have been built: there is one primitive, the one at
    // x 0.
    ASSERT_EQ(prims().size(), 1u);
    EXPECT_FLOAT_EQ(prims()[0].prim_origin.x, 0);
    // The outer walk resumes with the item after the closing one.
    std::optional<api::DisplayItemRef> next = iter.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->item().tag(), 0);
  }
}

using SceneBuilderDeathTest = SceneBuilderTest;

// build_items deals with closing items itself, so one that reaches build_item means that the walk
// went wrong. The item is taken straight from the iterator here so that build_items has no chance
// to consume it.
TEST_F(SceneBuilderDeathTest, ClosingItemGivenToBuildItemIsFatal) {
  test::DisplayListWriter w(kPipe);
  w.pop_stacking_context();
  api::BuiltDisplayList list = std::move(w).finish();
  make_builder();
  api::BuiltDisplayListIter iter = list.iter();
  std::optional<api::DisplayItemRef> item = iter.next();
  ASSERT_TRUE(item);
  EXPECT_DEATH(builder->build_item(*item, kPipe, true),
               vx_test::exact("Should have returned in parent method."));
}

// ---- rectangles, clears and hit-test areas ----

TEST_F(SceneBuilderTest, HitTestEntriesAndPrimitivesPerItem) {
  const LayoutRect r{{0, 0}, {10, 10}};
  struct Case {
    const char* name;
    DisplayItem item;
    size_t hit_items;
    size_t primitives;
  };
  // The hit-test entry and the primitive are decided separately. Alpha exactly 0 keeps the entry
  // and draws nothing; 0.001 × 255 = 0.255 rounds to 0 and yields neither; 0.002 × 255 = 0.51
  // rounds to 1 and yields both. Without a tag no entry is made.
  const Case cases[] = {
      {"hit-test area with a tag", {DisplayItem::HitTestArea{props(r, kTag)}}, 1, 0},
      {"hit-test area without a tag", {DisplayItem::HitTestArea{props(r)}}, 0, 0},
      {"rectangle alpha 0 with a tag", rect_item(props(r, kTag), 0.0f), 1, 0},
      {"rectangle alpha 0.001 (8-bit alpha 0)", rect_item(props(r, kTag), 0.001f), 0, 0},
      {"rectangle alpha 0.002 (8-bit alpha 1)", rect_item(props(r, kTag), 0.002f), 1, 1},
      {"rectangle without a tag", rect_item(props(r)), 0, 1},
      {"clear rectangle with a tag", {DisplayItem::ClearRect{props(r, kTag)}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    w.push(c.item);
    build(std::move(w).finish());
    EXPECT_EQ(hits().items.size(), c.hit_items);
    EXPECT_EQ(prims().size(), c.primitives);
    if (c.hit_items == 1) {
      const HitTestingItem& hit = hits().items[0];
      EXPECT_EQ(hit.tag, kTag);
      expect_rect(hit.rect, r);
      EXPECT_EQ(hit.spatial_node_index, kRootScrollNodeIndex);
      EXPECT_TRUE(hit.is_backface_visible);
    }
  }
}

// Size and colour live in the interned key and the position on the instance, so equal rectangles
// at different places can share a key. Opacity binding, segment set and visibility are still unset
// after the build.
TEST_F(SceneBuilderTest, RectangleAndClearAreInternedInstancesWithTheirPayloads) {
  test::DisplayListWriter w(kPipe);
  api::CommonItemProperties c = props({{5, 6}, {10, 20}});
  c.clip_rect = {{5, 6}, {10, 20}};
  w.push(rect_item(c, 0.5f)).push({DisplayItem::ClearRect{props({{0, 0}, {4, 4}})}});
  build(std::move(w).finish());

  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 2u);
  const auto* rect = p[0].kind.get<PrimitiveKind::Rectangle>();
  ASSERT_TRUE(rect);
  EXPECT_TRUE(rect->opacity_binding_index.is_none());
  EXPECT_EQ(rect->segment_set_index, SegmentSetIndex::INVALID());
  EXPECT_EQ(p[0].prim_origin, (geom::LayoutPoint{5, 6}));
  expect_rect(p[0].local_clip_rect, {{5, 6}, {10, 20}});
  EXPECT_TRUE(p[0].visibility_index.is_none());
  EXPECT_EQ(p[0].clip_chain_id, ClipChainId::NONE);
  // Alpha 0.5 is 127.5 of 255 and rounds to 128. The key holds the size (10, 20) but not the
  // origin (5, 6); at() throws when no such key was interned, which fails the test.
  const PrimitiveKey rect_key{{api::PrimitiveFlags{}, {10, 20}},
                              SolidPrimitive::rectangle(api::ColorU{255, 0, 0, 128})};
  EXPECT_EQ(interners.prim.map().at(rect_key), rect->data_handle);

  const auto* clear = p[1].kind.get<PrimitiveKind::Clear>();
  ASSERT_TRUE(clear);
  const PrimitiveKey clear_key{{api::PrimitiveFlags{}, {4, 4}}, SolidPrimitive::clear()};
  EXPECT_EQ(interners.prim.map().at(clear_key), clear->data_handle);
  // A clear never shares a cluster with other primitives.
  EXPECT_EQ(builder->stacking_context_stack.back().prim_list.clusters.size(), 2u);
}

// INVALID and NONE are kept apart: the instance keeps INVALID as it came, while the hit-test data
// drops INVALID and records NONE.
TEST_F(SceneBuilderTest, DefaultItemPropertiesKeepTheInvalidClipChainOnTheInstance) {
  api::CommonItemProperties c;  // the invalid clip, the root reference frame of pipeline (0, 0)
  c.clip_rect = {{0, 0}, {10, 10}};
  c.hit_test_tag = kTag;
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(c));
  build(std::move(w).finish());

  ASSERT_EQ(prims().size(), 1u);
  EXPECT_EQ(prims()[0].clip_chain_id, ClipChainId::INVALID);
  EXPECT_TRUE(links().empty());
  // The item's own (invalid) chain is left out; the root stacking context's NONE is kept.
  ASSERT_EQ(hits().items.size(), 1u);
  EXPECT_EQ(hits().clip_chain_roots, std::vector<ClipChainId>{ClipChainId::NONE});
  // The range is half open: start 0 and end 1 cover the single entry.
  EXPECT_EQ(hits().items[0].clip_chain_range_start, 0u);
  EXPECT_EQ(hits().items[0].clip_chain_range_end, 1u);
  EXPECT_EQ(hits().items[0].spatial_node_index, kRootSpatialNodeIndex);
}

// The recorded roots are the heads of chains, not all their nodes: b hangs over a, yet b alone
// stands for the item's chain. Then come the root context's NONE and the three pushed contexts' a,
// INVALID and NONE, of which INVALID is left out. That gives b, NONE, a, NONE.
TEST_F(SceneBuilderTest, HitTestRangeHoldsTheItemChainThenEveryStackingContextChainOutermostFirst) {
  make_builder();
  const ClipDataHandle handle{};
  const ClipChainId a = builder->clip_store.add_clip_chain_link(handle, {}, ClipChainId::NONE);
  const ClipChainId b = builder->clip_store.add_clip_chain_link(handle, {}, a);
  builder->id_to_index_mapper.add_clip_chain(api::ClipId::clip(1, kPipe), b, 1);
  for (ClipChainId sc_chain : {a, ClipChainId::INVALID, ClipChainId::NONE}) {
    // The contexts are put on the stack by hand to give each a chosen chain. The snapper is copied
    // from the context below so that items snap as they would have there.
    FlattenedStackingContext sc;
    sc.clip_chain_id = sc_chain;
    sc.snapper = builder->stacking_context_stack.back().snapper;
    builder->stacking_context_stack.push_back(std::move(sc));
  }
  api::CommonItemProperties c = props({{0, 0}, {10, 10}}, kTag);
  c.clip_id = api::ClipId::clip(1, kPipe);
  test::DisplayListWriter w(kPipe);
  w.push({DisplayItem::HitTestArea{c}}).push({DisplayItem::HitTestArea{c}});
  build(std::move(w).finish());

  const std::vector<ClipChainId> one_item{b, ClipChainId::NONE, a, ClipChainId::NONE};
  // The second item repeats the same four roots instead of sharing them, so its range runs from 4
  // to 8.
  std::vector<ClipChainId> both = one_item;
  both.insert(both.end(), one_item.begin(), one_item.end());
  EXPECT_EQ(hits().clip_chain_roots, both);
  ASSERT_EQ(hits().items.size(), 2u);
  EXPECT_EQ(hits().items[1].clip_chain_range_start, 4u);
  EXPECT_EQ(hits().items[1].clip_chain_range_end, 8u);
}

// ---- common properties ----

TEST_F(SceneBuilderTest, ItemsSnapToDevicePixels) {
  struct Case {
    const char* name;
    float device_pixel_scale;
    std::optional<float> node_offset_x;  // none: the item's node has no snapping transform
    LayoutRect rect;
    LayoutRect expected;
  };
  // Edges are snapped, not sizes. At scale 1, x 0.4 goes to 0 and the far edge 10.6 to 11, so a
  // width of 10.2 becomes 11; y 0.6 goes to 1 and 10.8 to 11, so the same height becomes 10. With
  // offset 0.3, 10.2 × 2 + 0.3 = 20.7 goes to 21 and is mapped back as (21 − 0.3) / 2.
  const Case cases[] = {
      // d = 20.6 → 21; 10.2 + 20.6 + 0.5 → 31: origin 21 / 2, width (31 − 21) / 2.
      {"scale 2", 2.0f, 0.0f, {{10.3f, 1}, {5.1f, 2}}, {{10.5f, 1}, {5.0f, 2}}},
      {"scale 2, offset 0.3", 2.0f, 0.3f, {{10.2f, 0}, {5.1f, 1}}, {{(21 - 0.3f) / 2, 0}, {5, 1}}},
      {"scale 1", 1.0f, 0.0f, {{0.4f, 0.6f}, {10.2f, 10.2f}}, {{0, 1}, {11, 10}}},
      {"no snapping transform",
       2.0f,
       std::nullopt,
       {{10.3f, 1}, {5.1f, 2}},
       {{10.3f, 1}, {5.1f, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    // The item gets a node of its own, so that its snapping transform can be given or taken away
    // without touching the root's.
    const SpatialNodeIndex node =
        tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::identity());
    make_builder(c.device_pixel_scale);
    // The transforms are set on the builder's own tree, so this has to come after make_builder()
    // and before the build that reads them.
    builder->spatial_tree.node(kRootSpatialNodeIndex).snapping_transform = ScaleOffset{};
    builder->spatial_tree.node(node).snapping_transform =
        c.node_offset_x ? std::optional(ScaleOffset{{1, 1}, {*c.node_offset_x, 0}}) : std::nullopt;

    // A clip and a rectangle with the same rectangle snap alike.
    test::DisplayListWriter w(kPipe);
    const api::SpaceAndClip space{api::SpatialId::new_(node.value, kPipe),
                                  api::ClipId::root(kPipe)};
    const api::ClipId clip = w.next_clip_id();
    w.push_clip({clip, space, c.rect, std::nullopt});
    api::CommonItemProperties item = props(c.rect);
    item.spatial_id = space.spatial_id;
    w.push(rect_item(item));
    build(std::move(w).finish());

    ASSERT_EQ(prims().size(), 1u);
    expect_rect({prims()[0].prim_origin, {}}, {c.expected.origin, {}});
    expect_rect(prims()[0].local_clip_rect, c.expected);
    // The clip's key must hold the same rectangle as the item. Snapped differently, a clip with
    // the item's bounds would cut into the rectangle by part of a pixel.
    const ClipItemKey key{ClipItemKeyKind::rectangle(c.expected, api::ClipMode::Clip), node};
    EXPECT_TRUE(interners.clip.map().contains(key));
  }
}

// An item is moved by the current reference frame offset plus the external scroll offsets found
// going up from its node, stopping at the first reference frame. From nested this is (100, 200) +
// (0, 1) + (3, 5) = (103, 206); outer's (0, 10) is not reached.
TEST_F(SceneBuilderTest,
       OffsetsAddReferenceFrameOffsetAndScrollOffsetsUpToTheNearestReferenceFrame) {
  const SpatialNodeIndex outer = tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}},
                                                   {100, 500}, 1, LayoutVector{0, 10});
  const SpatialNodeIndex frame = tree.reference_frame(outer, geom::LayoutTransform::identity());
  const SpatialNodeIndex inner =
      tree.scroll_frame(frame, {{0, 0}, {100, 100}}, {100, 500}, 2, LayoutVector{3, 5});
  const SpatialNodeIndex nested =
      tree.scroll_frame(inner, {{0, 0}, {100, 100}}, {100, 500}, 3, LayoutVector{0, 1});
  make_builder();
  builder->reference_frame_mapper.push_offset({100, 200});

  test::DisplayListWriter w(kPipe);
  // inner comes twice, the second time after nested, so an offset remembered for one node must not
  // be handed to another.
  for (SpatialNodeIndex node : {outer, inner, nested, inner}) {
    api::CommonItemProperties c = props({{0, 0}, {10, 10}});
    c.spatial_id = api::SpatialId::new_(node.value, kPipe);
    w.push(rect_item(c));
  }
  build(std::move(w).finish());

  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].prim_origin, (geom::LayoutPoint{100, 210}));
  // The scroll frame above the reference frame does not count.
  EXPECT_EQ(p[1].prim_origin, (geom::LayoutPoint{103, 205}));
  EXPECT_EQ(p[2].prim_origin, (geom::LayoutPoint{103, 206}));
  EXPECT_EQ(p[3].prim_origin, (geom::LayoutPoint{103, 205}));
}

// An item that names the pipeline's root clip gets that clip's chain with the flag on and NONE
// with it off.
TEST_F(SceneBuilderTest, PipelineRootClipAppliesOnlyWithTheApplyPipelineClipFlag) {
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "applied" : "not applied");
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    make_builder();
    // As a nested pipeline's root clip is: one node.
    const ClipChainId root_node =
        builder->clip_store.add_clip_chain_link({}, kRootSpatialNodeIndex, ClipChainId::NONE);
    // The root clip needs a real node here: with a chain of NONE both outcomes would look the
    // same.
    builder->id_to_index_mapper.add_clip_chain(api::ClipId::root(kPipe), root_node, 1);
    test::DisplayListWriter w(kPipe);
    w.push(rect_item(props({{0, 0}, {10, 10}})));
    build(std::move(w).finish(), apply);
    ASSERT_EQ(prims().size(), 1u);
    EXPECT_EQ(prims()[0].clip_chain_id, apply ? root_node : ClipChainId::NONE);
  }
}

// An undefined id costs the item a warning and the walk goes on. A skipped stacking context takes
// its whole content with it, without further warnings, so that the items after its closing item
// land in the right level.
TEST_F(SceneBuilderTest, ItemsNamingUndefinedIdsAreSkippedWithOneWarningEach) {
  const api::SpatialId undefined_space = api::SpatialId::new_(40, kPipe);
  api::CommonItemProperties bad_space = props({{0, 0}, {10, 10}}, kTag);
  bad_space.spatial_id = undefined_space;
  api::CommonItemProperties bad_clip = props({{0, 0}, {10, 10}}, kTag);
  bad_clip.clip_id = api::ClipId::clip(41, kPipe);

  DisplayItem::PushStackingContext sc;
  sc.spatial_id = undefined_space;
  // This reference frame has a known parent, so it is dropped because of the level around it and
  // not for its own ids.
  DisplayItem::PushReferenceFrame rf;
  rf.parent_spatial_id = api::SpatialId::root_reference_frame(kPipe);
  rf.id = api::SpatialId::new_(2, kPipe);

  test::DisplayListWriter w(kPipe);
  w.push(rect_item(bad_space))
      .push(rect_item(bad_clip))
      .push({DisplayItem::HitTestArea{bad_space}})
      .push_clip({api::ClipId::clip(42, kPipe),
                  {undefined_space, api::ClipId::root(kPipe)},
                  {{0, 0}, {5, 5}},
                  std::nullopt})
      .push_clip_chain({{1, kPipe}, std::nullopt}, {api::ClipId::clip(43, kPipe)})
      // The skipped level's content, a nested level of the other kind included, is consumed up
      // to its own closing item.
      .push_stacking_context(sc)
      .push(rect_item(props({{0, 0}, {1, 1}})))
      .push({rf})
      .push(rect_item(props({{0, 0}, {2, 2}})))
      .pop_reference_frame()
      .push(rect_item(props({{0, 0}, {3, 3}})))
      .pop_stacking_context()
      .push(rect_item(props({{50, 0}, {10, 10}})));
  log::CaptureSink sink(log::Level::Warn);
  build(std::move(w).finish());

  // One warning each for the two rectangles, the hit-test area, the clip, the clip chain and the
  // stacking context; the items inside the context add none.
  EXPECT_EQ(sink.messages(kTarget).size(), 6u);
  EXPECT_TRUE(sink.contains(kTarget,
                            "Rectangle names SpatialId(40, PipelineId(0, 0)), which the display "
                            "list has not defined; the item is skipped"));
  ASSERT_EQ(prims().size(), 1u);
  EXPECT_FLOAT_EQ(prims()[0].prim_origin.x, 50);
  EXPECT_TRUE(hits().items.empty());
  EXPECT_TRUE(links().empty());
  // A skipped definition leaves no entry, so an item that named one of these two ids later would
  // find nothing under it.
  EXPECT_EQ(builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip(42, kPipe)), nullptr);
  EXPECT_EQ(builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip_chain(1, kPipe)), nullptr);
}

// ---- clips and clip chains ----

// The mapper keeps the last id it found: a later definition of that id, or enough others to
// move the map's entries, must not leave it answering from before.
TEST(NodeIdToIndexMapperTest, LookupsAfterRedefinitionsAndGrowthGiveTheCurrentEntry) {
  NodeIdToIndexMapper mapper;
  const api::ClipId clip = api::ClipId::clip(1, kPipe);
  const api::SpatialId space = api::SpatialId::new_(2, kPipe);
  mapper.add_clip_chain(clip, ClipChainId{5}, 1);
  mapper.map_spatial_node(space, SpatialNodeIndex{3});
  // These lookups make both ids the remembered ones; without them the redefinitions below would
  // have no earlier answer to replace.
  ASSERT_EQ(mapper.get_clip_chain(clip)->id, ClipChainId{5});
  ASSERT_EQ(mapper.get_spatial_node_index(space), SpatialNodeIndex{3});

  mapper.add_clip_chain(clip, ClipChainId{6}, 2);
  mapper.map_spatial_node(space, SpatialNodeIndex{4});
  EXPECT_EQ(mapper.get_clip_chain(clip)->id, ClipChainId{6});
  EXPECT_EQ(mapper.get_clip_chain(clip)->count, 2u);
  EXPECT_EQ(mapper.get_spatial_node_index(space), SpatialNodeIndex{4});

  // Growing the maps moves their entries.
  for (uint64_t i = 10; i < 200; ++i) {
    // Ids from 10 to 199 stay clear of 1 and 2, so the entries under test may move but must keep
    // their values.
    mapper.add_clip_chain(api::ClipId::clip(i, kPipe), ClipChainId{static_cast<uint32_t>(i)}, 1);
    mapper.map_spatial_node(api::SpatialId::new_(i, kPipe),
                            SpatialNodeIndex{static_cast<uint32_t>(i)});
  }
  EXPECT_EQ(mapper.get_clip_chain(clip)->id, ClipChainId{6});
  EXPECT_EQ(mapper.get_spatial_node_index(space), SpatialNodeIndex{4});
  // A miss after a hit.
  EXPECT_EQ(mapper.get_clip_chain(api::ClipId::clip(1, api::PipelineId{9, 9})), nullptr);
  // The number is the same and the pipeline differs: the pipeline is part of the id.
  EXPECT_EQ(mapper.get_spatial_node_index(api::SpatialId::new_(2, api::PipelineId{9, 9})),
            std::nullopt);
}

// A clip becomes a run of nodes in the order rectangle, mask, then regions as listed, and the last
// node stands for the clip. The clip chain takes the clip's nodes from that last one upward and
// appends its copies in that order, which turns them round.
TEST_F(SceneBuilderTest, ClipWithMaskAndRegionsAppendsChainedNodesAndAClipChainCopiesThemReversed) {
  const SpatialNodeIndex scrolled = tree.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}},
                                                      {100, 500}, 1, LayoutVector{0, 10});
  make_builder();
  const api::SpaceAndClip space{api::SpatialId::new_(scrolled.value, kPipe),
                                api::ClipId::root(kPipe)};
  const api::ClipImageMask mask{api::ImageKey{{1}, 9}, {{1, 1}, {8, 8}}, true};
  const api::ComplexClipRegion r1{
      {{0, 0}, {20, 20}}, api::BorderRadius::uniform(4), api::ClipMode::Clip};
  // Every corner has a zero height: a rectangle, recorded as a complex clip all the same.
  api::BorderRadius flat;
  flat.top_left = {3, 0};
  const api::ComplexClipRegion r2{{{2, 2}, {10, 10}}, flat, api::ClipMode::ClipOut};

  test::DisplayListWriter w(kPipe);
  const api::ClipId clip = w.next_clip_id();
  w.push_clip({clip, space, {{0, 0}, {30, 30}}, mask}, {r1, r2});
  w.push_clip_chain({{5, kPipe}, std::nullopt}, {clip});
  // Chain 6 has chain 5 as its parent and lists it as well; the listing must not copy chain 5's
  // nodes a second time.
  w.push_clip_chain({{6, kPipe}, api::ApiClipChainId{5, kPipe}},
                    {api::ClipId::clip_chain(5, kPipe)});
  api::CommonItemProperties item = props({{0, 0}, {10, 10}});
  item.clip_id = clip;
  w.push(rect_item(item));
  build(std::move(w).finish());

  // Every shape moves by the scroll frame's external offset (0, 10).
  const ClipItemKey keys[] = {
      {ClipItemKeyKind::rectangle({{0, 10}, {30, 30}}, api::ClipMode::Clip), scrolled},
      {ClipItemKeyKind::image_mask({mask.image, {{1, 11}, {8, 8}}, true}), scrolled},
      {ClipItemKeyKind::rounded_rect({{0, 10}, {20, 20}}, r1.radii, api::ClipMode::Clip), scrolled},
      {ClipItemKeyKind::rectangle({{2, 12}, {10, 10}}, api::ClipMode::ClipOut), scrolled},
  };
  // The clip's own rectangle is the plain one. The last shape has a rectangle key too, but in
  // ClipOut mode, and counts as complex.
  const uint8_t kinds[] = {ClipLocalData::kRectangle, ClipLocalData::kComplex,
                           ClipLocalData::kComplex, ClipLocalData::kComplex};
  std::vector<ClipDataHandle> handles;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(interners.clip.map().contains(keys[i]));
    handles.push_back(interners.clip.map().at(keys[i]));
    EXPECT_EQ(interners.clip[handles[i]].clip_node_kind, kinds[i]);
  }

  // Four nodes for the clip, each over the previous; then their copies, last clip first.
  ASSERT_EQ(links().size(), 8u);
  // Nodes 0 to 3 form one chain and 4 to 7 another. Node 4 starts again at NONE, because chain 5
  // has no parent of its own to hang from.
  const ClipChainId expected_parents[] = {ClipChainId::NONE, {0}, {1}, {2},
                                          ClipChainId::NONE, {4}, {5}, {6}};
  // The copies reuse the interned clips: node 4 has the handle of node 3, node 5 that of node 2,
  // and so on to node 7 with that of node 0.
  const size_t expected_handle[] = {0, 1, 2, 3, 3, 2, 1, 0};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(links()[i].handle, handles[expected_handle[i]]);
    EXPECT_EQ(links()[i].parent_clip_chain_id, expected_parents[i]);
    EXPECT_EQ(links()[i].spatial_node_index, scrolled);
  }
  const auto* clip_entry = builder->id_to_index_mapper.get_clip_chain(clip);
  ASSERT_TRUE(clip_entry);
  EXPECT_EQ(clip_entry->id, ClipChainId{3});
  // Head and count together mark the clip's own nodes: 4 of them, going up from node 3.
  EXPECT_EQ(clip_entry->count, 4u);
  const auto* chain_entry =
      builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip_chain(5, kPipe));
  ASSERT_TRUE(chain_entry);
  EXPECT_EQ(chain_entry->id, ClipChainId{7});
  // No own nodes are recorded although four were appended, in line with a listed chain adding
  // nothing to the chain that lists it.
  EXPECT_EQ(chain_entry->count, 0u);
  // A chain listing only another chain adds no node and stands for its parent.
  const auto* over = builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip_chain(6, kPipe));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->id, ClipChainId{7});

  ASSERT_EQ(prims().size(), 1u);
  EXPECT_EQ(prims()[0].clip_chain_id, ClipChainId{3});
}

// Node numbers follow the order of appending: the parent is 0, a and b become 1 and 2, and the
// second a becomes 3.
TEST_F(SceneBuilderTest, BuildClipChainAppendsFreshNodesOverTheParent) {
  make_builder();
  const ClipItemKey a{ClipItemKeyKind::rectangle({{0, 0}, {5, 5}}, api::ClipMode::Clip), {1}};
  const ClipItemKey b{ClipItemKeyKind::rectangle({{0, 0}, {5, 5}}, api::ClipMode::ClipOut), {1}};
  const ClipChainId p = builder->clip_store.add_clip_chain_link({}, {1}, ClipChainId::NONE);

  // With no keys the parent comes back as it is, INVALID included. With keys, an INVALID parent
  // turns into NONE, as the last check shows.
  EXPECT_EQ(builder->build_clip_chain({}, p), p);
  EXPECT_EQ(builder->build_clip_chain({}, ClipChainId::INVALID), ClipChainId::INVALID);
  const ClipChainId last = builder->build_clip_chain({a, b}, p);
  EXPECT_EQ(last, ClipChainId{2});
  EXPECT_EQ(links()[1].parent_clip_chain_id, p);
  EXPECT_EQ(links()[2].parent_clip_chain_id, ClipChainId{1});
  // Only a keep-inside rectangle counts as plain.
  EXPECT_EQ(interners.clip[links()[1].handle].clip_node_kind, ClipLocalData::kRectangle);
  EXPECT_EQ(interners.clip[links()[2].handle].clip_node_kind, ClipLocalData::kComplex);
  // The same keys again: the same interned clips, new nodes.
  EXPECT_EQ(builder->build_clip_chain({a}, ClipChainId::INVALID), ClipChainId{3});
  EXPECT_EQ(links()[3].handle, links()[1].handle);
  EXPECT_EQ(links()[3].parent_clip_chain_id, ClipChainId::NONE);
}

// The id counts of a list's descriptor come from the host: counts beyond what the list's bytes
// can define are not taken as room to reserve, and the list builds as usual.
TEST_F(SceneBuilderTest, DescriptorIdCountsBeyondWhatTheListHoldsStillBuild) {
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(props({{0, 0}, {10, 10}})));
  const api::BuiltDisplayList written = std::move(w).finish();
  api::DisplayListDescriptor claimed = written.descriptor();
  // Room for this many entries could not be reserved, so a finished build shows that the claimed
  // count was not used as a size.
  claimed.total_clip_nodes = UINT64_MAX / 2;
  claimed.total_spatial_nodes = UINT64_MAX / 2;
  // The same claim goes into the scene's copy of the list and into the list being built, so
  // neither of them offers the true counts.
  scene.set_display_list(kPipe, api::Epoch{1},
                         api::BuiltDisplayList::from_data(written.data(), claimed), std::nullopt,
                         {100, 100}, {100, 100});
  build(api::BuiltDisplayList::from_data(written.data(), claimed));
  EXPECT_EQ(prims().size(), 1u);
}

// ---- pictures ----

TEST_F(SceneBuilderTest, PictureInstanceClipsNothingAndInternsItsKeyWithSizeZero) {
  api::PrimitiveFlags flags;
  flags.bits = 0;
  const PictureCompositeKey key = PictureCompositeKey::from(std::nullopt);
  const PrimitiveInstance instance =
      create_prim_instance(PictureIndex{4}, key, flags, ClipChainId{2}, interners);
  const auto* pic = instance.kind.get<PrimitiveKind::Picture>();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->pic_index, PictureIndex{4});
  EXPECT_EQ(pic->segment_set_index, SegmentSetIndex::INVALID());
  // The key is interned with no size, so pictures with equal flags and composite key share it
  // whatever they contain.
  EXPECT_EQ(interners.picture.map().at(PictureKey{{flags, {0, 0}}, Picture{key}}),
            pic->data_handle);
  EXPECT_EQ(instance.prim_origin, (geom::LayoutPoint{0, 0}));
  // Starting at -1e9 with a size of 2e9, the rectangle runs to 1e9 on both axes and is centred on
  // the origin.
  expect_rect(instance.local_clip_rect, {{-1e9f, -1e9f}, {2e9f, 2e9f}});
  EXPECT_EQ(instance.clip_chain_id, ClipChainId{2});
}

// ---- stacking contexts ----

DisplayItem::PushStackingContext sc_item(geom::LayoutPoint origin = {0, 0}) {
  // With the screen raster space and the remaining defaults the context changes nothing about
  // drawing and can be flattened. Tests start from this and alter the property they are about.
  DisplayItem::PushStackingContext sc;
  sc.origin = origin;
  sc.spatial_id = api::SpatialId::root_scroll_node(kPipe);
  sc.raster_space = api::RasterSpace::screen();
  return sc;
}

// How the list is split into clusters does not matter to the callers, so the instances are joined
// in list order.
std::vector<PrimitiveInstance> instances(const PrimitiveList& list) {
  std::vector<PrimitiveInstance> out;
  for (const PrimitiveCluster& c : list.clusters)
    out.insert(out.end(), c.prim_instances.begin(), c.prim_instances.end());
  return out;
}

std::vector<PrimitiveKind::Tag> tags(const std::vector<PrimitiveInstance>& list) {
  std::vector<PrimitiveKind::Tag> out;
  for (const PrimitiveInstance& i : list) out.push_back(i.kind.tag());
  return out;
}

PictureIndex pic_of(const PrimitiveInstance& instance) {
  // A failed check here does not stop the test, so an instance of another kind still gets an
  // answer, the index UINT32_MAX.
  const auto* pic = instance.kind.get<PrimitiveKind::Picture>();
  EXPECT_TRUE(pic);
  return pic ? pic->pic_index : PictureIndex{UINT32_MAX};
}

// The picture's blit reasons; none when it asks for no blit.
std::optional<uint32_t> blit_reasons(const PicturePrimitive& pic) {
  // No composite mode and a mode other than Blit both come out as none, so a caller that must tell
  // them apart has to look at composite_mode_request too.
  if (!pic.composite_mode_request) return std::nullopt;
  const auto* b = std::get_if<PictureCompositeMode::Blit>(&pic.composite_mode_request->value);
  if (!b) return std::nullopt;
  return b->reason.bits;
}

// Adds access to the builder's pictures, a way to close the root context, and a clip that either
// lets a context be flattened or forces a picture.
class StackingContextTest : public SceneBuilderTest {
 protected:
  const PicturePrimitive& picture(PictureIndex index) const {
    return builder->prim_store.picture(index);
  }
  // Pops the root stacking context and returns the root picture.
  const PicturePrimitive& pop_root() {
    // The build leaves the root context open. Closing it is what yields the root picture, and the
    // stack is empty afterwards, so this works once per builder.
    builder->pop_stacking_context();
    EXPECT_TRUE(builder->stacking_context_stack.empty());
    return picture(builder->root_pic_index);
  }
  // A clip of the root space holding a rectangle and, optionally, one rounded region.
  api::ClipId define_clip(test::DisplayListWriter& w, bool rounded) {
    // The clip is written into the list at this point, so this must be called before the item that
    // names the id is pushed.
    const api::ClipId id = w.next_clip_id();
    std::vector<api::ComplexClipRegion> regions;
    // The region has the clip's own bounds; its radius of 5 alone makes the clip more than a plain
    // rectangle.
    if (rounded)
      regions.push_back({{{0, 0}, {50, 50}}, api::BorderRadius::uniform(5), api::ClipMode::Clip});
    w.push_clip({id,
                 {api::SpatialId::root_scroll_node(kPipe), api::ClipId::root(kPipe)},
                 {{0, 0}, {50, 50}},
                 std::nullopt},
                regions);
    return id;
  }
};

TEST_F(StackingContextTest, EmptyStackingContextAddsNothingAndLeavesTheOffsetAlone) {
  test::DisplayListWriter w(kPipe);
  // The origin (30, 30) must be taken off again at the pop even though the context leaves nothing
  // behind: the rectangle stays at (1, 2) and does not go to (31, 32).
  w.push_stacking_context(sc_item({30, 30}))
      .pop_stacking_context()
      .push(rect_item(props({{1, 2}, {10, 10}})));
  build(std::move(w).finish());
  EXPECT_EQ(builder->stacking_context_stack.size(), 1u);
  EXPECT_TRUE(builder->prim_store.pictures.empty());
  ASSERT_EQ(prims().size(), 1u);
  EXPECT_EQ(prims()[0].prim_origin, (geom::LayoutPoint{1, 2}));
}

// Flattening moves the content into the parent. A plain rectangle clip needs no picture but still
// has to apply to that content, so its chain is carried by a push instance before it and a pop
// instance after it.
TEST_F(StackingContextTest, RedundantStackingContextIsFlattenedWithItsClipChainBracketed) {
  for (const bool clipped : {false, true}) {
    SCOPED_TRACE(clipped ? "plain rectangle clip" : "no clip");
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    DisplayItem::PushStackingContext sc = sc_item({5, 5});
    if (clipped) sc.clip_id = define_clip(w, false);
    // A rectangle ahead of the context shows that the brackets open after it and take in the
    // context's content alone.
    w.push(rect_item(props({{0, 0}, {4, 4}})))
        .push_stacking_context(sc)
        .push(rect_item(props({{1, 1}, {10, 10}})))
        .push(rect_item(props({{2, 2}, {10, 10}})))
        .pop_stacking_context();
    build(std::move(w).finish());

    EXPECT_TRUE(builder->prim_store.pictures.empty());
    const std::vector<PrimitiveInstance> p = prims();
    using Tag = PrimitiveKind::Tag;
    if (!clipped) {
      EXPECT_EQ(tags(p), (std::vector{Tag::Rectangle, Tag::Rectangle, Tag::Rectangle}));
    } else {
      ASSERT_EQ(tags(p), (std::vector{Tag::Rectangle, Tag::PushClipChain, Tag::Rectangle,
                                      Tag::Rectangle, Tag::PopClipChain}));
      EXPECT_EQ(p[1].clip_chain_id, ClipChainId{0});
      EXPECT_EQ(p[4].clip_chain_id, ClipChainId{0});
      expect_rect(p[1].local_clip_rect, kMaxLocalClipRect);
    }
    // Items inside move by the stacking context's origin.
    EXPECT_EQ(p[clipped ? 2 : 1].prim_origin, (geom::LayoutPoint{6, 6}));
  }
}

// Each case changes one thing about a context that could be flattened, and that is enough to keep
// its picture. Only the rounded clip also gives the picture a composite mode, a blit made for the
// clip.
TEST_F(StackingContextTest, StackingContextThatChangesDrawingGetsAPictureClippedByItsChain) {
  struct Case {
    const char* name;
    uint8_t flags;
    api::RasterSpace raster_space;
    bool rounded_clip;
    std::optional<uint32_t> blit_reasons;  // none: no composite mode
  };
  const Case cases[] = {
      {"backface hidden", 0, api::RasterSpace::screen(), false, std::nullopt},
      {"own slice", 3, api::RasterSpace::screen(), false, std::nullopt},
      {"local raster space", 1, api::RasterSpace::local(2), false, std::nullopt},
      {"rounded clip", 1, api::RasterSpace::screen(), true, BlitReason::CLIP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    test::DisplayListWriter w(kPipe);
    DisplayItem::PushStackingContext sc = sc_item();
    sc.prim_flags.bits = c.flags;
    sc.raster_space = c.raster_space;
    // The cases without a rounded clip get a plain one, so that the last check has a chain to
    // compare in each case.
    sc.clip_id = define_clip(w, c.rounded_clip);
    w.push_stacking_context(sc).push(rect_item(props({{0, 0}, {10, 10}}))).pop_stacking_context();
    build(std::move(w).finish());

    const std::vector<PrimitiveInstance> p = prims();
    ASSERT_EQ(p.size(), 1u);
    const PicturePrimitive& pic = picture(pic_of(p[0]));
    EXPECT_EQ(blit_reasons(pic), c.blit_reasons);
    EXPECT_EQ(pic.composite_mode_request.has_value(), c.blit_reasons.has_value());
    EXPECT_EQ(pic.raster_space_request, c.raster_space);
    EXPECT_EQ(instances(pic.prim_list).size(), 1u);
    // The picture instance carries the context's chain itself, so no push and pop instances
    // surround it.
    EXPECT_EQ(p[0].clip_chain_id, builder->id_to_index_mapper.get_clip_chain(*sc.clip_id)->id);
  }
}

// A blend needs something under it in the parent. The first context is the parent's first content,
// so its blend is dropped; the second has the first one's rectangle under it and keeps its own.
TEST_F(StackingContextTest, MixBlendNeedsContentUnderItAndIsolatesTheParent) {
  DisplayItem::PushStackingContext blend = sc_item();
  blend.mix_blend_mode = api::MixBlendMode::Multiply;
  test::DisplayListWriter w(kPipe);
  // First in the root: flattened, the blend dropped.
  w.push_stacking_context(blend)
      .push(rect_item(props({{0, 0}, {10, 10}})))
      .pop_stacking_context()
      // After other content: a MixBlend picture over the stacking context's own picture.
      .push_stacking_context(blend)
      .push(rect_item(props({{0, 0}, {10, 10}})))
      .pop_stacking_context();
  build(std::move(w).finish());

  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(tags(p), (std::vector{PrimitiveKind::Tag::Rectangle, PrimitiveKind::Tag::Picture}));
  const PicturePrimitive& mix = picture(pic_of(p[1]));
  EXPECT_EQ(mix.composite_mode_request,
            (PictureCompositeMode{PictureCompositeMode::MixBlend{api::MixBlendMode::Multiply}}));
  // Two pictures are nested here: the outer one blends, and the inner one holds the context's
  // content without a mode of its own.
  const std::vector<PrimitiveInstance> inner = instances(mix.prim_list);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(picture(pic_of(inner[0])).composite_mode_request, std::nullopt);

  const PicturePrimitive& root = pop_root();
  // A blending child makes its parent, here the root, an isolated blit, so that the blend works on
  // the parent's content and nothing behind it.
  EXPECT_EQ(blit_reasons(root), BlitReason::ISOLATE);
  EXPECT_EQ(builder->picture_cache_slice_count, 1u);
}

// The three nested contexts share a single 3D root. Content is cut wherever a nested context
// starts or ends: the outer context contributes members 1 and 5, the middle one 2 and 4, the
// innermost 3.
TEST_F(StackingContextTest, NestedPreserve3DContextsMakeOneRootListingEveryMemberInOrder) {
  DisplayItem::PushStackingContext p3d = sc_item();
  p3d.transform_style = api::TransformStyle::Preserve3D;
  test::DisplayListWriter w(kPipe);
  w.push_stacking_context(p3d)
      .push(rect_item(props({{1, 0}, {10, 10}})))
      .push_stacking_context(p3d)
      .push(rect_item(props({{2, 0}, {10, 10}})))
      .push_stacking_context(p3d)
      .push(rect_item(props({{3, 0}, {10, 10}})))
      .pop_stacking_context()
      .push(rect_item(props({{4, 0}, {10, 10}})))
      .pop_stacking_context()
      .push(rect_item(props({{5, 0}, {10, 10}})))
      .pop_stacking_context();
  build(std::move(w).finish());

  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 1u);
  const PicturePrimitive& root3d = picture(pic_of(p[0]));
  EXPECT_EQ(root3d.composite_mode_request, std::nullopt);
  ASSERT_TRUE(root3d.three_d_context.as_in());
  EXPECT_EQ(root3d.three_d_context.as_in()->ancestor_index, kRootSpatialNodeIndex);

  // Each member is a flat picture of the content between two nestings, in document order.
  const std::vector<PrimitiveInstance> members = instances(root3d.prim_list);
  ASSERT_EQ(members.size(), 5u);
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(i);
    const PicturePrimitive& member = picture(pic_of(members[i]));
    EXPECT_EQ(blit_reasons(member), BlitReason::PRESERVE_3D);
    ASSERT_TRUE(member.three_d_context.as_in());
    // Members are in the 3D context too, but carry no root data, as they are not its root.
    EXPECT_FALSE(member.three_d_context.as_in()->root_data);
    const std::vector<PrimitiveInstance> content = instances(member.prim_list);
    ASSERT_EQ(content.size(), 1u);
    // The rectangles were placed at x 1 to 5 in document order, so the member at index i must hold
    // the one at i + 1.
    EXPECT_FLOAT_EQ(content[0].prim_origin.x, static_cast<float>(i + 1));
  }
}

// As in CSS, a filter works on the flattened image of its content, which overrules the request for
// a shared 3D space.
TEST_F(StackingContextTest, Preserve3DWithAFilterStartsNoContext) {
  DisplayItem::PushStackingContext sc = sc_item();
  sc.transform_style = api::TransformStyle::Preserve3D;
  test::DisplayListWriter w(kPipe);
  // Filter ops are written ahead of the stacking context they belong to, not inside it.
  w.push_filter_ops({api::FilterOp{api::FilterOp::Grayscale{0.5f}}})
      .push_stacking_context(sc)
      .push(rect_item(props({{0, 0}, {10, 10}})))
      .pop_stacking_context();
  build(std::move(w).finish());
  const std::vector<PrimitiveInstance> p = prims();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(picture(pic_of(p[0])).three_d_context.is_out());
}

TEST_F(StackingContextTest, RootPopWithPictureCachingHoldsOneTileCachePerSlice) {
  make_builder();
  // Set on the builder's own config, as the builder exists already. Both values must be in place
  // before the root is popped, when the slices are made into pictures.
  builder->config.global_enable_picture_caching = true;
  builder->config.background_color = api::ColorF{0, 0, 1, 1};
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(props({{0, 0}, {10, 10}})));
  build(std::move(w).finish());

  const PicturePrimitive& root = pop_root();
  // With caching on, the root holds the tile cache picture of the slice, and the drawn content
  // sits one level further down in that picture.
  EXPECT_EQ(root.composite_mode_request, std::nullopt);
  const std::vector<PrimitiveInstance> slices = instances(root.prim_list);
  ASSERT_EQ(slices.size(), 1u);
  const PicturePrimitive& tile = picture(pic_of(slices[0]));
  EXPECT_EQ(tile.composite_mode_request, (PictureCompositeMode{PictureCompositeMode::TileCache{}}));
  ASSERT_TRUE(tile.tile_cache);
  EXPECT_EQ(tile.tile_cache->background_color, (api::ColorF{0, 0, 1, 1}));
  EXPECT_EQ(instances(tile.prim_list).size(), 1u);
  EXPECT_EQ(builder->tile_cache_pictures, std::vector{pic_of(slices[0])});
  EXPECT_TRUE(builder->picture_cache_spatial_nodes.contains(kRootSpatialNodeIndex));
}

using StackingContextDeathTest = StackingContextTest;

TEST_F(StackingContextDeathTest, HandingAnInstanceToA3DRootOutsideAnyContextIsFatal) {
  // A new builder has just its root stacking context, which is part of no 3D context, so the
  // search for a 3D root comes up empty.
  make_builder();
  PlacedPrimitiveInstance placed{
      create_prim_instance(PictureIndex{0}, {}, {}, ClipChainId::NONE, interners),
      kRootSpatialNodeIndex,
      {}};
  EXPECT_DEATH(builder->add_primitive_instance_to_3d_root(placed),
               vx_test::exact("Unable to find 3D root"));
}

// ---- spatial items and nested pipelines ----

TEST_F(SceneBuilderTest, ReferenceFrameOriginAddsTheStackingContextOffsetAndStartsAFreshScope) {
  test::DisplayListWriter w(kPipe);
  const api::SpatialId frame = w.next_spatial_id();
  DisplayItem::PushReferenceFrame rf;
  rf.origin = {10, 20};
  rf.parent_spatial_id = api::SpatialId::root_scroll_node(kPipe);
  rf.id = frame;
  api::CommonItemProperties inside = props({{1, 1}, {5, 5}});
  inside.spatial_id = frame;
  w.push_stacking_context(sc_item({5, 5}))
      .push({rf})
      .push(rect_item(inside))
      .pop_reference_frame()
      .pop_stacking_context();
  build(std::move(w).finish());

  const SpatialNodeIndex index = *builder->id_to_index_mapper.get_spatial_node_index(frame);
  const SpatialNode& node = builder->spatial_tree.node(index);
  ASSERT_TRUE(node.as_reference_frame());
  // The frame's own origin is still given in the stacking context's space: (10, 20) + (5, 5) =
  // (15, 25).
  EXPECT_EQ(node.as_reference_frame()->origin_in_parent_reference_frame, (LayoutVector{15, 25}));
  EXPECT_EQ(node.parent, kRootScrollNodeIndex);
  ASSERT_EQ(prims().size(), 1u);
  // Inside the frame the offset starts from zero. Adding (5, 5) here as well would count it twice,
  // since the frame's origin already includes it.
  EXPECT_EQ(prims()[0].prim_origin, (geom::LayoutPoint{1, 1}));
}

TEST_F(SceneBuilderTest, ScrollFrameGetsItsClipSnappedAndItsFrameRectAsGiven) {
  test::DisplayListWriter w(kPipe);
  DisplayItem::ScrollFrame sf;
  sf.clip_id = w.next_clip_id();
  sf.scroll_frame_id = w.next_spatial_id();
  sf.content_rect = {{30, 40}, {1000, 3000}};
  // The 0.3 tells the two uses of this rectangle apart: it is snapped for the clip and left as it
  // is for the viewport.
  sf.clip_rect = {{0.3f, 0}, {1000, 800}};
  sf.parent_space_and_clip = {api::SpatialId::root_scroll_node(kPipe), api::ClipId::root(kPipe)};
  sf.external_id = api::ExternalScrollId{7, kPipe};
  w.push_stacking_context(sc_item({0, 10})).push_scroll_frame(sf).pop_stacking_context();
  build(std::move(w).finish());

  const SpatialNode& node = builder->spatial_tree.node(
      *builder->id_to_index_mapper.get_spatial_node_index(sf.scroll_frame_id));
  const ScrollFrameData* scroll = node.as_scroll_frame();
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->frame_kind, ScrollFrameKind::Explicit);
  // Content size less the clip rectangle's size: 1000 − 1000 = 0 and 3000 − 800 = 2200. The
  // content origin (30, 40) plays no part.
  EXPECT_EQ(scroll->scrollable_size, (LayoutSize{0, 2200}));
  expect_rect(scroll->viewport_rect, {{0.3f, 10}, {1000, 800}});
  EXPECT_EQ(scroll->external_id, sf.external_id);
  const auto* clip = builder->id_to_index_mapper.get_clip_chain(sf.clip_id);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->count, 1u);
  // Here x 0.3 has gone to 0 and the far edge 1000.3 to 1000. The clip sits on the parent's node,
  // not on the scroll frame's, so it stays put while the content scrolls.
  EXPECT_TRUE(interners.clip.map().contains(
      {ClipItemKeyKind::rectangle({{0, 10}, {1000, 800}}, api::ClipMode::Clip),
       kRootScrollNodeIndex}));
}

TEST_F(SceneBuilderTest, StickyFrameMovesItsBoundsAndTakesThePipelineOfItsOwnId) {
  const api::PipelineId other{3, 4};
  DisplayItem::StickyFrame sticky;
  // The id belongs to another pipeline than the list does, so the check below can tell which of
  // the two the node took.
  sticky.id = api::SpatialId::new_(2, other);
  sticky.parent_spatial_id = api::SpatialId::root_scroll_node(kPipe);
  sticky.bounds = {{1, 2}, {30, 40}};
  sticky.margins.top = 5;
  test::DisplayListWriter w(kPipe);
  w.push_stacking_context(sc_item({10, 10})).push({sticky}).pop_stacking_context();
  build(std::move(w).finish());

  const SpatialNode& node =
      builder->spatial_tree.node(*builder->id_to_index_mapper.get_spatial_node_index(sticky.id));
  ASSERT_TRUE(node.as_sticky_frame());
  // The stacking context's origin is added: (1, 2) + (10, 10) = (11, 12). The size is not changed.
  expect_rect(node.as_sticky_frame()->frame_rect, {{11, 12}, {30, 40}});
  EXPECT_EQ(node.as_sticky_frame()->margins.top, 5.0f);
  EXPECT_EQ(node.pipeline_id, other);
  EXPECT_EQ(node.parent, kRootScrollNodeIndex);
}

// Puts the lists of further pipelines into the scene, which is where the builder finds the content
// of a nested pipeline item.
class NestedPipelineTest : public SceneBuilderTest {
 protected:
  static constexpr api::PipelineId kChild{9, 1};

  // Must be called before the build that nests the pipeline. The default content is 500 high, more
  // than the 200 of nested_item, so the nested root has something to scroll.
  void set_list(api::PipelineId pipeline, api::BuiltDisplayList list,
                LayoutSize content = {300, 500}) {
    scene.set_display_list(pipeline, api::Epoch{1}, std::move(list), std::nullopt, {300, 200},
                           content);
  }
  // The first argument is the pipeline to nest; the second is the one whose list holds the item,
  // and it supplies the parent space and clip. The default x of 100.3 lies off the pixel grid to
  // make snapping visible.
  static DisplayItem nested_item(api::PipelineId pipeline, api::PipelineId in,
                                 LayoutRect bounds = {{100.3f, 0}, {300, 200}}) {
    return {
        DisplayItem::NestedPipeline{bounds,
                                    bounds,
                                    {api::SpatialId::root_scroll_node(in), api::ClipId::root(in)},
                                    pipeline,
                                    false}};
  }
};

// The nested pipeline gets two spatial nodes, a reference frame at the item's position and a
// scroll frame for its content, and a root clip that its own items hang from.
TEST_F(NestedPipelineTest, NestedPipelineGetsASnappedFrameItsOwnRootsAndRootClip) {
  test::DisplayListWriter child(kChild);
  // A clip chain without a parent hangs off the nested pipeline's root clip.
  child.push_clip_chain({{1, kChild}, std::nullopt}, {})
      .push(rect_item(test::common_props({{0, 0}, {10, 10}}, kChild)));
  set_list(kChild, std::move(child).finish());
  make_builder();
  test::DisplayListWriter w(kPipe);
  w.push(nested_item(kChild, kPipe));
  build(std::move(w).finish());

  const auto& mapper = builder->id_to_index_mapper;
  const auto* root_clip = mapper.get_clip_chain(api::ClipId::root(kChild));
  ASSERT_TRUE(root_clip);
  EXPECT_EQ(root_clip->count, 1u);
  EXPECT_EQ(mapper.get_clip_chain(api::ClipId::clip_chain(1, kChild))->id, root_clip->id);
  // The chain stack and the depth are back where they were before the nested pipeline, so items
  // that follow it in the outer list are not taken for nested ones.
  EXPECT_EQ(builder->nested_pipeline_clip_chains, std::vector{ClipChainId::NONE});
  EXPECT_EQ(builder->nested_pipeline_depth, 0u);

  const SpatialNode& frame = builder->spatial_tree.node(
      *mapper.get_spatial_node_index(api::SpatialId::root_reference_frame(kChild)));
  ASSERT_TRUE(frame.as_reference_frame());
  // The x of 100.3 is snapped to 100. The frame carries the position, which is why the viewport
  // below starts at (0, 0).
  EXPECT_EQ(frame.as_reference_frame()->origin_in_parent_reference_frame, (LayoutVector{100, 0}));
  EXPECT_EQ(frame.pipeline_id, kChild);
  const SpatialNode& scroll = builder->spatial_tree.node(
      *mapper.get_spatial_node_index(api::SpatialId::root_scroll_node(kChild)));
  ASSERT_TRUE(scroll.as_scroll_frame());
  EXPECT_EQ(scroll.as_scroll_frame()->frame_kind, ScrollFrameKind::PipelineRoot);
  expect_rect(scroll.as_scroll_frame()->viewport_rect, {{0, 0}, {300, 200}});
  // Content (300, 500) less the item's (300, 200) leaves 300 to scroll, all of it vertical.
  EXPECT_EQ(scroll.as_scroll_frame()->scrollable_size, (LayoutSize{0, 300}));

  // The child's rectangle is clipped by the child's root clip.
  ASSERT_EQ(prims().size(), 1u);
  EXPECT_EQ(prims()[0].clip_chain_id, root_clip->id);
}

TEST_F(NestedPipelineTest, ThePipelineNestedInTheRootIsSlicedForCachingOnItsOwn) {
  constexpr api::PipelineId kGrandchild{9, 2};
  // The child: a rectangle on its root frame, then one in a scroll frame of its own, then the
  // grandchild, whose content never starts slices of its own.
  test::DisplayListWriter child(kChild);
  DisplayItem::ScrollFrame sf;
  sf.clip_id = api::ClipId::clip(1, kChild);
  sf.scroll_frame_id = api::SpatialId::new_(2, kChild);
  sf.content_rect = {{0, 0}, {100, 1000}};
  sf.clip_rect = {{0, 0}, {100, 100}};
  sf.parent_space_and_clip = {api::SpatialId::root_scroll_node(kChild), api::ClipId::root(kChild)};
  api::CommonItemProperties scrolled = test::common_props({{0, 0}, {10, 10}}, kChild);
  scrolled.spatial_id = sf.scroll_frame_id;
  // Each pipeline's content sits in a root stacking context of its own, as hosts write it.
  const auto root_sc = [](api::PipelineId pipeline) {
    DisplayItem::PushStackingContext sc = sc_item();
    // sc_item() names the scroll node of kPipe, so the pipeline at hand has to replace it.
    sc.spatial_id = api::SpatialId::root_scroll_node(pipeline);
    return sc;
  };
  // The scroll frame is written before the rectangle in it, because it defines the spatial id that
  // the rectangle names.
  child.push_stacking_context(root_sc(kChild))
      .push(rect_item(test::common_props({{0, 0}, {10, 10}}, kChild)))
      .push_scroll_frame(sf)
      .push(rect_item(scrolled))
      .push(nested_item(kGrandchild, kChild))
      .pop_stacking_context();
  set_list(kChild, std::move(child).finish());
  test::DisplayListWriter grandchild(kGrandchild);
  grandchild.push_stacking_context(root_sc(kGrandchild))
      .push(rect_item(test::common_props({{0, 0}, {10, 10}}, kGrandchild)))
      .pop_stacking_context();
  set_list(kGrandchild, std::move(grandchild).finish());
  make_builder();
  // The root's own content comes first: under the root's slicing it would share the child's
  // first slice.
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(props({{0, 0}, {10, 10}}))).push(nested_item(kChild, kPipe));
  build(std::move(w).finish());

  // Sliced when the child's root stacking context closed: its root content, its scroll frame.
  EXPECT_TRUE(builder->picture_caching_initialized);
  EXPECT_EQ(builder->picture_cache_slice_count, 2u);
  const std::vector<PrimitiveCluster>& clusters =
      builder->stacking_context_stack.back().prim_list.clusters;
  // A slice begins at a cluster flagged with a break, so the flags in cluster order show where the
  // content was cut.
  std::vector<bool> breaks;
  for (const PrimitiveCluster& c : clusters)
    breaks.push_back((c.flags & PrimitiveCluster::SLICE_BREAK_BEFORE) != 0);
  // The root's rectangle was not part of it; the grandchild's joins the scroll frame's slice.
  ASSERT_GE(breaks.size(), 3u);
  EXPECT_FALSE(breaks[0]);
  EXPECT_TRUE(breaks[1]);
  EXPECT_TRUE(breaks[2]);
  for (size_t i = 3; i < breaks.size(); ++i) EXPECT_FALSE(breaks[i]) << i;
}

// An absent pipeline is passed over without a warning. One that already contains the item is
// refused with a warning, as entering it again would nest without end.
TEST_F(NestedPipelineTest, MissingOrSelfNestingPipelineAddsNothing) {
  constexpr api::PipelineId kMissing{5, 5};
  // The child nests the root pipeline, which nests the child again.
  test::DisplayListWriter child(kChild);
  child.push(rect_item(test::common_props({{0, 0}, {10, 10}}, kChild)))
      .push(nested_item(kPipe, kChild));
  set_list(kChild, std::move(child).finish());
  // Called twice: one list goes into the scene, where the child's nested item could find it, and
  // the other is built.
  auto root_list = [] {
    test::DisplayListWriter w(kPipe);
    w.push(nested_item(kMissing, kPipe))
        .push(nested_item(kPipe, kPipe))
        .push(nested_item(kChild, kPipe));
    return std::move(w).finish();
  };
  set_list(kPipe, root_list());
  make_builder();
  // The build starts at the root's items and not at a nested pipeline item, so the root has to be
  // put on the path of open pipelines by hand.
  builder->pipeline_path.insert(kPipe);
  log::CaptureSink sink(log::Level::Warn);
  build(root_list());

  // Only the child entered the scene: two roots plus the child's two frames, one root clip.
  EXPECT_EQ(builder->spatial_tree.spatial_nodes.size(), 4u);
  EXPECT_EQ(links().size(), 1u);
  EXPECT_EQ(builder->id_to_index_mapper.get_clip_chain(api::ClipId::root(kMissing)), nullptr);
  EXPECT_EQ(prims().size(), 1u);
  // One warning for the root nesting itself directly and one for the child nesting the root.
  EXPECT_EQ(sink.messages(kTarget).size(), 2u);
  EXPECT_TRUE(sink.contains(kTarget,
                            "NestedPipeline names PipelineId(0, 0), which contains this item; the "
                            "item is skipped"));
}

}  // namespace
}  // namespace vexil
