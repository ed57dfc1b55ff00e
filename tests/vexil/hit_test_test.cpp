/*
 * Checks point queries against small hand-built scenes. A test declares spatial nodes, clip chains
 * and tagged items on a `HitTestScene`, then calls `hit_tester()`, which updates the spatial tree,
 * applies the queued clip inserts to a data store and builds the `HitTester` from the results. The
 * queries then go to `hit_test`, for the list of hit items, or to `find_node_under_point`, for the
 * spatial node to scroll. Nodes, clips and items have to be declared before `hit_tester()` runs,
 * because it works on the scene as it stands at that moment. The last tests cover broken clip
 * data, which has to end the process with an exact message.
 */
#include "vexil/src/hit_test.h"

#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/clip_node.h"
#include "vexil/src/intern.h"
#include "vexil_api/src/messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vexil {
namespace {

using geom::LayoutPoint;
using geom::LayoutRect;
using geom::LayoutTransform;
using geom::WorldPoint;
using vx_test::SpatialTreeBuilder;

constexpr api::PipelineId kPipeline = SpatialTreeBuilder::kPipeline;
constexpr api::PipelineId kOtherPipeline{1, 2};
// Origin and size, not two corners: it spans -1e6 to 1e6 on both axes. Tests use it where a
// rectangle must not decide the outcome, so that a miss can be put down to a clip or a node.
constexpr LayoutRect kEverywhere{{-1e6f, -1e6f}, {2e6f, 2e6f}};

using ClipDataStore = DataStore<ClipIntern, ClipNode>;

// The second half of the tag stays 0, because the helpers below compare just the first half.
api::HitTestTag tag(uint64_t value) { return {value, 0}; }

// A hand-built scene: a spatial tree, tagged items and the clip chains they name.
struct HitTestScene {
  SpatialTreeBuilder spatial = SpatialTreeBuilder::with_roots();
  HitTestingScene scene;
  ClipStore clip_store;
  // Holds one insert and one key per clip, pushed in step, until `hit_tester()` applies them to a
  // new store.
  InternUpdateList<ClipItemKey> clip_updates;

  // Appends a clip in `node`'s space to a chain and returns the new chain's id.
  ClipChainId clip(ClipItemKeyKind kind, SpatialNodeIndex node,
                   ClipChainId parent = ClipChainId::NONE) {
    // The slot is the number of keys queued so far, so it must be read before the push below. The
    // first clip gets slot 0, the second slot 1, with no gaps.
    const uint32_t slot = static_cast<uint32_t>(clip_updates.keys.size());
    clip_updates.updates.push_back({slot, InternUpdateKind::Insert});
    clip_updates.keys.push_back({std::move(kind), node});
    // The handle is written by hand from the slot instead of coming from an interner. It has
    // nothing to resolve to until `hit_tester()` has applied the queued inserts.
    return clip_store.add_clip_chain_link(ClipDataHandle{slot, 1, {}}, node, parent);
  }

  struct Item {
    uint64_t tag = 0;
    LayoutRect rect;
    SpatialNodeIndex node = kRootScrollNodeIndex;
    // Separate chains, each of which must keep the point. A clip's ancestors are not listed here,
    // since they are reached through the chain's parent.
    std::vector<ClipChainId> clip_chains = {};
    bool backface_visible = true;
    LayoutRect clip_rect = kEverywhere;
  };

  void add(const Item& item) {
    // An item names its chains as a half-open range in the scene's shared list, so the start is
    // read before the ids go in and the end after. In a scene whose first two items list two
    // chains each, the ranges are 0..2 and 2..4; an item without chains gets an empty range.
    const uint32_t start = scene.next_clip_chain_index();
    for (ClipChainId id : item.clip_chains) scene.add_clip_chain(id);
    scene.add_item({tag(item.tag), item.rect, item.clip_rect, start, scene.next_clip_chain_index(),
                    item.node, item.backface_visible});
  }

  // Updates the tree (panned by `pan`) and makes the hit tester, as the backend does after a
  // frame build.
  HitTester hit_tester(WorldPoint pan = {}) {
    // The tree has to be updated before the hit tester is built, since the node transforms it
    // takes over, including the effect of `pan`, depend on this.
    spatial.update(pan);
    // This store dies when the function returns, so the hit tester has to take what it needs from
    // the clips while it is being constructed.
    ClipDataStore store;
    InternProfileCounters counters;
    store.apply_updates(clip_updates, counters.clip);
    // `make_shared` copies the scene, so items added to the `HitTestScene` afterwards do not reach
    // a hit tester that was already made.
    return HitTester(std::make_shared<const HitTestingScene>(scene), spatial.tree, clip_store,
                     store);
  }
};

// Keeps the order of the result, topmost item first, so that tests can check stacking as well as
// membership.
std::vector<uint64_t> tags_of(const api::HitTestResult& result) {
  std::vector<uint64_t> tags;
  for (const api::HitTestResultItem& item : result.items) tags.push_back(item.tag.tag);
  return tags;
}

// By default it asks for every hit in every pipeline. Passing flags of 0 asks for the topmost hit
// alone.
std::vector<uint64_t> hit_tags(const HitTester& hit_tester, WorldPoint point,
                               uint8_t flags = api::kHitTestFindAll,
                               std::optional<api::PipelineId> pipeline = std::nullopt) {
  return tags_of(hit_tester.hit_test(HitTest(pipeline, point, flags)));
}

LayoutTransform rotation(float x, float y, float z, float degrees) {
  return LayoutTransform::rotation(x, y, z, geom::Angle<float>::from_degrees(degrees));
}

// ---- building the hit tester ----

TEST(HitTesterTest, NodesKeepTheirPipelineRootAndExternalScrollOffsetsUpToTheReferenceFrame) {
  HitTestScene s;
  SpatialTreeBuilder& b = s.spatial;
  // The scroll frames are nested on purpose: `outer` has 10 and `inner` 5, so `inner` must report
  // the sum, 15, and not just its own share.
  const SpatialNodeIndex outer =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 500}, 1, {0, 10});
  const SpatialNodeIndex inner = b.scroll_frame(outer, {{0, 0}, {100, 100}}, {100, 500}, 2, {0, 5});
  const SpatialNodeIndex sticky = b.sticky_frame(inner, StickyFrameData{});
  const SpatialNodeIndex frame = b.reference_frame(sticky, LayoutTransform::identity(), {20, 0});
  // The frame is put into the other pipeline by hand. That makes it the root expected for
  // `kOtherPipeline` below, while `nested`, which is in the same pipeline but further down, must
  // not replace it.
  b.tree.node(frame).pipeline_id = kOtherPipeline;
  const SpatialNodeIndex nested =
      b.scroll_frame(frame, {{0, 0}, {50, 50}}, {50, 80}, 3, {0, 7}, {}, kOtherPipeline);
  const HitTester ht = s.hit_tester();

  const struct {
    SpatialNodeIndex node;
    geom::LayoutVector external_scroll_offset;
  } cases[] = {
      {kRootScrollNodeIndex, {0, 0}},
      {outer, {0, 10}},
      {inner, {0, 15}},
      {sticky, {0, 15}},  // a sticky frame adds nothing but passes the walk on
      {frame, {0, 0}},    // a reference frame ends the walk
      {nested, {0, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ht.spatial_node(c.node).external_scroll_offset, c.external_scroll_offset)
        << c.node.value;
  }
  EXPECT_EQ(ht.pipeline_root_nodes.size(), 2u);
  EXPECT_EQ(ht.pipeline_root_nodes.at(kPipeline), kRootSpatialNodeIndex);
  EXPECT_EQ(ht.pipeline_root_nodes.at(kOtherPipeline), frame);
  // The viewport transform leaves out the node's own scroll offset; the content one has it.
  EXPECT_EQ(ht.spatial_node(inner).world_viewport_transform,
            (FastTransform<geom::LayoutPixel, geom::WorldPixel>::from_offset({0, -10})));
  // `outer` has moved the viewport of `inner` up by 10, and the content of `inner` moves up by its
  // own 5 on top of that: -10 - 5 = -15.
  EXPECT_EQ(ht.spatial_node(inner).world_content_transform,
            (FastTransform<geom::LayoutPixel, geom::WorldPixel>::from_offset({0, -15})));
}

// ---- hit_test ----

TEST(HitTesterTest, AnEmptySceneHitsNothing) {
  HitTestScene s;
  const HitTester ht = s.hit_tester();
  // Both kinds of query must cope with having no items: one gives an empty list, the other no
  // node.
  EXPECT_TRUE(ht.hit_test(HitTest(std::nullopt, {10, 10}, api::kHitTestFindAll)).items.empty());
  EXPECT_EQ(ht.find_node_under_point(HitTest(std::nullopt, {10, 10}, 0)), std::nullopt);
}

TEST(HitTesterTest, LaterItemsAreTopmostAndOnlyTheTopmostIsReportedWithoutFindAll) {
  HitTestScene s;
  s.add({.tag = 1, .rect = {{0, 0}, {100, 100}}});
  s.add({.tag = 2, .rect = {{50, 40}, {100, 100}}});
  const HitTester ht = s.hit_tester();

  // The point (60, 50) lies in both items. Without find-all the search ends at item 2, which was
  // added last and so is on top.
  EXPECT_EQ(hit_tags(ht, {60, 50}, 0), (std::vector<uint64_t>{2}));
  const api::HitTestResult all = ht.hit_test(HitTest(std::nullopt, {60, 50}, api::kHitTestFindAll));
  ASSERT_EQ(tags_of(all), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(all.items[0].pipeline, kPipeline);
  EXPECT_EQ(all.items[0].point_in_viewport, (LayoutPoint{60, 50}));
  // The item's origin is taken off the point: (60, 50) - (50, 40) = (10, 10). Item 1 starts at (0,
  // 0), so its relative point equals the viewport point.
  EXPECT_EQ(all.items[0].point_relative_to_item, (LayoutPoint{10, 10}));
  EXPECT_EQ(all.items[1].point_relative_to_item, (LayoutPoint{60, 50}));
  EXPECT_EQ(hit_tags(ht, {20, 20}), (std::vector<uint64_t>{1}));
}

TEST(HitTesterTest, ItemRectanglesAndClipRectanglesHoldTheirLeftAndTopEdgesButNotRightAndBottom) {
  HitTestScene s;
  s.add({.tag = 1, .rect = {{10, 10}, {20, 20}}});
  // Item 2 covers everything, so its clip rectangle alone decides whether it is hit. That
  // rectangle is the rectangle of item 1 moved right by 90.
  s.add({.tag = 2, .rect = kEverywhere, .clip_rect = {{100, 10}, {20, 20}}});
  const HitTester ht = s.hit_tester();

  const struct {
    WorldPoint point;
    bool hit;
  } cases[] = {
      {{10, 15}, true},  {{15, 10}, true},  {{29.99f, 29.99f}, true},
      {{30, 15}, false}, {{15, 30}, false}, {{9.99f, 15}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_tags(ht, c.point), c.hit ? std::vector<uint64_t>{1} : std::vector<uint64_t>{})
        << c.point.x << ", " << c.point.y;
    // The shift reuses each case for the clip rectangle: (10, 15) becomes (100, 15), on its left
    // edge, and (30, 15) becomes (120, 15), on its right edge. Shifted points have x of 99.99 or
    // more, beyond item 1, while the unshifted ones stay left of the clip, so a single tag is
    // expected each time.
    const WorldPoint in_clip{c.point.x + 90, c.point.y};
    EXPECT_EQ(hit_tags(ht, in_clip), c.hit ? std::vector<uint64_t>{2} : std::vector<uint64_t>{})
        << in_clip.x << ", " << in_clip.y;
  }
}

TEST(HitTesterTest, RoundedClipsMissTheCornerOutsideTheEllipseAndClipOutReversesThem) {
  for (api::ClipMode mode : {api::ClipMode::Clip, api::ClipMode::ClipOut}) {
    HitTestScene s;
    // Corner ellipses of 40 × 20 at the top left and a circle of 20 at the bottom right.
    api::BorderRadius radii;
    // The ellipse at the top left has its centre at (40, 20), one radius in from each edge. The
    // point (10, 10) is therefore 30 and 10 away from it, which gives the fractions worked out in
    // the cases.
    radii.top_left = {40, 20};
    radii.bottom_right = {20, 20};
    const ClipChainId chain = s.clip(
        ClipItemKeyKind::rounded_rect({{0, 0}, {100, 100}}, radii, mode), kRootScrollNodeIndex);
    s.add({.tag = 1, .rect = kEverywhere, .clip_chains = {chain}});
    const HitTester ht = s.hit_tester();

    const struct {
      WorldPoint point;
      bool inside;  // of the rounded rectangle, by (x/a)² + (y/b)² against 1 in the corner
    } cases[] = {
        {{10, 10}, true},   // (30/40)² + (10/20)² = 0.81
        {{5, 5}, false},    // (35/40)² + (15/20)² = 1.33
        {{85, 85}, true},   // 5·√2 from the circle's centre (80, 80)
        {{97, 97}, false},  // 17·√2 from it
        {{50, 50}, true},  {{150, 50}, false}, {{100, 50}, false},
    };
    for (const auto& c : cases) {
      // Clip-out keeps exactly the points that a plain clip drops. This includes (100, 50), which
      // lies on the right edge and so counts as outside the rectangle.
      const bool kept = mode == api::ClipMode::Clip ? c.inside : !c.inside;
      EXPECT_EQ(hit_tags(ht, c.point), kept ? std::vector<uint64_t>{1} : std::vector<uint64_t>{})
          << static_cast<int>(mode) << ": " << c.point.x << ", " << c.point.y;
    }
  }
}

TEST(HitTesterTest, EveryClipOfEveryChainOfTheItemMustKeepThePoint) {
  HitTestScene s;
  SpatialTreeBuilder& b = s.spatial;
  // A clip defined in a scrolled frame clips in that frame's space.
  const SpatialNodeIndex scrolled =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {200, 200}}, {200, 400}, 1, {0, 50});
  const ClipChainId outer = s.clip(
      ClipItemKeyKind::rectangle({{0, 0}, {100, 100}}, api::ClipMode::Clip), kRootScrollNodeIndex);
  // The clip covers y from 50 to 100 in the scrolled frame, and the scroll offset of 50 brings
  // that to 0 to 50 in the world. Testing the world point against the rectangle without mapping it
  // first would miss (10, 10). With `outer` as its parent, an item that names `inner` is cut by
  // both.
  const ClipChainId inner =
      s.clip(ClipItemKeyKind::rectangle({{0, 50}, {50, 50}}, api::ClipMode::Clip), scrolled, outer);
  const ClipChainId hole =
      s.clip(ClipItemKeyKind::rectangle({{20, 20}, {10, 10}}, api::ClipMode::ClipOut),
             kRootScrollNodeIndex);
  // Box shadows clip nothing; image masks clip to their rectangle.
  const ClipChainId shadow =
      s.clip(ClipItemKeyKind::box_shadow({0, 0}, {10, 10}, {}, {{0, 0}, {10, 10}}, 2,
                                         api::BoxShadowClipMode::Outset),
             kRootScrollNodeIndex);
  const ClipChainId mask =
      s.clip(ClipItemKeyKind::image_mask({api::ImageKey{}, {{0, 0}, {40, 100}}, true}),
             kRootScrollNodeIndex);
  // Two chains on one item are independent and both must pass. The point (25, 25) is within
  // `inner` but also in the hole from 20 to 30, so item 1 is lost there, while item 2, which does
  // not name the hole, is still hit.
  s.add({.tag = 1, .rect = kEverywhere, .clip_chains = {inner, hole}});
  // The shadow's rectangle is 10 wide, yet (25, 25) must still hit this item, which shows that the
  // shadow is passed over and that the mask, 40 wide, decides.
  s.add({.tag = 2, .rect = kEverywhere, .clip_chains = {shadow, mask}});
  const HitTester ht = s.hit_tester();

  const struct {
    WorldPoint point;
    std::vector<uint64_t> tags;
  } cases[] = {
      {{10, 10}, {2, 1}},  // inner's rect is (0, 0)–(50, 50) in the world
      {{10, 60}, {2}},     // outside inner
      {{60, 10}, {}},      // outside inner and the mask
      {{25, 25}, {2}},     // in the clip-out hole
      {{45, 10}, {1}},     // outside the mask only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_tags(ht, c.point), c.tags) << c.point.x << ", " << c.point.y;
  }
}

TEST(HitTesterTest, AChainAnsweredOnceIsCachedForTheQueryAlongWithItsAncestors) {
  HitTestScene s;
  const ClipChainId root = s.clip(
      ClipItemKeyKind::rectangle({{0, 0}, {100, 100}}, api::ClipMode::Clip), kRootScrollNodeIndex);
  const ClipChainId child =
      s.clip(ClipItemKeyKind::rectangle({{0, 0}, {50, 50}}, api::ClipMode::Clip),
             kRootScrollNodeIndex, root);
  const HitTester ht = s.hit_tester();

  // The query object is not const, because answering a chain writes into its `clip_chain_cache`.
  // The flags play no part here, since the clip check is called directly.
  HitTest test(std::nullopt, {75, 10}, 0);
  EXPECT_FALSE(ht.is_point_clipped_in_for_clip_chain({75, 10}, child, test));
  // The cache is indexed by chain: entry 0 is `root` and entry 1 is `child`. At x = 75 the point
  // is within the 100 of `root` but beyond the 50 of `child`, so the two entries differ.
  EXPECT_EQ(test.clip_chain_cache,
            (std::vector<ClipChainState>{ClipChainState::ClippedIn, ClipChainState::ClippedOut}));
  // The cache answers, whatever the point.
  EXPECT_FALSE(ht.is_point_clipped_in_for_clip_chain({10, 10}, child, test));
  // `NONE` stands for no clips at all, so it keeps any point and has no entry in the cache.
  EXPECT_TRUE(ht.is_point_clipped_in_for_clip_chain({10, 10}, ClipChainId::NONE, test));

  // A parent that fails fails its children without testing them.
  HitTest outside(std::nullopt, {150, 10}, 0);
  EXPECT_FALSE(ht.is_point_clipped_in_for_clip_chain({150, 10}, child, outside));
  EXPECT_EQ(outside.clip_chain_cache,
            (std::vector<ClipChainState>{ClipChainState::ClippedOut, ClipChainState::ClippedOut}));
}

TEST(HitTesterTest, AVeryLongClipChainIsWalkedWithoutRecursion) {
  HitTestScene s;
  ClipChainId chain = ClipChainId::NONE;
  // Each link has the one before it as its parent, giving a chain 200000 deep. A walk that called
  // itself once per link could run out of stack here, so the walk has to be a loop.
  for (int i = 0; i < 200000; ++i) {
    chain = s.clip(ClipItemKeyKind::rectangle({{0, 0}, {100, 100}}, api::ClipMode::Clip),
                   kRootScrollNodeIndex, chain);
  }
  // The item names the last link alone; the others are reached through the parents.
  s.add({.tag = 1, .rect = kEverywhere, .clip_chains = {chain}});
  const HitTester ht = s.hit_tester();
  EXPECT_EQ(hit_tags(ht, {10, 10}), (std::vector<uint64_t>{1}));
  // All the links have the same rectangle, so at x = 110 the very first ancestor fails, and that
  // result has to carry down the whole chain to the item.
  EXPECT_EQ(hit_tags(ht, {110, 10}), (std::vector<uint64_t>{}));
}

TEST(HitTesterTest, AQueryWithAPipelineSkipsItemsOfOtherPipelinesEvenOnTop) {
  HitTestScene s;
  const SpatialNodeIndex other = s.spatial.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}},
                                                        {100, 100}, 1, {}, {}, kOtherPipeline);
  s.add({.tag = 1, .rect = {{0, 0}, {100, 100}}});
  // Items carry no pipeline of their own. This one belongs to `kOtherPipeline` because its node
  // does.
  s.add({.tag = 2, .rect = {{0, 0}, {100, 100}}, .node = other});
  const HitTester ht = s.hit_tester();

  // Flags of 0 ask for one hit, yet the search must not stop at item 2 on top. It has to pass over
  // it and go on to item 1 below.
  EXPECT_EQ(hit_tags(ht, {10, 10}, 0, kPipeline), (std::vector<uint64_t>{1}));
  EXPECT_EQ(hit_tags(ht, {10, 10}, 0, kOtherPipeline), (std::vector<uint64_t>{2}));
  EXPECT_EQ(hit_tags(ht, {10, 10}, 0), (std::vector<uint64_t>{2}));
  // Scrolling looks at every pipeline.
  EXPECT_EQ(ht.find_node_under_point(HitTest(kPipeline, {10, 10}, 0)), other);
}

TEST(HitTesterTest, ViewportRelativePointsAreMappedThroughThePipelinesRootViewport) {
  HitTestScene s;
  const SpatialNodeIndex frame =
      s.spatial.reference_frame(kRootScrollNodeIndex, LayoutTransform::identity(), {100, 50});
  s.spatial.tree.node(frame).pipeline_id = kOtherPipeline;
  s.add({.tag = 1, .rect = {{0, 0}, {20, 20}}});
  // Both items have the same rectangle in their own space, but this one appears at (100, 50) in
  // the world. A query thus shows by its tag whether the point was mapped.
  s.add({.tag = 2, .rect = {{0, 0}, {20, 20}}, .node = frame});
  const HitTester ht = s.hit_tester();
  const uint8_t relative = api::kHitTestPointRelativeToPipelineViewport;

  const api::HitTestResult result = ht.hit_test(HitTest(kOtherPipeline, {5, 5}, relative));
  ASSERT_EQ(tags_of(result), (std::vector<uint64_t>{2}));
  EXPECT_EQ(result.items[0].point_in_viewport, (LayoutPoint{5, 5}));
  EXPECT_EQ(result.items[0].point_relative_to_item, (LayoutPoint{5, 5}));
  // Without a pipeline the point is a world point.
  EXPECT_EQ(hit_tags(ht, {5, 5}, relative), (std::vector<uint64_t>{1}));
  EXPECT_EQ(HitTest(std::nullopt, {5, 5}, relative).get_absolute_point(ht), (WorldPoint{5, 5}));
  // The root of the pipeline sits at (100, 50), so the relative point (5, 5) becomes (105, 55) in
  // the world.
  EXPECT_EQ(HitTest(kOtherPipeline, {5, 5}, relative).get_absolute_point(ht),
            (WorldPoint{105, 55}));

  // A pipeline the tree does not hold has nothing under any point.
  const api::PipelineId unknown{9, 9};
  EXPECT_TRUE(ht.hit_test(HitTest(unknown, {5, 5}, relative | api::kHitTestFindAll)).items.empty());
  // With no root node to map through, a relative point cannot be placed. The result is no node,
  // although scrolling otherwise ignores the pipeline of the query.
  EXPECT_EQ(ht.find_node_under_point(HitTest(unknown, {5, 5}, relative)), std::nullopt);
  EXPECT_TRUE(ht.hit_test(HitTest(unknown, {5, 5}, 0)).items.empty());
}

TEST(HitTesterTest, HitsUnderDifferentScrollFramesReportTheirOwnViewportPoints) {
  HitTestScene s;
  SpatialTreeBuilder& b = s.spatial;
  const SpatialNodeIndex first =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {200, 200}}, {200, 400}, 1, {0, 30});
  const SpatialNodeIndex second =
      b.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {200, 200}}, {200, 400}, 2, {0, 70});
  s.add({.tag = 1, .rect = {{0, 0}, {200, 400}}, .node = first});
  s.add({.tag = 2, .rect = {{0, 0}, {200, 400}}, .node = second});
  const HitTester ht = s.hit_tester();

  const api::HitTestResult result =
      ht.hit_test(HitTest(std::nullopt, {10, 10}, api::kHitTestFindAll));
  ASSERT_EQ(tags_of(result), (std::vector<uint64_t>{2, 1}));
  // The frame's scroll offset is taken off the point: 10 - 70 = -60 for `second`, and 10 - 30 =
  // -20 for `first`. Each hit must use its own frame's offset, not one left over from the item
  // examined before it.
  EXPECT_EQ(result.items[0].point_in_viewport, (LayoutPoint{10, -60}));
  EXPECT_EQ(result.items[1].point_in_viewport, (LayoutPoint{10, -20}));
  // The content moved up by each frame's offset.
  EXPECT_EQ(result.items[0].point_relative_to_item, (LayoutPoint{10, 80}));
  EXPECT_EQ(result.items[1].point_relative_to_item, (LayoutPoint{10, 40}));
}

TEST(HitTesterTest, ConsecutiveDuplicateHitsAppearOnce) {
  HitTestScene s;
  s.add({.tag = 1, .rect = {{0, 0}, {100, 100}}});
  s.add({.tag = 2, .rect = {{0, 0}, {100, 100}}});
  s.add({.tag = 1, .rect = {{0, 0}, {100, 100}}});
  s.add({.tag = 1, .rect = {{0, 0}, {100, 100}}});
  // Same tag at another origin: its point relative to the item differs.
  s.add({.tag = 1, .rect = {{5, 0}, {95, 100}}});
  const HitTester ht = s.hit_tester();
  // From the top, the item at x = 5 gives tag 1 with the relative point (5, 10), and the next
  // gives tag 1 with (10, 10), so both stay. The third repeats the second exactly and is dropped.
  // The first item added is equal to it as well, but tag 2 lies between them, so it is reported
  // again.
  EXPECT_EQ(hit_tags(ht, {10, 10}), (std::vector<uint64_t>{1, 1, 2, 1}));
}

TEST(HitTesterTest, ABackFacingNodeHitsOnlyItemsWhoseBackfaceIsVisible) {
  HitTestScene s;
  // Turned about the y axis at x = 100: the plane now covers x from 50 to 100.
  const SpatialNodeIndex turned =
      s.spatial.reference_frame(kRootScrollNodeIndex, rotation(0, 1, 0, 180), {100, 0});
  s.add({.tag = 1, .rect = {{0, 0}, {50, 50}}, .node = turned, .backface_visible = true});
  s.add({.tag = 2, .rect = {{0, 0}, {50, 50}}, .node = turned, .backface_visible = false});
  const HitTester ht = s.hit_tester();

  const api::HitTestResult result =
      ht.hit_test(HitTest(std::nullopt, {70, 10}, api::kHitTestFindAll));
  ASSERT_EQ(tags_of(result), (std::vector<uint64_t>{1}));
  // A half turn about x = 100 maps the item's x to 100 - x in the world, so the world x of 70 is
  // 30 on the item. The comparison allows a tolerance because the rotation is computed in floating
  // point.
  EXPECT_NEAR(result.items[0].point_relative_to_item.x, 30, 1e-4);
  EXPECT_NEAR(result.items[0].point_relative_to_item.y, 10, 1e-4);
  // Scrolling does not look at faces.
  EXPECT_EQ(ht.find_node_under_point(HitTest(std::nullopt, {70, 10}, 0)), turned);
}

TEST(HitTesterTest, ANodeThatCannotBeInvertedIsNeverHitAndItsClipsKeepNothing) {
  HitTestScene s;
  // A scale of 0 on x squashes the plane to a line, so the transform has no inverse and no world
  // point can be mapped into the node's space.
  const SpatialNodeIndex flat =
      s.spatial.reference_frame(kRootScrollNodeIndex, LayoutTransform::scale(0, 1, 1), {});
  const ClipChainId chain =
      s.clip(ClipItemKeyKind::rectangle(kEverywhere, api::ClipMode::Clip), flat);
  s.add({.tag = 1, .rect = kEverywhere});
  // This item sits in the root scroll frame and could be hit, but its clip lies in `flat`. The
  // point cannot be brought into the clip's space, so the clip drops it even though its rectangle
  // covers everything.
  s.add({.tag = 2, .rect = kEverywhere, .clip_chains = {chain}});
  s.add({.tag = 3, .rect = kEverywhere, .node = flat});
  const HitTester ht = s.hit_tester();
  EXPECT_EQ(hit_tags(ht, {0, 0}), (std::vector<uint64_t>{1}));
}

// ---- find_node_under_point ----

TEST(HitTesterTest, TheNodeUnderAPointIsThatOfTheTopmostItemThatHoldsIt) {
  HitTestScene s;
  const SpatialNodeIndex a =
      s.spatial.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 300}, 1);
  const SpatialNodeIndex b =
      s.spatial.scroll_frame(kRootScrollNodeIndex, {{0, 0}, {100, 100}}, {100, 300}, 2);
  const ClipChainId left = s.clip(
      ClipItemKeyKind::rectangle({{0, 0}, {50, 100}}, api::ClipMode::Clip), kRootScrollNodeIndex);
  s.add({.tag = 1, .rect = {{0, 0}, {100, 100}}, .node = a});
  s.add({.tag = 2, .rect = {{0, 0}, {100, 100}}, .node = b, .clip_chains = {left}});
  const HitTester ht = s.hit_tester();

  EXPECT_EQ(ht.find_node_under_point(HitTest(std::nullopt, {10, 10}, 0)), b);
  // The item of `b` is on top, but its clip ends at x = 50. At x = 60 the search has to carry on
  // down to the item of `a`.
  EXPECT_EQ(ht.find_node_under_point(HitTest(std::nullopt, {60, 10}, 0)), a);
  EXPECT_EQ(ht.find_node_under_point(HitTest(std::nullopt, {160, 10}, 0)), std::nullopt);
}

// A panned document hits, at every point, the item that the same items hit there when they sit in
// a reference frame at the pan: items in the root scroll frame, under a rounded clip, in a scrolled
// frame and in a rotated frame.
TEST(HitTesterTest, APannedDocumentHitsWhatAReferenceFrameAtThePanHits) {
  // Adds the same items under whichever base node it is given. The two scenes then differ just in
  // how the offset arises: from the pan, or from the origin of an extra reference frame.
  const auto scene = [](HitTestScene& s, SpatialNodeIndex base) {
    const ClipChainId rounded =
        s.clip(ClipItemKeyKind::rounded_rect({{40, 10}, {40, 40}}, api::BorderRadius::uniform(16),
                                             api::ClipMode::Clip),
               base);
    const SpatialNodeIndex scrolled =
        s.spatial.scroll_frame(base, {{0, 60}, {50, 30}}, {50, 90}, 1, {0, 12});
    const SpatialNodeIndex rotated =
        s.spatial.reference_frame(base, rotation(0, 0, 1, 30), {70, 60});
    s.add({.tag = 1, .rect = {{0, 0}, {30, 30}}, .node = base});
    s.add({.tag = 2, .rect = {{40, 10}, {40, 40}}, .node = base, .clip_chains = {rounded}});
    s.add({.tag = 3,
           .rect = {{0, 60}, {50, 60}},
           .node = scrolled,
           .clip_rect = {{0, 60}, {50, 30}}});
    s.add({.tag = 4, .rect = {{0, 0}, {20, 20}}, .node = rotated});
  };
  // The pans cover a shift up, a shift along both axes with no round numbers, and a shift far to
  // the left.
  for (const WorldPoint pan : {WorldPoint{0, -10}, WorldPoint{13, 7}, WorldPoint{-300, 0}}) {
    SCOPED_TRACE(testing::Message() << "pan " << pan.x << ", " << pan.y);
    HitTestScene panned;
    scene(panned, kRootScrollNodeIndex);
    HitTestScene rebased;
    scene(rebased, rebased.spatial.reference_frame(kRootScrollNodeIndex,
                                                   LayoutTransform::identity(), {pan.x, pan.y}));
    const HitTester panned_ht = panned.hit_tester(pan);
    const HitTester rebased_ht = rebased.hit_tester();
    // Counts the hits, because two hit testers that found nothing anywhere would also agree at
    // every point.
    size_t hits = 0;
    // The grid reaches left to -310, so that the items are still under it when the pan of -300
    // moves them there. A step of 3 is small against the smallest item, which is 20 wide.
    for (float y = -20; y < 140; y += 3) {
      for (float x = -310; x < 120; x += 3) {
        const std::vector<uint64_t> tags = hit_tags(rebased_ht, {x, y});
        hits += tags.size();
        EXPECT_EQ(hit_tags(panned_ht, {x, y}), tags) << x << ", " << y;
      }
    }
    EXPECT_GT(hits, 100u) << "the items are under the grid";
  }
}

// ---- broken invariants ----

TEST(HitTesterDeathTest, BadClipChainRangesAndIdsAreFatal) {
  // Goes round `HitTestScene::add`, which would work out a correct range. The scene's list holds
  // exactly one chain id, so 0..1 is the one non-empty range that fits.
  const auto hit_tester_with = [](uint32_t start, uint32_t end, ClipChainId root) {
    HitTestScene s;
    s.scene.add_clip_chain(root);
    s.scene.add_item({tag(1), kEverywhere, kEverywhere, start, end, kRootScrollNodeIndex, true});
    return s.hit_tester();
  };
  // The hit tester is built outside the death check, so construction must accept the bad range. It
  // is the query that slices the list and stops the process.
  const HitTester reversed = hit_tester_with(1, 0, ClipChainId::NONE);
  EXPECT_DEATH(reversed.hit_test(HitTest(std::nullopt, {1, 1}, 0)),
               vx_test::exact("slice index starts at 1 but ends at 0"));
  const HitTester beyond = hit_tester_with(0, 2, ClipChainId::NONE);
  EXPECT_DEATH(beyond.hit_test(HitTest(std::nullopt, {1, 1}, 0)),
               vx_test::exact("range end index 2 out of range for slice of length 1"));
  // This time the range is right but the id in it is not: no clips were added, so chain 3 has
  // nothing to index. Using `find_node_under_point` shows that the scrolling query follows the
  // chains too.
  const HitTester unknown_chain = hit_tester_with(0, 1, ClipChainId{3});
  EXPECT_DEATH(unknown_chain.find_node_under_point(HitTest(std::nullopt, {1, 1}, 0)),
               vx_test::exact("index out of bounds: the len is 0 but the index is 3"));
}

TEST(HitTesterDeathTest, AClipChainWhoseClipSlotIsEmptyIsFatal) {
  HitTestScene s;
  s.clip_store.add_clip_chain_link(ClipDataHandle{0, 1, {}}, kRootScrollNodeIndex,
                                   ClipChainId::NONE);
  ClipDataStore store;
  InternProfileCounters counters;
  // The slot is filled first and then emptied by the removal below, which carries no key. The
  // chain link made above still names slot 0.
  store.apply_updates(
      {{{0, InternUpdateKind::Insert}},
       {{ClipItemKeyKind::rectangle(kEverywhere, api::ClipMode::Clip), kRootScrollNodeIndex}}},
      counters.clip);
  store.apply_updates({{{0, InternUpdateKind::Remove}}, {}}, counters.clip);
  s.spatial.update();
  // Unlike a bad range, an empty slot is fatal while the hit tester is being built, because that
  // is when the clip behind each link is looked up.
  EXPECT_DEATH(
      HitTester(std::make_shared<const HitTestingScene>(), s.spatial.tree, s.clip_store, store),
      vx_test::exact("Bad datastore lookup"));
}

}  // namespace
}  // namespace vexil
