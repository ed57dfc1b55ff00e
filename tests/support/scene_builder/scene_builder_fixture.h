// A scene builder set up as a scene build sets it up for one root pipeline, and helpers to read
// back what the items made: the instances of the current stacking context, the hit-testing
// scene and the clip-chain nodes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "tests/support/display_list/display_list_writer.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/scene_building.h"

namespace vx_test {

// The pipeline of the test lists; the default item properties name its root reference frame.
inline constexpr vexil::api::PipelineId kPipe{};

// Properties of a drawable item over `rect` in the root scroll frame and the root clip.
inline vexil::api::CommonItemProperties props(const geom::LayoutRect& rect,
                                              std::optional<vexil::api::HitTestTag> tag = {}) {
  vexil::api::CommonItemProperties c = vexil::test::common_props(rect, kPipe);
  c.hit_test_tag = tag;
  return c;
}

inline void expect_rect(const geom::LayoutRect& actual, const geom::LayoutRect& expected) {
  EXPECT_FLOAT_EQ(actual.origin.x, expected.origin.x);
  EXPECT_FLOAT_EQ(actual.origin.y, expected.origin.y);
  EXPECT_FLOAT_EQ(actual.size.width, expected.size.width);
  EXPECT_FLOAT_EQ(actual.size.height, expected.size.height);
}

inline std::vector<vexil::PrimitiveInstance> list_instances(const vexil::PrimitiveList& list) {
  std::vector<vexil::PrimitiveInstance> out;
  for (const vexil::PrimitiveCluster& c : list.clusters)
    out.insert(out.end(), c.prim_instances.begin(), c.prim_instances.end());
  return out;
}

// The builder has the two root frames, every node of `tree` mapped to the spatial id of its
// index, the root clip as no clip chain, and the root stacking context open.
class SceneBuilderTest : public ::testing::Test {
 protected:
  vexil::Scene scene;
  vexil::HashSet<vexil::api::PipelineId> output_pipelines;
  vexil::InternerSet interners;
  vexil::SharedFontInstanceMap fonts;
  vexil::FrameBuilderConfig config;
  SpatialTreeBuilder tree = SpatialTreeBuilder::with_roots();
  std::optional<vexil::SceneBuilder> builder;

  // Call after adding nodes to `tree`, fonts to `fonts` and settings to `config`.
  vexil::SceneBuilder& make_builder(float device_pixel_scale = 1.0f) {
    builder.emplace(scene, fonts, output_pipelines, config, interners, vexil::PrimitiveStore{},
                    vexil::HitTestingScene{}, false);
    builder->spatial_tree = std::move(tree.tree);
    for (uint32_t i = 0; i < builder->spatial_tree.spatial_nodes.size(); ++i)
      builder->id_to_index_mapper.map_spatial_node(vexil::api::SpatialId::new_(i, kPipe),
                                                   vexil::SpatialNodeIndex{i});
    builder->id_to_index_mapper.add_clip_chain(vexil::api::ClipId::root(kPipe),
                                               vexil::ClipChainId::NONE, 0);
    vexil::FlattenedStackingContext root;
    root.pipeline_id = kPipe;
    root.snapper = vexil::SpaceSnapper::new_(vexil::kRootSpatialNodeIndex, device_pixel_scale);
    root.backdrop_root = true;  // as the root of every scene is
    builder->stacking_context_stack.push_back(std::move(root));
    return *builder;
  }

  void build(vexil::api::BuiltDisplayList list, bool apply_pipeline_clip = true) {
    if (!builder) make_builder();
    vexil::api::BuiltDisplayListIter iter = list.iter();
    builder->build_items(iter, kPipe, apply_pipeline_clip);
  }

  // The instances of the current stacking context, in order.
  std::vector<vexil::PrimitiveInstance> prims() const {
    return list_instances(builder->stacking_context_stack.back().prim_list);
  }
  const vexil::HitTestingScene& hits() const { return builder->hit_testing_scene; }
  const std::vector<vexil::ClipChainLink>& links() const { return builder->clip_store.chain_links; }
};

}  // namespace vx_test
