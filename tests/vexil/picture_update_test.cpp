/*
 * Runs the picture update pass over small trees and checks which pictures get a surface of their
 * own, where each surface is rasterised and which rectangle reaches the parent. A test adds frames
 * to the spatial tree, builds pictures from the leaves up, and calls run() once for each frame.
 * Surfaces are rebuilt on every run with the root surface at index 0, while pictures and their
 * stored state carry over, which is what the tests of several frames rely on. A surface count is
 * therefore one for the root plus one for each picture that draws into its own.
 */
#include "vexil/src/picture_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/intern_stores.h"

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::LayoutTransform;
using geom::PictureRect;

// The same id serves as a key in both the float and the transform property maps, which are
// separate, so an opacity and a frame can each be bound to it.
constexpr api::PropertyBindingId kBinding{{1}, 7};
const geom::WorldRect kScreen{{0, 0}, {800, 600}};

api::PrimitiveFlags flags(uint8_t bits) { return api::PrimitiveFlags{bits}; }

PictureCompositeMode filter_mode(Filter::Value filter) {
  return {PictureCompositeMode::Filter{Filter{std::move(filter)}}};
}
PictureCompositeMode blur(float radius) { return filter_mode(Filter::Blur{radius}); }
PictureCompositeMode blit() { return {PictureCompositeMode::Blit{}}; }
// A single node that hands the source through unchanged, so the picture has an SVG graph without
// any change to its rectangle.
PictureCompositeMode svg_identity() {
  PictureCompositeMode::SvgFilter svg;
  svg.primitives.push_back(
      {{api::FilterPrimitiveKind::Identity{api::FilterPrimitiveInput::source()}}});
  return {std::move(svg)};
}

// Builds a picture tree over a spatial tree and runs frames of the update pass on it.
class PictureUpdateTest : public ::testing::Test {
 protected:
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  // A PictureIndex is a position in this vector. Adding a picture can reallocate it, so references
  // obtained through pic() must not be held across a later add().
  std::vector<PicturePrimitive> pictures;
  DataStores data_stores;
  std::vector<SurfaceInfo> surfaces;
  // Handed to the pass on each run; when false, a tile cache picture gets no surface.
  bool picture_caching = true;

  // The rectangle is stored in two halves, the origin in the instance and the size as a separate
  // argument. Bit 0 of the flags keeps the primitive visible from behind, and is set by default.
  static void push_rect(PrimitiveList& list, LayoutRect rect, SpatialNodeIndex node,
                        uint8_t prim_flags = 1) {
    list.push({PrimitiveKind{PrimitiveKind::Rectangle{}}, rect.origin, kMaxLocalClipRect,
               PrimitiveVisibilityIndex::none(), ClipChainId::NONE},
              rect.size, node, flags(prim_flags));
  }
  // Reads the child's spatial node from the pictures vector, so a child must be added before the
  // list of its parent is built. Origin and size are zero because the pass works out a picture's
  // extent from its contents.
  void push_pic(PrimitiveList& list, PictureIndex pic, uint8_t prim_flags = 1) {
    list.push({PrimitiveKind{PrimitiveKind::Picture{{}, pic}},
               {0, 0},
               kMaxLocalClipRect,
               PrimitiveVisibilityIndex::none(),
               ClipChainId::NONE},
              {0, 0}, pictures[pic.value].spatial_node_index, flags(prim_flags));
  }
  // Only appends, so indices handed out earlier stay valid until a test clears the vector.
  PictureIndex add(std::optional<PictureCompositeMode> mode, SpatialNodeIndex node,
                   PrimitiveList list, uint8_t prim_flags = 1, PictureSettings options = {},
                   PictureContext3D context = PictureContext3D::out()) {
    pictures.push_back(PicturePrimitive::new_image(
        std::move(mode), std::move(context), std::nullopt, true, flags(prim_flags),
        api::RasterSpace::screen(), std::move(list), node, nullptr, options));
    return PictureIndex{pictures.size() - 1};
  }
  // A picture holding one rectangle.
  PictureIndex add_leaf(std::optional<PictureCompositeMode> mode, SpatialNodeIndex node,
                        LayoutRect rect, PictureSettings options = {}) {
    PrimitiveList list;
    push_rect(list, rect, node);
    return add(std::move(mode), node, std::move(list), 1, options);
  }
  // The root has no composite mode, so what its children report goes straight into surface 0.
  PictureIndex add_root(std::vector<PictureIndex> children) {
    PrimitiveList list;
    for (PictureIndex child : children) push_pic(list, child);
    return add(std::nullopt, kRootSpatialNodeIndex, std::move(list));
  }
  PicturePrimitive& pic(PictureIndex index) { return pictures[index.value]; }

  // The order matters: the tree is brought up to date with the current frames and bindings first,
  // then the root surface is made from it, and only then does the pass walk the pictures. The old
  // surfaces have to go, or indices and counts would mix two frames.
  void run(PictureIndex root) {
    tree.update();
    surfaces.clear();
    // Must be the first entry, since the tests read the root's result from surfaces[0].
    surfaces.push_back(
        SurfaceInfo::new_(kRootSpatialNodeIndex, kRootSpatialNodeIndex, 0, kScreen, tree.tree, 1));
    const PictureUpdateContext ctx{tree.tree, tree.properties, 1.0f, kScreen};
    PictureUpdateState::update_all(surfaces, root, pictures, ctx, data_stores, picture_caching);
  }
  // Throws if the picture has no raster configuration this frame or if its surface index lies
  // outside the current list, so a stale index fails the test rather than reading bad memory.
  const SurfaceInfo& surface_of(PictureIndex index) {
    return surfaces.at(pic(index).raster_config.value().surface_index.value);
  }
};

TEST_F(PictureUpdateTest, AnOpacityBoundToZeroSkipsThePictureAndItsSubtree) {
  const PictureIndex child = add_leaf(blit(), kRootSpatialNodeIndex, {{0, 0}, {10, 10}});
  PrimitiveList list;
  push_rect(list, {{0, 0}, {100, 50}}, kRootSpatialNodeIndex);
  push_pic(list, child);
  // The binding's fallback and the resolved value both start at 1, so the 0.5 and 0 seen later can
  // only come from the property map.
  const PictureIndex faded =
      add(filter_mode(Filter::Opacity{api::PropertyBinding<float>::binding(kBinding, 1), 1}),
          kRootSpatialNodeIndex, std::move(list));
  const PictureIndex root = add_root({faded});

  tree.properties.float_properties[kBinding] = 0.5f;
  run(root);
  // A reference into the stored picture, not a copy: the second run must write the new opacity
  // into the same object for the later check to see it. No picture is added in between, so it
  // stays valid.
  const auto& stored = std::get<Filter::Opacity>(
      std::get<PictureCompositeMode::Filter>(pic(faded).composite_mode_request->value)
          .filter.value);
  EXPECT_EQ(stored.value, 0.5f);
  ASSERT_TRUE(pic(faded).raster_config);
  // The root, the faded picture and the blit inside it.
  ASSERT_EQ(surfaces.size(), 3u);
  // Copied, because the second frame is compared with it.
  const LayoutRect frame_one_rect = pic(faded).rough_local_rect;
  EXPECT_EQ(frame_one_rect, (LayoutRect{{0, 0}, {100, 50}}));

  tree.properties.float_properties[kBinding] = 0;
  run(root);
  // The binding is resolved even though the picture is then skipped, since the decision to skip
  // depends on the new value.
  EXPECT_EQ(stored.value, 0);
  EXPECT_FALSE(pic(faded).raster_config);
  EXPECT_FALSE(pic(faded).walked_this_frame);
  // Neither the faded picture nor its child adds a surface, and the root rectangle stays at zero.
  // The faded picture still keeps its rectangle from the first frame, so that field alone does not
  // show that the picture was drawn.
  EXPECT_EQ(surfaces.size(), 1u);
  EXPECT_EQ(surfaces[0].rect, PictureRect::zero());
  EXPECT_EQ(pic(faded).rough_local_rect, frame_one_rect);
}

TEST_F(PictureUpdateTest, ModesThatChangeNothingDrawIntoTheParentSurface) {
  // Ones at indices 0, 5, 10 and 15 form the diagonal; the last four entries, which are offsets,
  // stay zero.
  std::array<float, 20> identity{};
  for (int i = 0; i < 4; ++i) identity[i * 5] = 1;
  struct Case {
    const char* name;
    PictureCompositeMode mode;
    bool caching;
    bool own_surface;
  };
  const Case cases[] = {
      {"identity colour matrix", filter_mode(Filter::ColorMatrix{identity}), true, false},
      {"opacity 1", filter_mode(Filter::Opacity{api::PropertyBinding<float>::plain(1), 1}), true,
       false},
      {"tile cache with picture caching off", {PictureCompositeMode::TileCache{}}, false, false},
      {"tile cache", {PictureCompositeMode::TileCache{}}, true, true},
      {"blit", blit(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // run() resets only the surfaces, so the pictures of the previous case have to be removed
    // here.
    pictures.clear();
    picture_caching = c.caching;
    const PictureIndex p = add_leaf(c.mode, kRootSpatialNodeIndex, {{5, 5}, {20, 10}});
    run(add_root({p}));
    EXPECT_EQ(pic(p).raster_config.has_value(), c.own_surface);
    EXPECT_EQ(surfaces.size(), c.own_surface ? 2u : 1u);
    // The root receives the same rectangle on both routes, whether directly from the picture or
    // through the picture's own surface.
    EXPECT_EQ(surfaces[0].rect, (PictureRect{{5, 5}, {20, 10}}));
  }
}

// Without permission to inflate, the factor is 0 and the fractional origin is kept as it is, so
// inflation and snapping are switched together.
TEST_F(PictureUpdateTest, ABlurInflatesAndSnapsTheSurfaceOnlyWhenAllowed) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    pictures.clear();
    const PictureIndex p =
        add_leaf(blur(10), kRootSpatialNodeIndex, {{0.4f, 0.6f}, {100, 100}}, {allow});
    run(add_root({p}));
    const SurfaceInfo& s = surface_of(p);
    // Three times the blur radius of 10.
    EXPECT_EQ(s.inflation_factor, allow ? 30 : 0);
    // Inflated by 30 to (−29.6, −29.4)–(130.4, 130.6), then every edge to the nearest pixel.
    const LayoutRect expected =
        allow ? LayoutRect{{-30, -29}, {160, 160}} : LayoutRect{{0.4f, 0.6f}, {100, 100}};
    EXPECT_EQ(pic(p).rough_local_rect, expected);
    EXPECT_EQ(pic(p).exact_local_rect, expected);
    // Picture and root share one spatial node, so only the unit type changes and the numbers carry
    // over.
    EXPECT_EQ(surfaces[0].rect, expected.cast_unit<geom::PicturePixel>());
  }
}

TEST_F(PictureUpdateTest, ADropShadowReportsItsOffsetCopyToTheParent) {
  const PictureIndex p = add_leaf(filter_mode(Filter::DropShadows{{{{10, 0}, {0, 0, 0, 1}, 0}}}),
                                  kRootSpatialNodeIndex, {{0, 0}, {100, 50}});
  run(add_root({p}));
  // The picture's own rectangle leaves the shadow out. The parent gets the union of (0,0) to
  // (100,50) with its copy shifted by 10, which is 110 wide; the blur of 0 adds no margin.
  EXPECT_EQ(pic(p).rough_local_rect, (LayoutRect{{0, 0}, {100, 50}}));
  EXPECT_EQ(surfaces[0].rect, (PictureRect{{0, 0}, {110, 50}}));
}

// An SVG graph under a translation is its own raster root; a blit under a perspective relation
// to it is one while it fits 4096 units. One that does not is rasterised, with what it holds, in
// the SVG picture's space (where it is half as wide).
TEST_F(PictureUpdateTest, APerspectiveSurfaceGivesUpItsRasterRootBeyond4096) {
  const SpatialNodeIndex shifted =
      tree.reference_frame(kRootScrollNodeIndex, LayoutTransform::translation(10, 0, 0));
  // Sits between the SVG picture and the perspective, so a width of 4097 in the deep node is
  // 2048.5 in the shifted one, and the two spaces can be told apart.
  const SpatialNodeIndex half = tree.reference_frame(shifted, LayoutTransform::scale(0.5f, 1, 1));
  const SpatialNodeIndex deep = tree.reference_frame(half, LayoutTransform::perspective(500));
  // One value on the limit and one just past it: 4096 still fits.
  for (float width : {4096.0f, 4097.0f}) {
    SCOPED_TRACE(width);
    pictures.clear();
    // Shares its node with the wide blit, so no perspective lies between the two and it does not
    // ask for a raster root. It has to follow whatever raster node the wide picture ends up with.
    const PictureIndex inner = add_leaf(blit(), deep, {{0, 0}, {8, 8}});
    PrimitiveList list;
    push_rect(list, {{0, 0}, {width, 100}}, deep);
    push_pic(list, inner);
    const PictureIndex wide = add(blit(), deep, std::move(list));
    PrimitiveList outer_list;
    push_pic(outer_list, wide);
    const PictureIndex outer = add(svg_identity(), shifted, std::move(outer_list));
    run(add_root({outer}));

    const bool fits = width <= 4096;
    EXPECT_TRUE(pic(outer).raster_config->is_raster_root);
    EXPECT_EQ(pic(wide).raster_config->is_raster_root, fits);
    EXPECT_FALSE(pic(inner).raster_config->is_raster_root);
    EXPECT_EQ(surface_of(outer).raster_node, shifted);
    EXPECT_EQ(surface_of(wide).raster_node, fits ? deep : shifted);
    EXPECT_EQ(surface_of(inner).raster_node, fits ? deep : shifted);
    // The surface rectangle stays in the picture's own space even when rasterisation moves to the
    // SVG picture's node, so the width is not halved.
    EXPECT_EQ(surface_of(wide).rect.width(), width);
  }
}

TEST_F(PictureUpdateTest, OnlyClustersThatCanBeSeenAreShownAndCounted) {
  // Every point onto one line.
  const SpatialNodeIndex squashed =
      tree.reference_frame(kRootScrollNodeIndex, LayoutTransform::affine_2d(1, 1, 1, 1, 0, 0));
  const SpatialNodeIndex turned = tree.reference_frame(
      kRootScrollNodeIndex,
      LayoutTransform::rotation(0, 1, 0, geom::Angle<float>::from_degrees(180)));
  // Each rectangle differs from the one before in node or flags, so four clusters result. The
  // sizes are chosen so that wrongly counting a hidden one would show: 500 from the squashed node,
  // or -300 on the left from the hidden back face.
  PrimitiveList list;
  push_rect(list, {{0, 0}, {100, 100}}, kRootSpatialNodeIndex);
  push_rect(list, {{0, 0}, {500, 500}}, squashed);
  push_rect(list, {{0, 0}, {300, 10}}, turned, 0);  // back face hidden
  push_rect(list, {{0, 0}, {20, 10}}, turned, 1);
  const PictureIndex group =
      add(std::nullopt, kRootSpatialNodeIndex, std::move(list), 1, {},
          PictureContext3D{PictureContext3D::In{std::nullopt, kRootSpatialNodeIndex}});
  run(add_root({group}));

  ASSERT_EQ(pic(group).prim_list.clusters.size(), 4u);
  const bool expected_shown[] = {true, false, false, true};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((pic(group).prim_list.clusters[i].flags & PrimitiveCluster::SHOWN_THIS_FRAME) != 0,
              expected_shown[i])
        << i;
  }
  ASSERT_EQ(surfaces.size(), 1u);
  // Half a turn about the y axis sends x from 0 to 20 onto -20 to 0. The right edge and the height
  // of 100 come from the first rectangle; the tolerance absorbs rounding in the rotation.
  EXPECT_NEAR(surfaces[0].rect.min_x(), -20, 1e-3);
  EXPECT_NEAR(surfaces[0].rect.max_x(), 100, 1e-3);
  EXPECT_NEAR(surfaces[0].rect.height(), 100, 1e-3);
}

TEST_F(PictureUpdateTest, BackdropsArePlacedInTheirClustersSpace) {
  const SpatialNodeIndex backdrop_node =
      tree.reference_frame(kRootScrollNodeIndex, LayoutTransform::translation(10, 20, 0));
  const SpatialNodeIndex cluster_node =
      tree.reference_frame(kRootScrollNodeIndex, LayoutTransform::translation(5, 5, 0));
  InternUpdateList<BackdropKey> updates;
  // Inserts the backdrop as item 0, the entry that is read back through items()[0] at the end. The
  // picture index 0 in its key is the holder, the first picture this test adds.
  updates.updates.push_back({0, InternUpdateKind::Insert});
  updates.keys.push_back(
      {{flags(1), {0, 0}}, {PictureIndex{0}, backdrop_node, {{0, 0}, {50, 40}}}});
  ResourceProfileCounter counter("backdrops");
  data_stores.backdrop.apply_updates(std::move(updates), counter);

  PrimitiveList list;
  // Pushed with no origin, no size and an unlimited clip, so everything checked below must have
  // been written by the pass.
  list.push({PrimitiveKind{PrimitiveKind::Backdrop{}},
             {0, 0},
             kMaxLocalClipRect,
             PrimitiveVisibilityIndex::none(),
             ClipChainId::NONE},
            {0, 0}, cluster_node, flags(1));
  const PictureIndex holder = add(std::nullopt, kRootSpatialNodeIndex, std::move(list));
  run(add_root({holder}));

  // The backdrop's frame is offset by (10,20) and the cluster's by (5,5), so in cluster space it
  // lies at (5,15). Adding the cluster's own offset gives (10,20) again in the root surface.
  const LayoutRect placed{{5, 15}, {50, 40}};
  const PrimitiveCluster& cluster = pic(holder).prim_list.clusters[0];
  EXPECT_EQ(cluster.prim_instances[0].prim_origin, placed.origin);
  EXPECT_EQ(cluster.prim_instances[0].local_clip_rect, placed);
  // The size goes into the interned data, while origin and clip go into the instance.
  EXPECT_EQ(data_stores.backdrop.items()[0]->common.prim_size, placed.size);
  EXPECT_EQ(cluster.bounding_rect, placed);
  EXPECT_EQ(surfaces[0].rect, (PictureRect{{10, 20}, {50, 40}}));
}

TEST_F(PictureUpdateTest, ClustersOfTheWrongKindAreFatal) {
  struct Case {
    uint32_t cluster_flag;
    const char* message;
  };
  const Case cases[] = {
      {PrimitiveCluster::HOLDS_PICTURE,
       "bug: a picture cluster holds a primitive that is not a picture"},
      {PrimitiveCluster::HOLDS_BACKDROP,
       "BUG: unexpected deferred primitive kind for cluster updates"},
  };
  for (const Case& c : cases) {
    pictures.clear();
    PrimitiveList list;
    push_rect(list, {{0, 0}, {1, 1}}, kRootSpatialNodeIndex);
    // Set by hand, because pushing a rectangle does not produce these flags. The cluster then
    // claims a kind that its only primitive does not have.
    list.clusters[0].flags |= c.cluster_flag;
    const PictureIndex root = add(std::nullopt, kRootSpatialNodeIndex, std::move(list));
    // The run dies in a child process, so the fixture is still usable for the next case.
    EXPECT_DEATH(run(root), vx_test::exact(c.message));
  }
}

// A picture whose back face turns for a frame draws nothing that frame, and what its subtree
// decided the frame before (surface indices among them) is not followed, even by the raster-root
// walk that a too-large sibling starts.
TEST_F(PictureUpdateTest, APictureTurningItsBackForAFrameIsNotWalked) {
  const SpatialNodeIndex card =
      tree.animated_reference_frame(kRootScrollNodeIndex, kBinding, LayoutTransform::identity());
  const SpatialNodeIndex deep =
      tree.reference_frame(kRootScrollNodeIndex, LayoutTransform::perspective(500));
  const PictureIndex first = add_leaf(blur(1), card, {{0, 0}, {10, 10}});
  const PictureIndex second = add_leaf(blur(1), card, {{0, 0}, {10, 10}});
  PrimitiveList list;
  push_rect(list, {{0, 0}, {50, 50}}, card);
  push_pic(list, first);
  push_pic(list, second);
  // Flags of 0 make the picture itself invisible from behind. Its clusters, and the root's cluster
  // that holds it, keep bit 0, so only the picture's own setting can hide it.
  const PictureIndex front = add(std::nullopt, card, std::move(list), 0);
  // Wider than 4096 under a perspective, so in every frame it gives up its raster root and sets
  // off the extra walk.
  const PictureIndex wide = add_leaf(blit(), deep, {{0, 0}, {5000, 10}});
  const PictureIndex root = add_root({front, wide});

  const auto shown = [&](PictureIndex p) {
    for (const PrimitiveCluster& c : pic(p).prim_list.clusters)
      if (!(c.flags & PrimitiveCluster::SHOWN_THIS_FRAME)) return false;
    return true;
  };
  // Turning back in the third frame shows that a skipped frame leaves nothing behind that would
  // block later drawing.
  const LayoutTransform turns[] = {
      LayoutTransform::identity(),
      LayoutTransform::rotation(0, 1, 0, geom::Angle<float>::from_degrees(180)),
      LayoutTransform::identity()};
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    tree.properties.transform_properties[kBinding] = turns[frame];
    run(root);
    const bool turned = frame == 1;
    EXPECT_EQ(pic(front).walked_this_frame, !turned);
    // On the turned frame the clusters must lose the shown mark they got a frame earlier, although
    // the picture is not walked.
    EXPECT_EQ(shown(front), !turned);
    EXPECT_EQ(pic(first).raster_config.has_value(), !turned);
    EXPECT_EQ(pic(second).raster_config.has_value(), !turned);
    // Facing the viewer there are the root, both blurs and the wide blit; turned, only the root
    // and the blit. In the first frame the two blurs hold two of the indices 1 to 3, so at least
    // one of them would point past the end of the shorter list if it were still followed.
    ASSERT_EQ(surfaces.size(), turned ? 2u : 4u);
    EXPECT_EQ(surface_of(wide).raster_node, kRootSpatialNodeIndex);
    EXPECT_FALSE(pic(wide).raster_config->is_raster_root);
    if (!turned) {
      EXPECT_TRUE(shown(first));
      // Only the 50 × 50 rectangle in the front picture is tall enough to give this edge, so its
      // contents have reached the root again.
      EXPECT_EQ(surfaces[0].rect.max_y(), 50);
    }
  }
}

}  // namespace
}  // namespace vexil
