/*
 * Checks how a tile finds out what changed between two frames and which part of it is dirty. A
 * TileDescriptor holds a frame's primitives with flat dependency lists, and a PrimitiveComparer
 * reads two of them and names the first kind of difference it meets. The quadtree tests build on
 * that: clear starts a frame, add_prim files primitive indices into the leaves, update_dirty_rects
 * compares both frames leaf by leaf, and maybe_merge_or_split reshapes the tree from each leaf's
 * dirty history.
 */
#include "vexil/src/tile_node.h"

#include <gtest/gtest.h>

#include <functional>

#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/space.h"

namespace vexil {
namespace {

using geom::PictureRect;

constexpr api::ImageKey kImage{api::IdNamespace{1}, 7};
constexpr api::PropertyBindingId kBinding{api::IdNamespace{1}, 3};
constexpr SpatialNodeIndex kNode{4};

// One primitive with a clip, a transform, an image and a bound opacity.
TileDescriptor one_prim() {
  TileDescriptor d;
  // The last four numbers say how many entries of the dependency lists belong to this primitive,
  // so each has to match the pushes below; the last of them counts clips.
  d.prims.push_back({InternUid{10}, {5, 5}, {{0, 0}, {100, 50}}, 1, 1, 1, 1});
  d.clips.push_back(InternUid{20});
  d.transforms.push_back(kNode);
  d.images.push_back({kImage, 2});
  d.opacity_bindings.push_back(OpacityDependency::binding(kBinding));
  return d;
}

// Supplies what the comparer consults besides the descriptors. The defaults agree with one_prim(),
// so a comparison gives Equal until a case alters something.
struct CompareWorld {
  HashMap<SpatialNodeIndex, SpatialNodeDependency> nodes{{kNode, {}}};
  HashMap<api::PropertyBindingId, OpacityBindingInfo> bindings{{kBinding, {0.5f, false}}};
  uint32_t generation = 2;

  PrimitiveCompareResult compare(const TileDescriptor& prev, const TileDescriptor& curr,
                                 uint32_t prev_index = 0, uint32_t curr_index = 0) {
    auto gen = [this](const api::ImageKey&) { return generation; };
    PrimitiveComparer comparer(prev, curr, nodes, bindings, gen);
    return comparer.compare(prev_index, curr_index);
  }
};

// Each case edits the current descriptor or the world while the previous side stays a plain
// one_prim(). The two clip rect cases put the tolerance between 0.0005 and 0.002, and the last
// case shows precedence: with a clip and an image both changed, Clip is reported.
TEST(PrimitiveComparison, FirstDifferenceWinsInOrder) {
  struct Case {
    const char* name;
    std::function<void(TileDescriptor&, CompareWorld&)> change;
    PrimitiveCompareResult expected;
  };
  const Case cases[] = {
      {"unchanged", [](TileDescriptor&, CompareWorld&) {}, PrimitiveCompareResult::Equal},
      {"clip rect moved 0.0005",
       [](TileDescriptor& d, CompareWorld&) { d.prims[0].prim_clip_rect.origin.x += 0.0005f; },
       PrimitiveCompareResult::Equal},
      {"clip rect moved 0.002",
       [](TileDescriptor& d, CompareWorld&) { d.prims[0].prim_clip_rect.origin.x += 0.002f; },
       PrimitiveCompareResult::Descriptor},
      {"origin moved", [](TileDescriptor& d, CompareWorld&) { d.prims[0].origin.y += 1; },
       PrimitiveCompareResult::Descriptor},
      {"other primitive",
       [](TileDescriptor& d, CompareWorld&) { d.prims[0].prim_uid = InternUid{11}; },
       PrimitiveCompareResult::Descriptor},
      {"other clip", [](TileDescriptor& d, CompareWorld&) { d.clips[0] = InternUid{21}; },
       PrimitiveCompareResult::Clip},
      {"moved transform", [](TileDescriptor&, CompareWorld& w) { w.nodes[kNode].changed = true; },
       PrimitiveCompareResult::Transform},
      {"other transform",
       [](TileDescriptor& d, CompareWorld& w) {
         d.transforms[0] = SpatialNodeIndex{5};
         // The new node is registered as unchanged, so the result comes from the index differing
         // from the previous 4 and not from a missing entry.
         w.nodes[SpatialNodeIndex{5}] = {};
       },
       PrimitiveCompareResult::Transform},
      {"image generation grew", [](TileDescriptor&, CompareWorld& w) { w.generation = 3; },
       PrimitiveCompareResult::Image},
      {"image template removed",
       [](TileDescriptor&, CompareWorld& w) { w.generation = UINT32_MAX; },
       PrimitiveCompareResult::Image},
      {"binding changed",
       [](TileDescriptor&, CompareWorld& w) { w.bindings[kBinding].changed = true; },
       PrimitiveCompareResult::OpacityBinding},
      {"binding gone", [](TileDescriptor&, CompareWorld& w) { w.bindings.clear(); },
       PrimitiveCompareResult::OpacityBinding},
      {"constant instead of binding",
       [](TileDescriptor& d, CompareWorld&) {
         // The constant equals the binding's current value of 0.5, yet swapping a binding for a
         // constant still counts as a change.
         d.opacity_bindings[0] = OpacityDependency::constant(0.5f);
       },
       PrimitiveCompareResult::OpacityBinding},
      {"clip and image changed",
       [](TileDescriptor& d, CompareWorld& w) {
         d.clips[0] = InternUid{21};
         w.generation = 3;
       },
       PrimitiveCompareResult::Clip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompareWorld world;
    TileDescriptor curr = one_prim();
    c.change(curr, world);
    EXPECT_EQ(world.compare(one_prim(), curr), c.expected);
  }
}

// The same descriptor stands on both sides, but a clip count of 255 is treated as saturated: it
// may stand for more entries than it can express, so the comparison reports Clip.
TEST(PrimitiveComparison, SaturatedCountsNeverCompareEqual) {
  TileDescriptor d;
  d.prims.push_back({InternUid{1}, {0, 0}, {{0, 0}, {10, 10}}, 0, 0, 0, 255});
  d.clips.assign(255, InternUid{3});
  CompareWorld world;
  EXPECT_EQ(world.compare(d, d), PrimitiveCompareResult::Clip);
}

TEST(PrimitiveComparison, LaterPrimitivesReadTheirOwnDependencies) {
  // Two primitives; only the second one's clip differs, and the previous frame had an extra
  // primitive first, so each side's dependency lists are read from a different start.
  TileDescriptor prev;
  prev.prims.push_back({InternUid{1}, {0, 0}, {{0, 0}, {10, 10}}, 0, 0, 0, 2});
  prev.prims.push_back({InternUid{2}, {0, 0}, {{0, 0}, {10, 10}}, 0, 0, 0, 1});
  prev.prims.push_back({InternUid{3}, {0, 0}, {{0, 0}, {10, 10}}, 0, 0, 0, 1});
  prev.clips = {InternUid{100}, InternUid{101}, InternUid{102}, InternUid{103}};
  TileDescriptor curr;
  curr.prims.push_back({InternUid{2}, {0, 0}, {{0, 0}, {10, 10}}, 0, 0, 0, 1});
  curr.prims.push_back({InternUid{3}, {0, 0}, {{0, 0}, {10, 10}}, 0, 0, 0, 1});
  curr.clips = {InternUid{102}, InternUid{999}};

  CompareWorld world;
  auto gen = [](const api::ImageKey&) { return 0u; };
  PrimitiveComparer comparer(prev, curr, world.nodes, world.bindings, gen);
  // The previous clip counts 2, 1, 1 give primitive 1 the entry 102, which is also the first
  // current entry. The next call compares 103 with 999.
  EXPECT_EQ(comparer.compare(1, 0), PrimitiveCompareResult::Equal);
  EXPECT_EQ(comparer.compare(2, 1), PrimitiveCompareResult::Clip);
}

TEST(InvalidationReason, DebugTextsAndValues) {
  EXPECT_EQ(debug_string(InvalidationReason::content(PrimitiveCompareResult::Clip)),
            "Content { prim_compare_result: Clip }");
  EXPECT_EQ(debug_string(InvalidationReason::of(InvalidationReason::Kind::PrimCount)), "PrimCount");
  EXPECT_EQ(InvalidationReason::content(PrimitiveCompareResult::OpacityBinding).value(), 5);
  EXPECT_EQ(InvalidationReason::of(InvalidationReason::Kind::FractionalOffset).value(), 6);
  EXPECT_EQ(InvalidationReason::of(InvalidationReason::Kind::PrimCount).value(), 11);
}

// ---- quadtree ----

TileNode leaf(std::vector<uint32_t> curr, uint64_t tracker, uint64_t frames) {
  return {PictureRect{{0, 0}, {100, 100}}, TileNode::Leaf{{}, std::move(curr), tracker, frames}};
}

TileNode split_root() {
  TileNode root = TileNode::new_leaf();
  root.kind = TileNode::Node{
      {TileNode::new_leaf(), TileNode::new_leaf(), TileNode::new_leaf(), TileNode::new_leaf()}};
  // clear passes the tile's rectangle down the tree, so each child gets its 50×50 quadrant;
  // add_prim sorts primitives by these rectangles and has to come afterwards.
  root.clear({{0, 0}, {100, 100}});
  return root;
}

std::vector<uint32_t> curr_of(const TileNode& node) {
  return std::get<TileNode::Leaf>(node.kind).curr_indices;
}

TEST(TileNode, AddPrimRecordsEveryQuadrantItStrictlyOverlaps) {
  TileNode root = split_root();
  root.add_prim(0, {{40, 40}, {20, 20}});  // straddles the centre
  root.add_prim(1, {{50, 0}, {50, 50}});   // top-right only; touches top-left along x = 50
  root.add_prim(2, {{0, 50}, {50, 0}});    // zero height: in no quadrant
  const auto& children = std::get<TileNode::Node>(root.kind).children;
  // Children are ordered top-left, top-right, bottom-left, bottom-right. Primitive 0 spans 40 to
  // 60 on both axes, so it crosses x = 50 and y = 50 and lands in all four.
  EXPECT_EQ(curr_of(children[0]), (std::vector<uint32_t>{0}));
  EXPECT_EQ(curr_of(children[1]), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(curr_of(children[2]), (std::vector<uint32_t>{0}));
  EXPECT_EQ(curr_of(children[3]), (std::vector<uint32_t>{0}));
}

// The primitives sit in opposite quadrants and only the second changes its uid, so only the
// bottom-right leaf is dirty. The dirty area is that leaf's full 50×50 rectangle, not the
// primitive's 40×40 one.
TEST(TileNode, DirtyRectCoversOnlyTheLeavesWhosePrimitivesChanged) {
  TileDescriptor prev;
  prev.prims.push_back({InternUid{1}, {0, 0}, {{0, 0}, {40, 40}}, 0, 0, 0, 0});
  prev.prims.push_back({InternUid{2}, {60, 60}, {{60, 60}, {40, 40}}, 0, 0, 0, 0});
  TileDescriptor curr = prev;
  curr.prims[1].prim_uid = InternUid{3};

  TileNode root = split_root();
  for (uint32_t i = 0; i < 2; ++i) root.add_prim(i, prev.prims[i].prim_clip_rect);
  // This clear ends the first frame: the indices recorded so far become the previous ones and the
  // leaves start an empty current list. Without it both rounds would pile up in a single list.
  root.clear({{0, 0}, {100, 100}});
  for (uint32_t i = 0; i < 2; ++i) root.add_prim(i, curr.prims[i].prim_clip_rect);

  CompareWorld world;
  auto gen = [](const api::ImageKey&) { return 0u; };
  PrimitiveComparer comparer(prev, curr, world.nodes, world.bindings, gen);
  PrimitiveCompareCache cache;
  PictureRect dirty = PictureRect::zero();
  std::optional<InvalidationReason> reason;
  root.update_dirty_rects(comparer, cache, dirty, reason);
  EXPECT_EQ(dirty, (PictureRect{{50, 50}, {50, 50}}));
  EXPECT_EQ(reason, InvalidationReason::content(PrimitiveCompareResult::Descriptor));
  const auto& children = std::get<TileNode::Node>(root.kind).children;
  // Bit 0 of the tracker holds the outcome of the latest update: set for the changed leaf, clear
  // for the untouched one.
  EXPECT_EQ(std::get<TileNode::Leaf>(children[3].kind).dirty_tracker & 1, 1u);
  EXPECT_EQ(std::get<TileNode::Leaf>(children[0].kind).dirty_tracker & 1, 0u);
}

// Both sides use one descriptor, so comparing contents finds nothing; the leaf is dirtied because
// it holds one index for the previous frame and two for the current one.
TEST(TileNode, ChangedPrimitiveCountDirtiesWithPrimCount) {
  TileDescriptor d;
  d.prims.push_back({InternUid{1}, {0, 0}, {{0, 0}, {10, 10}}, 0, 0, 0, 0});
  TileNode root = TileNode::new_leaf();
  root.clear({{0, 0}, {100, 100}});
  root.add_prim(0, d.prims[0].prim_clip_rect);
  root.clear({{0, 0}, {100, 100}});
  root.add_prim(0, d.prims[0].prim_clip_rect);
  root.add_prim(0, d.prims[0].prim_clip_rect);  // the same primitive twice: counts differ

  CompareWorld world;
  auto gen = [](const api::ImageKey&) { return 0u; };
  PrimitiveComparer comparer(d, d, world.nodes, world.bindings, gen);
  PrimitiveCompareCache cache;
  PictureRect dirty = PictureRect::zero();
  std::optional<InvalidationReason> reason;
  root.update_dirty_rects(comparer, cache, dirty, reason);
  EXPECT_EQ(reason, InvalidationReason::of(InvalidationReason::Kind::PrimCount));
  EXPECT_EQ(dirty, (PictureRect{{0, 0}, {100, 100}}));
}

// A leaf splits when its level is below 3, more than 32 tracker bits are set and its frame count
// is above 64. The first case just meets all three limits (2, 33, 65); the others each miss
// exactly one by one.
TEST(TileNode, SplitsBusyLeavesDownToLevelTwo) {
  std::vector<PrimitiveDescriptor> prims = {
      {InternUid{1}, {0, 0}, {{10, 10}, {10, 10}}, 0, 0, 0, 0},   // top-left
      {InternUid{2}, {0, 0}, {{40, 40}, {20, 20}}, 0, 0, 0, 0}};  // every quadrant
  const uint64_t dirty_33 = (uint64_t{1} << 33) - 1;
  const uint64_t dirty_32 = (uint64_t{1} << 32) - 1;
  struct Case {
    uint32_t level;
    uint64_t tracker;
    uint64_t frames;
    bool splits;
  };
  const Case cases[] = {{2, dirty_33, 65, true},
                        {3, dirty_33, 65, false},
                        {0, dirty_32, 65, false},
                        {0, dirty_33, 64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TileNode node = leaf({0, 1}, c.tracker, c.frames);
    node.maybe_merge_or_split(c.level, prims);
    ASSERT_EQ(!node.is_leaf(), c.splits);
    if (!c.splits) continue;
    const auto& children = std::get<TileNode::Node>(node.kind).children;
    EXPECT_EQ(curr_of(children[0]), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(curr_of(children[3]), (std::vector<uint32_t>{1}));
    EXPECT_EQ(std::get<TileNode::Leaf>(children[0].kind).frames_since_modified, 0u);
  }
}

TEST(TileNode, MergesFourChildrenThatAllStayedDirtyOrAllStayedClean) {
  const std::vector<PrimitiveDescriptor> prims(4);
  struct Case {
    std::array<uint64_t, 4> trackers;
    bool merges;
  };
  // Children merge when all four trackers are full or all four are empty; a single child that
  // disagrees keeps them apart.
  const Case cases[] = {{{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}, true},
                        {{0, 0, 0, 0}, true},
                        {{UINT64_MAX, UINT64_MAX, UINT64_MAX, 0}, false}};
  for (const Case& c : cases) {
    TileNode node = leaf({}, 0, 0);
    TileNode::Node children;
    for (size_t i = 0; i < 4; ++i) {
      // The children hold {3, 0}, {3, 0}, {2, 0} and {2, 0}, so the expected {0, 2, 3} shows that
      // a merge sorts the indices and drops duplicates.
      children.children.push_back(leaf({static_cast<uint32_t>(3 - i / 2), 0}, c.trackers[i], 65));
    }
    node.kind = std::move(children);
    node.maybe_merge_or_split(0, prims);
    ASSERT_EQ(node.is_leaf(), c.merges);
    if (c.merges) {
      EXPECT_EQ(curr_of(node), (std::vector<uint32_t>{0, 2, 3}));
    }
  }
}

TEST(TileNode, DebugRectsByLeafState) {
  const auto mapper = SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_(
      kRootSpatialNodeIndex, geom::WorldRect{{0, 0}, {1000, 1000}});
  struct Case {
    uint64_t tracker;
    bool opaque;
    api::ColorF color;
  };
  // Bit 0 decides first: tracker 1 gives red even for an opaque tile. Tracker 2 has only an older
  // dirty bit, so it counts as clean and opacity picks green; a clean tile that is not opaque is
  // yellow.
  const Case cases[] = {
      {1, true, {1, 0, 0, 1}}, {2, true, {0, 0.5019608f, 0, 1}}, {0, false, {1, 1, 0, 1}}};
  for (const Case& c : cases) {
    std::vector<DebugShape> items;
    leaf({}, c.tracker, 0).draw_debug_rects(mapper, c.opaque, items, 2.0f);
    ASSERT_EQ(items.size(), 1u);
    const auto& rect = std::get<DebugShape::Rect>(items[0].value);
    // At a scale of 2 the 100×100 leaf covers 200×200 device pixels; taking 3 off every side
    // leaves 194×194 at (3, 3).
    EXPECT_EQ(rect.rect, (geom::DeviceRect{{3, 3}, {194, 194}}));
    EXPECT_EQ(rect.outer_color, c.color.scale_alpha(0.3f));
    EXPECT_EQ(rect.inner_color, c.color.scale_alpha(0.3f).scale_alpha(0.5f));
  }
}

}  // namespace
}  // namespace vexil
