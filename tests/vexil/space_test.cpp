#include "vexil/src/space.h"

#include "tests/support/spatial_tree/spatial_tree_builder.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

using geom::LayoutRect;

class SpaceSnapperTest : public ::testing::Test {
 protected:
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  SpatialNodeIndex ref =
      tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::identity());
  SpatialNodeIndex target = tree.reference_frame(ref, geom::LayoutTransform::identity());

  void set_snapping(SpatialNodeIndex node, std::optional<ScaleOffset> so) {
    tree.tree.node(node).snapping_transform = so;
  }
};

TEST_F(SpaceSnapperTest, TransformIsTargetOverReferenceScaledByTheDevicePixelScale) {
  set_snapping(ref, ScaleOffset{{2, 2}, {10, 10}});
  set_snapping(target, ScaleOffset{{4, 4}, {30, 20}});
  const SpaceSnapper snapper = SpaceSnapper::new_with_target(ref, target, 1.5f, tree.tree);
  ASSERT_TRUE(snapper.snapping_transform);
  EXPECT_FLOAT_EQ(snapper.snapping_transform->scale.x, 3);    // 4 / 2 × 1.5
  EXPECT_FLOAT_EQ(snapper.snapping_transform->offset.x, 10);  // (30 − 10) / 2, not scaled
  EXPECT_FLOAT_EQ(snapper.snapping_transform->offset.y, 5);
}

TEST_F(SpaceSnapperTest, NoTransformWhenEitherNodeHasNone) {
  for (SpatialNodeIndex without : {ref, target}) {
    set_snapping(ref, ScaleOffset{});
    set_snapping(target, ScaleOffset{});
    set_snapping(without, std::nullopt);
    const SpaceSnapper snapper = SpaceSnapper::new_with_target(ref, target, 2.0f, tree.tree);
    EXPECT_FALSE(snapper.snapping_transform);
    const LayoutRect r{{0.4f, 0.6f}, {10.2f, 10.2f}};
    EXPECT_EQ(snapper.snap_rect(r), r);
  }
}

TEST_F(SpaceSnapperTest, RetargetingToTheCurrentTargetKeepsTheTransform) {
  set_snapping(ref, ScaleOffset{});
  set_snapping(target, ScaleOffset{});
  SpaceSnapper snapper = SpaceSnapper::new_with_target(ref, target, 1.0f, tree.tree);
  set_snapping(target, std::nullopt);
  snapper.set_target_spatial_node(target, tree.tree);
  EXPECT_TRUE(snapper.snapping_transform);
  snapper.set_target_spatial_node(ref, tree.tree);
  snapper.set_target_spatial_node(target, tree.tree);
  EXPECT_FALSE(snapper.snapping_transform);
}

TEST_F(SpaceSnapperTest, EdgesRoundToTheNearestDevicePixel) {
  SpaceSnapper snapper = SpaceSnapper::new_(ref, 1.0f);
  snapper.snapping_transform = ScaleOffset{};
  EXPECT_EQ(snapper.snap_rect({{0.4f, 0.6f}, {10.2f, 10.2f}}), (LayoutRect{{0, 1}, {11, 10}}));
  // Halves round up on both ends.
  EXPECT_EQ(snapper.snap_rect({{-0.5f, 1.5f}, {1.0f, 1.0f}}), (LayoutRect{{0, 2}, {1, 1}}));
}

}  // namespace
}  // namespace vexil
