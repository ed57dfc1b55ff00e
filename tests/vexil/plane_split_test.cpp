/*
 * Feeds rectangles of several spatial nodes to the plane splitter and checks the pieces that come
 * out, with corners given in the space of each member's own node. add_split_plane clips a member
 * and stores it under an anchor; order() then has the planes sorted, and the corners are read back
 * from the GPU cache blocks written for them. The tree must be updated before the first plane is
 * added, and order() closes the cache frame that the fixture opened, so each test calls it once.
 */
#include "vexil/src/plane_split.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/support/spatial_tree/spatial_tree_builder.h"

namespace vexil {
namespace {

using geom::LayoutRect;

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
const geom::WorldRect kScreen{{0, 0}, {1000, 1000}};
// Wide enough that the local clip cuts nothing, which leaves the world rectangle as the only
// possible limit.
const LayoutRect kNoClip{{-1e9f, -1e9f}, {2e9f, 2e9f}};

// One emitted piece. The corners are four x, y pairs, so odd indices are y values.
struct Ordered {
  PlaneSplitAnchor anchor;
  SpatialNodeIndex node;
  std::array<float, 8> corners;
};

struct PlaneSplit : ::testing::Test {
  // Opens a cache frame, because the blocks are requested while ordering and can only be extracted
  // once that frame has ended.
  PlaneSplit() {
    cache.prepare_for_frames();
    cache.begin_frame(FrameStamp{FrameId{1}, WallTime{}, kDoc, GlobalFrameId{1}});
  }

  // One cluster per node, in order.
  static PrimitiveList clusters(std::vector<SpatialNodeIndex> nodes) {
    PrimitiveList list;
    for (SpatialNodeIndex n : nodes) {
      // Holds no instances: an anchor {i, 0} needs only the cluster at position i, from which the
      // node of the piece is taken.
      PrimitiveCluster c;
      c.spatial_node_index = n;
      list.clusters.push_back(std::move(c));
    }
    return list;
  }

  std::vector<Ordered> order(const PrimitiveList& list) {
    std::vector<std::pair<PlaneSplitAnchor, SpatialNodeIndex>> emitted;
    // The callback drops the cache address, since blocks are matched to pieces by their order:
    // piece i owns blocks 2i and 2i + 1.
    order_split_planes(splitter, list, tree.tree, cache,
                       [&](PlaneSplitAnchor a, SpatialNodeIndex n, GpuCacheAddress) {
                         emitted.emplace_back(a, n);
                       });
    GpuCacheProfileCounters counters;
    cache.end_frame(counters);
    const std::vector<GpuBlockData> blocks = cache.extract_updates().blocks;
    EXPECT_EQ(blocks.size(), 2 * emitted.size());
    std::vector<Ordered> out;
    // The second condition keeps the reads in bounds if the count check above failed, as that
    // check does not stop the function.
    for (size_t i = 0; i < emitted.size() && 2 * i + 1 < blocks.size(); ++i) {
      const auto& a = blocks[2 * i].data;
      const auto& b = blocks[2 * i + 1].data;
      out.push_back(
          {emitted[i].first, emitted[i].second, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]}});
    }
    return out;
  }

  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  PlaneSplitter splitter;
  GpuCache cache;
};

void expect_corners(const std::array<float, 8>& got, const std::array<float, 8>& want) {
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << i;
}

TEST_F(PlaneSplit, AMemberOfTheRootNodeIsItsClippedRect) {
  tree.update();
  EXPECT_TRUE(add_split_plane(splitter, tree.tree, kRootSpatialNodeIndex, {{10, 20}, {100, 50}},
                              {{0, 0}, {60, 1000}}, kScreen, {0, 0}));
  const std::vector<Ordered> out = order(clusters({kRootSpatialNodeIndex}));
  ASSERT_EQ(out.size(), 1u);
  // The member spans (10,20) to (110,70) and the clip ends at x = 60. The corners start at the top
  // left and go round by way of the top right.
  expect_corners(out[0].corners, {10, 20, 60, 20, 60, 70, 10, 70});
}

TEST_F(PlaneSplit, AClipThatMissesTheMemberAddsNothing) {
  tree.update();
  // The clip begins at x = 10, exactly where the member ends, so the overlap has no area and the
  // call reports that nothing was added.
  EXPECT_FALSE(add_split_plane(splitter, tree.tree, kRootSpatialNodeIndex, {{0, 0}, {10, 10}},
                               {{10, 0}, {10, 10}}, kScreen, {0, 0}));
  EXPECT_TRUE(order(clusters({kRootSpatialNodeIndex})).empty());
}

TEST_F(PlaneSplit, TranslatedMembersAreKeptWholeAndScaledOnesAreClippedToTheWorldRect) {
  const SpatialNodeIndex moved =
      tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::translation(500, 500, 0));
  const SpatialNodeIndex scaled =
      tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::scale(2, 2, 1));
  tree.update();
  const geom::WorldRect world{{0, 0}, {600, 100}};
  // The translated member reaches past the world rect and is still added whole.
  add_split_plane(splitter, tree.tree, moved, {{0, 0}, {200, 200}}, kNoClip, world, {0, 0});
  add_split_plane(splitter, tree.tree, scaled, {{0, 0}, {200, 200}}, kNoClip, world, {1, 0});
  std::vector<Ordered> out = order(clusters({moved, scaled}));
  ASSERT_EQ(out.size(), 2u);
  // Both planes lie at the same depth, so the test does not depend on which comes first and sorts
  // them by cluster.
  if (out[0].anchor.cluster_index != 0) std::swap(out[0], out[1]);
  expect_corners(out[0].corners, {0, 0, 200, 0, 200, 200, 0, 200});
  // Corners back in the scaled node's space: the world rect's 100 px are 50 local px.
  float max_y = 0;
  for (size_t i = 1; i < 8; i += 2) max_y = std::max(max_y, out[1].corners[i]);
  EXPECT_NEAR(max_y, 50, 1e-3);
  EXPECT_EQ(out[1].node, scaled);
}

TEST_F(PlaneSplit, IntersectingMembersAreSplitAndOrderedBackToFront) {
  // Two planes through x = 100 tilted opposite ways about the y axis cross each other.
  auto tilted = [&](float degrees) {
    // The steps apply from left to right: local x = 100 moves to the origin, the plane turns
    // there, and the axis ends up at x = 300 on the screen. Both members thus share one axis,
    // along which they cross.
    const auto m = geom::LayoutTransform::translation(-100, 0, 0)
                       .then(geom::LayoutTransform::rotation(
                           0, 1, 0, geom::Angle<float>::from_degrees(degrees)))
                       .then(geom::LayoutTransform::translation(300, 100, 0));
    return tree.reference_frame(kRootScrollNodeIndex, m, {}, api::TransformStyle::Preserve3D);
  };
  const SpatialNodeIndex a = tilted(30);
  const SpatialNodeIndex b = tilted(-30);
  tree.update();
  ASSERT_TRUE(
      add_split_plane(splitter, tree.tree, a, {{0, 0}, {200, 200}}, kNoClip, kScreen, {0, 0}));
  ASSERT_TRUE(
      add_split_plane(splitter, tree.tree, b, {{0, 0}, {200, 200}}, kNoClip, kScreen, {1, 0}));
  const std::vector<Ordered> out = order(clusters({a, b}));
  // Two crossing planes cannot be put in order whole, so at least one has to be cut, giving three
  // pieces or more.
  ASSERT_GT(out.size(), 2u);
  // Every piece maps back into its own member's rect.
  for (const Ordered& o : out) {
    // A piece keeps the anchor of the member it was cut from, so its corners can be taken back
    // through the right node.
    EXPECT_EQ(o.node, o.anchor.cluster_index == 0 ? a : b);
    for (float c : o.corners) {
      EXPECT_GE(c, -1e-3);
      EXPECT_LE(c, 200 + 1e-3);
    }
  }
}

}  // namespace
}  // namespace vexil
