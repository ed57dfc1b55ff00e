/*
 * Pins down how primitives are grouped into clusters and how a picture and its surface start out,
 * before a frame update has run. The small builders at the top make bare instances, filters and
 * SVG graphs, so each test spells out only the values it is about. Most tests are tables of cases
 * run through one call, with expected rectangles written as origin and size. The surface test also
 * needs a spatial tree, which must be updated after its frames are added and before a surface is
 * built from it.
 */
#include "vexil/src/picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/spatial_tree/spatial_tree_builder.h"

namespace vexil {
namespace {

using geom::LayoutRect;

// The default clip is the largest local clip, which cuts nothing, so a test that leaves it out
// gets bounds from origin and size alone.
PrimitiveInstance instance(PrimitiveKind kind, geom::LayoutPoint origin = {0, 0},
                           LayoutRect clip = kMaxLocalClipRect) {
  return {std::move(kind), origin, clip, PrimitiveVisibilityIndex::none(), ClipChainId::NONE};
}
PrimitiveKind rect() { return {PrimitiveKind::Rectangle{}}; }
api::PrimitiveFlags flags(uint8_t bits) { return api::PrimitiveFlags{bits}; }

// Compares the incoming node and flags with the last cluster and expects either a join or a new
// cluster. The primitive kind matters through the flags it adds: a picture adds 1, a backdrop 8
// and a clear 128, so these do not join a plain rectangle's cluster even on the same node.
TEST(PrimitiveListTest, PushJoinsTheLastClusterOnlyForTheSameNodeAndFlags) {
  struct Push {
    PrimitiveKind kind;
    uint32_t node;
    uint8_t prim_flags;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<size_t> cluster_sizes;
    std::vector<uint32_t> cluster_flags;
  };
  // In "a picture between" the third push matches the first cluster exactly but still opens a
  // third one, because earlier clusters are not searched; joining them would change the drawing
  // order. Primitive bit 0 becomes cluster flag 2, and 0b1011 becomes 2 | 64 | 256, one cluster
  // flag for each set bit.
  const Case cases[] = {
      {"three alike", {{rect(), 1, 1}, {rect(), 1, 1}, {rect(), 1, 1}}, {3}, {2}},
      {"another node", {{rect(), 1, 1}, {rect(), 2, 1}, {rect(), 2, 1}}, {1, 2}, {2, 2}},
      {"other primitive flags",
       {{rect(), 1, 1}, {rect(), 1, 0}, {rect(), 1, 0b1011}},
       {1, 1, 1},
       {2, 0, 2 | 64 | 256}},
      {"a picture between",
       {{rect(), 1, 1}, {PrimitiveKind{PrimitiveKind::Picture{}}, 1, 1}, {rect(), 1, 1}},
       {1, 1, 1},
       {2, 1 | 2, 2}},
      {"a clear and a backdrop",
       {{PrimitiveKind{PrimitiveKind::Clear{}}, 1, 1},
        {PrimitiveKind{PrimitiveKind::Backdrop{}}, 1, 1}},
       {1, 1},
       {128 | 2, 8 | 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrimitiveList list;
    for (const Push& p : c.pushes)
      list.push(instance(p.kind), {1, 1}, SpatialNodeIndex{p.node}, flags(p.prim_flags));
    // Stops here on a mismatch, since the loop below indexes the expected vectors by the actual
    // number of clusters.
    ASSERT_EQ(list.clusters.size(), c.cluster_sizes.size());
    for (size_t i = 0; i < list.clusters.size(); ++i) {
      EXPECT_EQ(list.clusters[i].prim_instances.size(), c.cluster_sizes[i]);
      EXPECT_EQ(list.clusters[i].flags, c.cluster_flags[i]);
    }
  }
}

// Both pushes share node and flags, so an ordinary push would have joined them. The x origins 1
// and 2 serve as tags that show which instance ended up in front.
TEST(PrimitiveListTest, PushAtBeginAlwaysStartsANewFirstCluster) {
  PrimitiveList list;
  list.push(instance(rect(), {1, 0}), {1, 1}, SpatialNodeIndex{1}, flags(1));
  list.push(instance(rect(), {2, 0}), {1, 1}, SpatialNodeIndex{1}, flags(1),
            PrimitiveListPosition::Begin);
  ASSERT_EQ(list.clusters.size(), 2u);
  EXPECT_EQ(list.clusters[0].prim_instances[0].prim_origin.x, 2);
  EXPECT_EQ(list.clusters[1].prim_instances[0].prim_origin.x, 1);
}

TEST(PrimitiveClusterTest, BoundsGrowByEachInstanceRectCutByItsLocalClip) {
  PrimitiveCluster cluster;
  // The rectangle spans (0,0) to (10,10) and the clip starts at (5,5), which leaves a 5 × 5
  // corner.
  cluster.push(instance(rect(), {0, 0}, {{5, 5}, {100, 100}}), {10, 10});
  EXPECT_EQ(cluster.bounding_rect, (LayoutRect{{5, 5}, {5, 5}}));
  // A clip that only touches the rectangle adds nothing.
  cluster.push(instance(rect(), {20, 0}, {{30, 0}, {5, 5}}), {10, 10});
  EXPECT_EQ(cluster.bounding_rect, (LayoutRect{{5, 5}, {5, 5}}));
  // The union runs from (5,5) to (30,30), hence a size of 25 × 25.
  cluster.push(instance(rect(), {20, 20}, kMaxLocalClipRect), {10, 10});
  EXPECT_EQ(cluster.bounding_rect, (LayoutRect{{5, 5}, {25, 25}}));

  // A 0 × 5 bounding rectangle is not empty: the union starts from it.
  PrimitiveCluster thin;
  thin.push(instance(rect(), {0, 0}), {0, 5});
  // The height of 5 in the result comes only from the first, zero-width rectangle; had it been
  // dropped as empty, the bounds would be the second one alone, 2 × 2 at (10,0).
  thin.push(instance(rect(), {10, 0}), {2, 2});
  EXPECT_EQ(thin.bounding_rect, (LayoutRect{{0, 0}, {12, 5}}));
}

TEST(PicturePrimitiveTest, NewImageKeepsOnlyTheBackfaceBitOfTheFlags) {
  // The two values differ only in bit 0, so the other set bits must have no influence on the
  // result.
  for (uint8_t bits : {uint8_t{0b1010}, uint8_t{0b1011}}) {
    const PicturePrimitive pic = PicturePrimitive::new_image(
        std::nullopt, PictureContext3D::out(), api::PipelineId{1, 2}, true, flags(bits),
        api::RasterSpace::screen(), PrimitiveList::empty(), SpatialNodeIndex{3}, nullptr, {});
    EXPECT_EQ(pic.is_backface_visible, (bits & 1) != 0);
    EXPECT_EQ(pic.output_pipeline, (api::PipelineId{1, 2}));
    EXPECT_EQ(pic.spatial_node_index, SpatialNodeIndex{3});
    EXPECT_FALSE(pic.segments_current);
    EXPECT_TRUE(pic.three_d_context.is_out());
  }
}

PictureCompositeMode filter_mode(Filter::Value filter) {
  return {PictureCompositeMode::Filter{Filter{std::move(filter)}}};
}
// A node's position in the vector is the index by which later nodes can refer to its output.
PictureCompositeMode svg_mode(std::vector<api::FilterPrimitiveKind::Value> nodes) {
  PictureCompositeMode::SvgFilter svg;
  for (auto& node : nodes) svg.primitives.push_back({{std::move(node)}});
  return {std::move(svg)};
}
api::Shadow shadow(float dx, float dy, float blur) { return {{dx, dy}, {0, 0, 0, 1}, blur}; }

// Each case inflates the same rectangle with a factor of 7. Only the plain blur uses that factor:
// its radius of 10 plays no part. Shadows and SVG blurs work from their own radius, rounded and
// then tripled, so 1.6 becomes 2 and inflates by 6, while 0.4 rounds to 0.
TEST(PictureCompositeModeTest, InflatePictureRect) {
  using K = api::FilterPrimitiveKind;
  const auto src = api::FilterPrimitiveInput::source();
  const auto prev = api::FilterPrimitiveInput::previous();
  const auto node = [](uint64_t i) { return api::FilterPrimitiveInput::primitive_index(i); };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Spans (10,20) to (110,70), the starting point for all the sums below.
  const geom::PictureRect r{{10, 20}, {100, 50}};
  struct Case {
    const char* name;
    PictureCompositeMode mode;
    geom::PictureRect expected;
  };
  // SVG results cover the output of every node, not just the last. For the offset of a blur,
  // radius 1 gives (7,17) to (113,73), the shift by 100 gives (107,17) to (213,73), and the union
  // is 206 × 56. A drop shadow is joined with its input: (7,27) to (113,83) together with the
  // source gives 106 × 63 from (7,20). An input that names a node not yet computed falls back to
  // the source rectangle.
  const Case cases[] = {
      {"blur takes the inflation factor", filter_mode(Filter::Blur{10}), r.inflate(7, 7)},
      {"drop shadows take the largest rounded radius, not the offsets",
       filter_mode(Filter::DropShadows{{shadow(50, 50, 1.6f), shadow(0, 0, 0.4f)}}),
       r.inflate(6, 6)},
      {"a NaN shadow radius is ignored",
       filter_mode(Filter::DropShadows{{shadow(0, 0, nan), shadow(0, 0, 1)}}), r.inflate(3, 3)},
      {"other filters",
       filter_mode(Filter::Opacity{api::PropertyBinding<float>::plain(0.5f), 0.5f}), r},
      {"mix blend", {PictureCompositeMode::MixBlend{}}, r},
      {"svg flood", svg_mode({K::Flood{{1, 0, 0, 1}}}), r},
      {"svg blur rounds its radius", svg_mode({K::Blur{src, 2.4f}}), r.inflate(6, 6)},
      {"svg offset of a blur", svg_mode({K::Blur{src, 1}, K::Offset{prev, {100, 0}}}),
       geom::PictureRect{{7, 17}, {206, 56}}},
      {"svg drop shadow of the source", svg_mode({K::DropShadow{src, shadow(0, 10, 1)}}),
       geom::PictureRect{{7, 20}, {106, 63}}},
      {"svg blend of two earlier nodes",
       svg_mode({K::Offset{src, {-20, 0}}, K::Offset{src, {20, 0}},
                 K::Blend{node(0), node(1), api::MixBlendMode::Normal}}),
       geom::PictureRect{{-10, 20}, {140, 50}}},
      {"svg input naming a later node reads the source",
       svg_mode({K::Identity{node(1)}, K::Offset{src, {5, 0}}}), r.union_rect(r.translate({5, 0}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.mode.inflate_picture_rect(r, 7), c.expected);
  }
}

// The limit itself counts as invisible, so 0.001 is dropped and 0.0011 is kept. NaN has to fall on
// the invisible side too, which a "greater than" comparison gives because it is false for NaN.
// Modes without an alpha stay visible, even a blur of radius 0.
TEST(PicturePrimitiveTest, OpacityAndFloodAtOrBelowAThousandthAreInvisible) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<PictureCompositeMode> mode;
    bool visible;
  };
  // The binding holds 1 in every case, so an invisible result can only come from the resolved
  // value v.
  const auto opacity = [](float v) {
    return filter_mode(Filter::Opacity{api::PropertyBinding<float>::plain(1), v});
  };
  const Case cases[] = {
      {"pass-through", std::nullopt, true},
      {"opacity 0.001", opacity(0.001f), false},
      {"opacity 0.0011", opacity(0.0011f), true},
      {"opacity NaN", opacity(nan), false},
      {"flood alpha 0.001", filter_mode(Filter::Flood{{1, 1, 1, 0.001f}}), false},
      {"flood alpha 0.5", filter_mode(Filter::Flood{{1, 1, 1, 0.5f}}), true},
      {"blur", filter_mode(Filter::Blur{0}), true},
      {"blit", PictureCompositeMode{PictureCompositeMode::Blit{}}, true},
  };
  for (const Case& c : cases) {
    PicturePrimitive pic = PicturePrimitive::new_image(
        c.mode, PictureContext3D::out(), std::nullopt, true, flags(1), api::RasterSpace::screen(),
        PrimitiveList::empty(), SpatialNodeIndex{0}, nullptr, {});
    EXPECT_EQ(pic.is_visible(), c.visible) << c.name;
  }
}

// The members passed in do not become planes at construction: the plane list exists but is empty,
// ready to be filled later.
TEST(PicturePrimitiveTest, APreserve3DRootStartsWithAnEmptyPlaneList) {
  std::vector<PlacedPrimitiveInstance> members;
  members.push_back({instance(rect()), SpatialNodeIndex{4}, flags(1)});
  const PicturePrimitive root = PicturePrimitive::new_image(
      std::nullopt, PictureContext3D{PictureContext3D::In{std::move(members), SpatialNodeIndex{4}}},
      std::nullopt, true, flags(1), api::RasterSpace::screen(), PrimitiveList::empty(),
      SpatialNodeIndex{0}, nullptr, {});
  const auto* in = root.three_d_context.as_in();
  // Both assertions guard the dereferences that follow them.
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->root_data);
  EXPECT_TRUE(in->root_data->empty());
  EXPECT_EQ(in->ancestor_index, SpatialNodeIndex{4});
}

TEST(SurfaceInfoTest, MapperBoundsAreTheWorldClipInTheSurfaceSpace) {
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  const SpatialNodeIndex scaled = tree.reference_frame(
      kRootScrollNodeIndex, geom::LayoutTransform::scale(2, 2, 1), geom::LayoutVector{10, 0});
  // Every point goes onto one line: no rectangle of the world comes back from it.
  const SpatialNodeIndex flat = tree.reference_frame(
      kRootScrollNodeIndex, geom::LayoutTransform::affine_2d(1, 1, 1, 1, 0, 0));
  tree.update();
  const geom::WorldRect world{{0, 0}, {800, 600}};

  // The arguments give the surface node first and the raster node second. Going from world to
  // surface space subtracts the origin offset of 10 and halves: x from 0 to 800 becomes -5 to 395,
  // and y from 0 to 600 becomes 0 to 300.
  const SurfaceInfo s = SurfaceInfo::new_(scaled, kRootSpatialNodeIndex, 3, world, tree.tree, 2);
  EXPECT_EQ(s.local_to_surface.bounds, (geom::PictureRect{{-5, 0}, {400, 300}}));
  EXPECT_EQ(s.local_to_surface.reference_node, scaled);
  EXPECT_EQ(s.local_to_surface.target_node, scaled);
  // A new surface covers nothing yet; its rectangle grows as pictures are added to it.
  EXPECT_EQ(s.rect, geom::PictureRect::zero());
  EXPECT_EQ(s.raster_node, kRootSpatialNodeIndex);
  EXPECT_EQ(s.surface_node, scaled);
  EXPECT_FALSE(s.render_tasks);
  EXPECT_EQ(s.inflation_factor, 3);
  EXPECT_EQ(s.device_pixel_scale, 2);

  // When the world clip cannot be mapped back, the bounds become the largest rectangle rather than
  // an empty one, so nothing is culled by mistake.
  EXPECT_EQ(SurfaceInfo::new_(flat, flat, 0, world, tree.tree, 1).local_to_surface.bounds,
            kMaxRect<geom::PicturePixel>);
}

TEST(SurfaceIndexTest, DebugFormIsATuple) {
  EXPECT_EQ(debug_string(SurfaceIndex{3}), "SurfaceIndex(3)");
}

}  // namespace
}  // namespace vexil
