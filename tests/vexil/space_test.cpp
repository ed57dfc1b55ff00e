/*
 * Pins down how rectangles move between the coordinate spaces of spatial nodes: snapping to device
 * pixels, mapping and unmapping between two spaces, and clipping to visible world bounds. The
 * tree-based tests build a few reference frames, construct a snapper or mapper for a reference and
 * a target node, and then check the relation it derived. Others write the relation into the object
 * directly, so that the arithmetic is tested without a tree. Expected values are worked out by
 * hand and compared exactly, except where a rotation brings in floating-point error.
 */
#include "vexil/src/space.h"

#include "tests/support/spatial_tree/spatial_tree_builder.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

using geom::LayoutRect;

class SpaceSnapperTest : public ::testing::Test {
 protected:
  // Declaration order matters here: `ref` is created from `tree`, and `target` is a child of
  // `ref`, so the initialisers must run in this sequence.
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  SpatialNodeIndex ref =
      tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::identity());
  SpatialNodeIndex target = tree.reference_frame(ref, geom::LayoutTransform::identity());

  // Overwrites the node's transform in place, with nullopt meaning that it has none. The snapper
  // reads it when it is built or retargeted, so call this first.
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
  // (20 − 10) / 2 = 5. The x and y offsets differ so that a mix-up of the axes would show.
  EXPECT_FLOAT_EQ(snapper.snapping_transform->offset.y, 5);
}

TEST_F(SpaceSnapperTest, NoTransformWhenEitherNodeHasNone) {
  for (SpatialNodeIndex without : {ref, target}) {
    // Both transforms are restored on each pass before one is removed, so exactly one node lacks
    // its transform and the previous pass leaves no trace.
    set_snapping(ref, ScaleOffset{});
    set_snapping(target, ScaleOffset{});
    set_snapping(without, std::nullopt);
    const SpaceSnapper snapper = SpaceSnapper::new_with_target(ref, target, 2.0f, tree.tree);
    EXPECT_FALSE(snapper.snapping_transform);
    // The edges are fractional on purpose. At a device scale of 2, snapping would move 0.4 to 0.5
    // (0.8 rounds to 1, then 1 / 2), so an unchanged rect proves that no rounding took place.
    const LayoutRect r{{0.4f, 0.6f}, {10.2f, 10.2f}};
    EXPECT_EQ(snapper.snap_rect(r), r);
  }
}

TEST_F(SpaceSnapperTest, RetargetingToTheCurrentTargetKeepsTheTransform) {
  set_snapping(ref, ScaleOffset{});
  set_snapping(target, ScaleOffset{});
  SpaceSnapper snapper = SpaceSnapper::new_with_target(ref, target, 1.0f, tree.tree);
  // The snapper still holds the relation computed at construction. Naming the same target again
  // must not read the tree, while going to `ref` and back forces a fresh computation that finds
  // the transform gone.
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
  // Edges are rounded, not sizes: x runs from 0.4 to 10.6 and becomes 0 to 11, y runs from 0.6 to
  // 10.8 and becomes 1 to 11. Equal input sizes of 10.2 therefore end up as 11 and 10.
  EXPECT_EQ(snapper.snap_rect({{0.4f, 0.6f}, {10.2f, 10.2f}}), (LayoutRect{{0, 1}, {11, 10}}));
  // Halves round up on both ends.
  EXPECT_EQ(snapper.snap_rect({{-0.5f, 1.5f}, {1.0f, 1.0f}}), (LayoutRect{{0, 2}, {1, 1}}));
}

using geom::DeviceIntRect;
using geom::DeviceRect;
using geom::LayoutPixel;
using geom::RasterPixel;
using geom::RasterRect;
using geom::WorldPixel;
using geom::WorldRect;
using LayoutToWorld = SpaceMapper<LayoutPixel, WorldPixel>;
using RasterToWorld = SpaceMapper<RasterPixel, WorldPixel>;

const WorldRect kWorldBounds{{-1e6f, -1e6f}, {2e6f, 2e6f}};

// Forces the matrix path by replacing `kind`. The node index is a mere filler, as no tree is
// consulted, but the bounds are kept wide so that they don't cut the results.
template <typename F, typename T>
SpaceMapper<F, T> with_matrix(const geom::SpaceTransform<F, T>& m) {
  SpaceMapper<F, T> mapper =
      SpaceMapper<F, T>::new_(SpatialNodeIndex{0}, {{-1e6f, -1e6f}, {2e6f, 2e6f}});
  mapper.kind = m;
  return mapper;
}

// Forces the scale-and-offset path. The bounds can stay empty because mapping through a scale and
// offset doesn't clip to them.
template <typename F, typename T>
SpaceMapper<F, T> with_scale_offset(ScaleOffset so) {
  SpaceMapper<F, T> mapper = SpaceMapper<F, T>::new_(SpatialNodeIndex{0}, {});
  mapper.kind = so;
  return mapper;
}

class SpaceMapperTest : public ::testing::Test {
 protected:
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
};

TEST_F(SpaceMapperTest, SameCoordinateSystemIsTheTargetOverTheReference) {
  const SpatialNodeIndex ref =
      tree.reference_frame(kRootScrollNodeIndex, geom::LayoutTransform::identity());
  const SpatialNodeIndex target = tree.reference_frame(ref, geom::LayoutTransform::identity());
  tree.update();
  // Set after update(), so that the mapper reads these values and not the ones the update left.
  // The relation becomes scale 4 / 2 = 2 and offset (30 − 10) / 2 = 10, hence x = 1 maps to 1 × 2
  // + 10 = 12.
  tree.tree.node(ref).content_transform = ScaleOffset{{2, 2}, {10, 10}};
  tree.tree.node(target).content_transform = ScaleOffset{{4, 4}, {30, 30}};
  ASSERT_EQ(tree.tree.node(ref).coordinate_system_id, tree.tree.node(target).coordinate_system_id);

  auto mapper = LayoutToWorld::new_with_target(ref, target, kWorldBounds, tree.tree);
  const ScaleOffset* so = std::get_if<ScaleOffset>(&mapper.kind);
  ASSERT_TRUE(so);
  EXPECT_EQ(*so, (ScaleOffset{{2, 2}, {10, 10}}));
  EXPECT_FALSE(mapper.back_face);
  EXPECT_EQ(mapper.map({{1, 2}, {3, 4}}), (WorldRect{{12, 14}, {6, 8}}));
  EXPECT_EQ(mapper.unmap({{12, 14}, {6, 8}}), (LayoutRect{{1, 2}, {3, 4}}));

  // Retargeting to the current target keeps the relation, even after the tree changed.
  tree.tree.node(target).content_transform = ScaleOffset{};
  // A recomputation would now give scale 1 / 2 and offset (0 − 10) / 2 = −5, so the old values
  // show that the call returned early.
  mapper.set_target_spatial_node(target, tree.tree);
  EXPECT_EQ(*std::get_if<ScaleOffset>(&mapper.kind), (ScaleOffset{{2, 2}, {10, 10}}));
  // The reference itself is the same space.
  mapper.set_target_spatial_node(ref, tree.tree);
  EXPECT_TRUE(std::holds_alternative<LayoutToWorld::Local>(mapper.kind));
  EXPECT_EQ(mapper.map({{1, 2}, {3, 4}}), (WorldRect{{1, 2}, {3, 4}}));
}

TEST_F(SpaceMapperTest, ANegativeScaleGivesANegativeSize) {
  const auto mapper = with_scale_offset<LayoutPixel, WorldPixel>({{-1, 1}, {100, 0}});
  // x = 10 maps to −10 + 100 = 90 and the width 20 to −20. The result isn't normalised to start at
  // 70, so code that uses it must cope with a negative size.
  EXPECT_EQ(mapper.map({{10, 0}, {20, 5}}), (WorldRect{{90, 0}, {-20, 5}}));
}

TEST_F(SpaceMapperTest, AnotherCoordinateSystemMapsThroughTheMatrixAndSeesTheBackFace) {
  const SpatialNodeIndex ref = kRootScrollNodeIndex;
  const SpatialNodeIndex flipped = tree.reference_frame(
      ref, geom::LayoutTransform::rotation(0, 1, 0, geom::Angle<float>::from_degrees(180)));
  const SpatialNodeIndex rotated = tree.reference_frame(
      ref, geom::LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(90)));
  tree.update();

  auto mapper = LayoutToWorld::new_with_target(ref, flipped, kWorldBounds, tree.tree);
  ASSERT_TRUE(std::holds_alternative<LayoutToWorld::Transform>(mapper.kind));
  EXPECT_TRUE(mapper.back_face);
  const std::optional<WorldRect> r = mapper.map({{0, 0}, {10, 20}});
  ASSERT_TRUE(r);
  // The half turn about y negates x, so 0 to 10 becomes −10 to 0. It also turns the plane away
  // from the viewer, which sets `back_face`.
  EXPECT_NEAR(r->min_x(), -10, 1e-4);
  EXPECT_NEAR(r->max_x(), 0, 1e-4);
  EXPECT_NEAR(r->height(), 20, 1e-4);

  // Reusing the mapper checks that `back_face` is computed again on retargeting; a turn within the
  // plane must clear it. The quarter turn takes (x, y) to (−y, x), so unmapping x from −20 to 0
  // gives y from 0 to 20.
  mapper.set_target_spatial_node(rotated, tree.tree);
  EXPECT_FALSE(mapper.back_face);
  const std::optional<LayoutRect> back = mapper.unmap({{-20, 0}, {20, 10}});
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->min_x(), 0, 1e-4);
  EXPECT_NEAR(back->max_y(), 20, 1e-4);
}

// Panned by (30, −20): the root's layout and picture spaces move in the world with every other
// node's, while its raster space is world space itself.
TEST_F(SpaceMapperTest, IntoTheRootsRasterOrWorldSpaceThePanApplies) {
  using geom::PicturePixel;
  const SpatialNodeIndex root = kRootSpatialNodeIndex;
  const SpatialNodeIndex rotated = tree.reference_frame(
      kRootScrollNodeIndex,
      geom::LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(90)), {10, 0});
  tree.update({30, -20});
  const LayoutRect rect{{1, 2}, {3, 4}};
  // The root's raster space is world space, so changing the unit without touching the numbers is
  // enough to put the picture-to-raster case in the same table.
  const auto as_world = [](const std::optional<RasterRect>& r) -> std::optional<WorldRect> {
    if (!r) return std::nullopt;
    return r->cast_unit<WorldPixel>();
  };

  struct Case {
    const char* what;
    std::optional<WorldRect> got;
    WorldRect expected;
  };
  const Case cases[] = {
      {"root content into the world",
       LayoutToWorld::new_with_target(root, root, kWorldBounds, tree.tree).map(rect),
       {{31, -18}, {3, 4}}},
      {"root scroll frame content into the world",
       LayoutToWorld::new_with_target(root, kRootScrollNodeIndex, kWorldBounds, tree.tree)
           .map(rect),
       {{31, -18}, {3, 4}}},
      {"the root's picture space into its raster space",
       as_world(SpaceMapper<PicturePixel, RasterPixel>::new_with_target(root, root, {}, tree.tree)
                    .map(rect.cast_unit<PicturePixel>())),
       {{31, -18}, {3, 4}}},
      {"the root's raster space into the world",
       RasterToWorld::new_with_target(root, root, kWorldBounds, tree.tree)
           .map(rect.cast_unit<RasterPixel>()),
       {{1, 2}, {3, 4}}},
      // (x, y) → (−y, x) + (10, 0) + the pan: (1, 2)–(4, 6) becomes (−6 + 40, 1 − 20)–(−2 + 40, 4 −
      // 20).
      {"a rotated frame into the world",
       LayoutToWorld::new_with_target(root, rotated, kWorldBounds, tree.tree).map(rect),
       {{34, -19}, {4, 3}}},
      {"a rotated frame's raster space into the world",
       RasterToWorld::new_with_target(root, rotated, kWorldBounds, tree.tree)
           .map(rect.cast_unit<RasterPixel>()),
       {{34, -19}, {4, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing result ends the whole test here, before the dereferences below; the trace names
    // the case at fault.
    ASSERT_TRUE(c.got);
    EXPECT_NEAR(c.got->min_x(), c.expected.min_x(), 1e-4);
    EXPECT_NEAR(c.got->min_y(), c.expected.min_y(), 1e-4);
    EXPECT_NEAR(c.got->width(), c.expected.width(), 1e-4);
    EXPECT_NEAR(c.got->height(), c.expected.height(), 1e-4);
  }
  // Between the root's layout and picture spaces and its other nodes' the pan cancels out.
  const auto relative = SpaceMapper<LayoutPixel, PicturePixel>::new_with_target(
      root, kRootScrollNodeIndex, {}, tree.tree);
  // Two different nodes give a scale and offset, not `Local`, even though the relation is the
  // identity. A pan applied to one side alone would shift the rect by (30, −20).
  EXPECT_TRUE(std::holds_alternative<ScaleOffset>(relative.kind));
  EXPECT_EQ(relative.map(rect), rect.cast_unit<PicturePixel>());
}

TEST_F(SpaceMapperTest, ARectBehindTheViewerMapsToNothing) {
  geom::SpaceTransform<LayoutPixel, WorldPixel> behind;
  behind.m44 = -1;  // w = −1 for every point
  const auto mapper = with_matrix(behind);
  // Dividing by w = −1 would mirror (10, 10) to (−10, −10) and yield a plausible but wrong rect,
  // so the mapper reports no result instead.
  EXPECT_FALSE(mapper.map({{0, 0}, {10, 10}}));
}

TEST(SpaceRectsTest, ClippedDeviceRect) {
  const auto scaled = with_scale_offset<RasterPixel, WorldPixel>({{2, 2}, {0, 0}});
  const WorldRect bounds{{0, 0}, {100, 100}};
  struct Case {
    DeviceRect unclipped;
    std::optional<DeviceIntRect> expected;
  };
  // Device scale 2 over a raster-to-world scale 2: world = device.
  const Case cases[] = {
      {{{10, 10}, {20, 20}}, DeviceIntRect{{10, 10}, {20, 20}}},
      {{{90.5f, -10}, {20, 30}}, DeviceIntRect{{90, 0}, {10, 20}}},
      {{{100, 0}, {10, 10}}, std::nullopt},  // only touches the bounds
      {{{-10, -10}, {10, 200}}, std::nullopt},
  };
  // In the second case x runs from 90.5 to 110.5, is cut at 100 and rounds outwards to 90 to 100,
  // while y from −10 to 20 is cut to 0 to 20. The last case ends exactly at x = 0, and touching
  // the edge counts as no overlap.
  for (const Case& c : cases) {
    EXPECT_EQ(get_clipped_device_rect(c.unclipped, scaled, bounds, 2.0f), c.expected)
        << debug_string(c.unclipped);
  }
}

TEST(SpaceRectsTest, RasterRectsClipToTheWorldAndKeepTheUnclippedRect) {
  const auto to_raster = with_scale_offset<geom::PicturePixel, RasterPixel>({{1, 1}, {5, 0}});
  const auto to_world = with_scale_offset<RasterPixel, WorldPixel>({{1, 1}, {0, 0}});
  const auto r =
      get_raster_rects({{0, 0.5f}, {100, 10}}, to_raster, to_world, {{0, 0}, {50, 50}}, 2.0f);
  ASSERT_TRUE(r);
  // The picture's x range 0 to 100 shifts to 5 to 105 in raster space. The world bounds cut it at
  // 50, and the device scale of 2 makes that 10 to 100. The second rect skips the cut and keeps
  // the full width of 200.
  EXPECT_EQ(r->first, (DeviceIntRect{{10, 1}, {90, 20}}));
  EXPECT_EQ(r->second, (DeviceRect{{10, 1}, {200, 20}}));

  // Raster x starts at 50 + 5 = 55, past the right bound of 50.
  EXPECT_FALSE(get_raster_rects({{50, 0}, {10, 10}}, to_raster, to_world, {{0, 0}, {50, 50}}, 2));
  // Less than a device pixel of overlap still rounds out to one pixel.
  EXPECT_TRUE(get_raster_rects({{-5, 0}, {0.1f, 10}}, to_raster, to_world, {{0, 0}, {50, 50}}, 2));
  // A zero-sized picture has no device pixels.
  EXPECT_FALSE(get_raster_rects({{1, 0}, {0, 10}}, to_raster, to_world, {{0, 0}, {50, 50}}, 2));
}

TEST(SpaceRectsTest, ConservativeVisibleRect) {
  const LayoutRect clip{{0, 0}, {100, 100}};
  const auto shifted = with_scale_offset<LayoutPixel, WorldPixel>({{1, 1}, {10, 0}});
  // The visible world range 60 to 160 goes back through the offset of 10 to 50 to 150 in layout
  // space, and the clip then ends it at 100.
  EXPECT_EQ(compute_conservative_visible_rect(clip, {{60, 0}, {100, 50}}, shifted),
            (LayoutRect{{50, 0}, {50, 50}}));
  EXPECT_EQ(compute_conservative_visible_rect(clip, {{500, 0}, {10, 10}}, shifted),
            LayoutRect::zero());

  geom::SpaceTransform<LayoutPixel, WorldPixel> flat;
  flat.m11 = 0;  // no inverse
  // With x collapsed, the visible area can't be traced back to layout space. Returning the whole
  // clip may overestimate what is visible but never drops a visible part.
  EXPECT_EQ(compute_conservative_visible_rect(clip, {{60, 0}, {10, 10}}, with_matrix(flat)), clip);
}

}  // namespace
}  // namespace vexil
