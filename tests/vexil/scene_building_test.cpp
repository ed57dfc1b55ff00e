#include "vexil/src/scene_building.h"

#include "base/log.h"
#include "tests/support/death/exact_text.h"
#include "tests/support/display_list/display_list_writer.h"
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

constexpr const char* kTarget = "vexil::scene_building";
// The pipeline of the lists below; the default item properties name its root reference frame.
constexpr api::PipelineId kPipe{};
constexpr api::HitTestTag kTag{7, 3};

DisplayItem rect_item(const api::CommonItemProperties& common, float alpha = 1.0f) {
  return {DisplayItem::Rectangle{common, api::ColorF{1, 0, 0, alpha}}};
}

api::CommonItemProperties props(const LayoutRect& rect, std::optional<api::HitTestTag> tag = {}) {
  api::CommonItemProperties c = test::common_props(rect, kPipe);
  c.hit_test_tag = tag;
  return c;
}

// A builder set up as a scene build sets it up for the root pipeline: the two root frames, the
// root clip as no clip chain, and the root stacking context open.
class SceneBuilderTest : public ::testing::Test {
 protected:
  Scene scene;
  HashSet<api::PipelineId> output_pipelines;
  InternerSet interners;
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  std::optional<SceneBuilder> builder;

  // Call after adding nodes to `tree`.
  SceneBuilder& make_builder(float device_pixel_scale = 1.0f) {
    builder.emplace(scene, SharedFontInstanceMap{}, output_pipelines, FrameBuilderConfig{},
                    interners, PrimitiveStore{}, HitTestingScene{}, false);
    builder->spatial_tree = std::move(tree.tree);
    for (uint32_t i = 0; i < builder->spatial_tree.spatial_nodes.size(); ++i)
      builder->id_to_index_mapper.map_spatial_node(api::SpatialId::new_(i, kPipe),
                                                   SpatialNodeIndex{i});
    builder->id_to_index_mapper.add_clip_chain(api::ClipId::root(kPipe), ClipChainId::NONE, 0);
    FlattenedStackingContext root;
    root.pipeline_id = kPipe;
    root.snapper = SpaceSnapper::new_(kRootSpatialNodeIndex, device_pixel_scale);
    builder->stacking_context_stack.push_back(std::move(root));
    return *builder;
  }

  void build(api::BuiltDisplayList list, bool apply_pipeline_clip = true) {
    if (!builder) make_builder();
    api::BuiltDisplayListIter iter = list.iter();
    builder->build_items(iter, kPipe, apply_pipeline_clip);
  }

  // The instances of the root stacking context, in order.
  std::vector<PrimitiveInstance> prims() const {
    std::vector<PrimitiveInstance> out;
    for (const PrimitiveCluster& c : builder->stacking_context_stack.back().prim_list.clusters)
      out.insert(out.end(), c.prim_instances.begin(), c.prim_instances.end());
    return out;
  }
  const HitTestingScene& hits() const { return builder->hit_testing_scene; }
  const std::vector<ClipChainLink>& links() const { return builder->clip_store.chain_links; }
};

void expect_rect(const LayoutRect& actual, const LayoutRect& expected) {
  EXPECT_FLOAT_EQ(actual.origin.x, expected.origin.x);
  EXPECT_FLOAT_EQ(actual.origin.y, expected.origin.y);
  EXPECT_FLOAT_EQ(actual.size.width, expected.size.width);
  EXPECT_FLOAT_EQ(actual.size.height, expected.size.height);
}

// ---- the walk ----

TEST_F(SceneBuilderTest, ClosingItemAtTopLevelEndsTheWalkAndLeavesTheIteratorAfterIt) {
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
    ASSERT_EQ(prims().size(), 1u);
    EXPECT_FLOAT_EQ(prims()[0].prim_origin.x, 0);
    // The outer walk resumes with the item after the closing one.
    std::optional<api::DisplayItemRef> next = iter.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->item().tag(), 0);
  }
}

using SceneBuilderDeathTest = SceneBuilderTest;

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

TEST_F(SceneBuilderTest, DefaultItemPropertiesBuildAnUnclippedRectangle) {
  api::CommonItemProperties c;  // the invalid clip, the root reference frame of pipeline (0, 0)
  c.clip_rect = {{0, 0}, {10, 10}};
  c.hit_test_tag = kTag;
  test::DisplayListWriter w(kPipe);
  w.push(rect_item(c));
  build(std::move(w).finish());

  ASSERT_EQ(prims().size(), 1u);
  EXPECT_EQ(prims()[0].clip_chain_id, ClipChainId::NONE);
  EXPECT_TRUE(links().empty());
  // The item's own (invalid) chain is left out; the root stacking context's NONE is kept.
  ASSERT_EQ(hits().items.size(), 1u);
  EXPECT_EQ(hits().clip_chain_roots, std::vector<ClipChainId>{ClipChainId::NONE});
  EXPECT_EQ(hits().items[0].clip_chain_range_start, 0u);
  EXPECT_EQ(hits().items[0].clip_chain_range_end, 1u);
  EXPECT_EQ(hits().items[0].spatial_node_index, kRootSpatialNodeIndex);
}

TEST_F(SceneBuilderTest, HitTestRangeHoldsTheItemChainThenEveryStackingContextChainOutermostFirst) {
  make_builder();
  const ClipDataHandle handle{};
  const ClipChainId a = builder->clip_store.add_clip_chain_link(handle, {}, ClipChainId::NONE);
  const ClipChainId b = builder->clip_store.add_clip_chain_link(handle, {}, a);
  builder->id_to_index_mapper.add_clip_chain(api::ClipId::clip(1, kPipe), b, 1);
  for (ClipChainId sc_chain : {a, ClipChainId::INVALID, ClipChainId::NONE}) {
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
    const SpatialNodeIndex node =
        tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::identity());
    make_builder(c.device_pixel_scale);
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
    const ClipItemKey key{ClipItemKeyKind::rectangle(c.expected, api::ClipMode::Clip), node};
    EXPECT_TRUE(interners.clip.map().contains(key));
  }
}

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

TEST_F(SceneBuilderTest, PipelineRootClipAppliesOnlyWithTheApplyPipelineClipFlag) {
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "applied" : "not applied");
    builder.reset();
    tree = vx_test::SpatialTreeBuilder::with_roots();
    make_builder();
    // As a nested pipeline's root clip is: one node.
    const ClipChainId root_node =
        builder->clip_store.add_clip_chain_link({}, kRootSpatialNodeIndex, ClipChainId::NONE);
    builder->id_to_index_mapper.add_clip_chain(api::ClipId::root(kPipe), root_node, 1);
    test::DisplayListWriter w(kPipe);
    w.push(rect_item(props({{0, 0}, {10, 10}})));
    build(std::move(w).finish(), apply);
    ASSERT_EQ(prims().size(), 1u);
    EXPECT_EQ(prims()[0].clip_chain_id, apply ? root_node : ClipChainId::NONE);
  }
}

TEST_F(SceneBuilderTest, ItemsNamingUndefinedIdsAreSkippedWithOneWarningEach) {
  const api::SpatialId undefined_space = api::SpatialId::new_(40, kPipe);
  api::CommonItemProperties bad_space = props({{0, 0}, {10, 10}}, kTag);
  bad_space.spatial_id = undefined_space;
  api::CommonItemProperties bad_clip = props({{0, 0}, {10, 10}}, kTag);
  bad_clip.clip_id = api::ClipId::clip(41, kPipe);

  DisplayItem::PushStackingContext sc;
  sc.spatial_id = undefined_space;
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

  EXPECT_EQ(sink.messages(kTarget).size(), 6u);
  EXPECT_TRUE(sink.contains(kTarget,
                            "Rectangle names SpatialId(40, PipelineId(0, 0)), which the display "
                            "list has not defined; the item is skipped"));
  ASSERT_EQ(prims().size(), 1u);
  EXPECT_FLOAT_EQ(prims()[0].prim_origin.x, 50);
  EXPECT_TRUE(hits().items.empty());
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip(42, kPipe)), nullptr);
  EXPECT_EQ(builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip_chain(1, kPipe)), nullptr);
}

// ---- clips and clip chains ----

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
  const ClipChainId expected_parents[] = {ClipChainId::NONE, {0}, {1}, {2},
                                          ClipChainId::NONE, {4}, {5}, {6}};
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
  EXPECT_EQ(clip_entry->count, 4u);
  const auto* chain_entry =
      builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip_chain(5, kPipe));
  ASSERT_TRUE(chain_entry);
  EXPECT_EQ(chain_entry->id, ClipChainId{7});
  EXPECT_EQ(chain_entry->count, 0u);
  // A chain listing only another chain adds no node and stands for its parent.
  const auto* over = builder->id_to_index_mapper.get_clip_chain(api::ClipId::clip_chain(6, kPipe));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->id, ClipChainId{7});

  ASSERT_EQ(prims().size(), 1u);
  EXPECT_EQ(prims()[0].clip_chain_id, ClipChainId{3});
}

TEST_F(SceneBuilderTest, BuildClipChainAppendsFreshNodesOverTheParent) {
  make_builder();
  const ClipItemKey a{ClipItemKeyKind::rectangle({{0, 0}, {5, 5}}, api::ClipMode::Clip), {1}};
  const ClipItemKey b{ClipItemKeyKind::rectangle({{0, 0}, {5, 5}}, api::ClipMode::ClipOut), {1}};
  const ClipChainId p = builder->clip_store.add_clip_chain_link({}, {1}, ClipChainId::NONE);

  EXPECT_EQ(builder->build_clip_chain({}, p), p);
  EXPECT_EQ(builder->build_clip_chain({}, ClipChainId::INVALID), ClipChainId::NONE);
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
  EXPECT_EQ(interners.picture.map().at(PictureKey{{flags, {0, 0}}, Picture{key}}),
            pic->data_handle);
  EXPECT_EQ(instance.prim_origin, (geom::LayoutPoint{0, 0}));
  expect_rect(instance.local_clip_rect, {{-1e9f, -1e9f}, {2e9f, 2e9f}});
  EXPECT_EQ(instance.clip_chain_id, ClipChainId{2});
}

}  // namespace
}  // namespace vexil
