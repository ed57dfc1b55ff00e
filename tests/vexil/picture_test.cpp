#include "vexil/src/picture.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexil {
namespace {

using geom::LayoutRect;

PrimitiveInstance instance(PrimitiveKind kind, geom::LayoutPoint origin = {0, 0},
                           LayoutRect clip = kMaxLocalClipRect) {
  return {std::move(kind), origin, clip, PrimitiveVisibilityIndex::none(), ClipChainId::NONE};
}
PrimitiveKind rect() { return {PrimitiveKind::Rectangle{}}; }
api::PrimitiveFlags flags(uint8_t bits) { return api::PrimitiveFlags{bits}; }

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
    ASSERT_EQ(list.clusters.size(), c.cluster_sizes.size());
    for (size_t i = 0; i < list.clusters.size(); ++i) {
      EXPECT_EQ(list.clusters[i].prim_instances.size(), c.cluster_sizes[i]);
      EXPECT_EQ(list.clusters[i].flags, c.cluster_flags[i]);
    }
  }
}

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
  cluster.push(instance(rect(), {0, 0}, {{5, 5}, {100, 100}}), {10, 10});
  EXPECT_EQ(cluster.bounding_rect, (LayoutRect{{5, 5}, {5, 5}}));
  // A clip that only touches the rectangle adds nothing.
  cluster.push(instance(rect(), {20, 0}, {{30, 0}, {5, 5}}), {10, 10});
  EXPECT_EQ(cluster.bounding_rect, (LayoutRect{{5, 5}, {5, 5}}));
  cluster.push(instance(rect(), {20, 20}, kMaxLocalClipRect), {10, 10});
  EXPECT_EQ(cluster.bounding_rect, (LayoutRect{{5, 5}, {25, 25}}));

  // A 0 × 5 bounding rectangle is not empty: the union starts from it.
  PrimitiveCluster thin;
  thin.push(instance(rect(), {0, 0}), {0, 5});
  thin.push(instance(rect(), {10, 0}), {2, 2});
  EXPECT_EQ(thin.bounding_rect, (LayoutRect{{0, 0}, {12, 5}}));
}

TEST(PicturePrimitiveTest, NewImageKeepsOnlyTheBackfaceBitOfTheFlags) {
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

}  // namespace
}  // namespace vexil
