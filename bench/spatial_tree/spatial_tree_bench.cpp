// The per-frame cost of the spatial tree: updating every node and building the transform palette,
// on trees shaped like pages (scroll frames holding translated and scaled frames, with a rotated
// frame now and then).
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/scene.h"

#include <benchmark/benchmark.h>

namespace {

using namespace vexil;

constexpr api::PipelineId kPipeline{1, 1};

// Makes the tree's leaves: page_tree never uses one as a parent. The transform is a plain value,
// so the benchmarks can pass default-constructed SceneProperties.
SpatialNode reference_frame(SpatialNodeIndex parent, const geom::LayoutTransform& transform) {
  return SpatialNode::new_reference_frame(
      parent, api::TransformStyle::Flat,
      api::PropertyBinding<geom::LayoutTransform>::plain(transform), api::ReferenceFrameKind{},
      {3, 4}, kPipeline);
}

// `nodes` nodes: each scroll frame holds four frames; every 16th frame is rotated.
ClipScrollTree page_tree(int nodes) {
  ClipScrollTree tree;
  tree.add_spatial_node(
      SpatialNode::new_reference_frame(std::nullopt, api::TransformStyle::Flat,
                                       api::PropertyBinding<geom::LayoutTransform>::plain({}),
                                       api::ReferenceFrameKind{}, {}, kPipeline));
  // Names its parent by kRootSpatialNodeIndex, so the root has to be in the tree already.
  SpatialNodeIndex scroll = tree.add_spatial_node(SpatialNode::new_scroll_frame(
      kPipeline, kRootSpatialNodeIndex, api::ExternalScrollId{0, kPipeline}, {{0, 0}, {800, 600}},
      {800, 6000}, api::ScrollSensitivity::ScriptAndInputEvents, ScrollFrameKind::PipelineRoot,
      {}));
  // Starts at 2 because two nodes exist by now; a request for fewer still yields those two.
  for (int i = 2; i < nodes; ++i) {
    if (i % 5 == 0) {
      // The parent is the previous scroll frame, so scroll frames form one chain that deepens with
      // the tree: 20 levels of them for 100 nodes, 2,000 for 10,000. Using i as the external id
      // keeps it distinct from the first frame's 0.
      scroll = tree.add_spatial_node(SpatialNode::new_scroll_frame(
          kPipeline, scroll, api::ExternalScrollId{static_cast<uint64_t>(i), kPipeline},
          {{0, 0}, {400, 300}}, {400, 3000}, api::ScrollSensitivity::ScriptAndInputEvents,
          ScrollFrameKind::Explicit, {}));
      continue;
    }
    // Multiples of 80 never get here, having become scroll frames above, so 100 nodes hold five
    // rotated frames: 16, 32, 48, 64 and 96.
    const geom::LayoutTransform t =
        i % 16 == 0 ? geom::LayoutTransform::rotation(0, 0, 1, geom::Angle<float>::from_degrees(10))
                    : geom::LayoutTransform::scale(1.5f, 1.5f, 1)
                          .post_translate(geom::LayoutVector{10, 20});
    tree.add_spatial_node(reference_frame(scroll, t));
  }
  return tree;
}

void BM_UpdateTree(benchmark::State& state) {
  ClipScrollTree tree = page_tree(static_cast<int>(state.range(0)));
  SceneProperties properties;
  for (auto _ : state) {
    // The same tree is updated in place with the same inputs on each pass, so building it stays
    // outside the timing.
    tree.update_tree({0, 0}, 2.0f, properties);
    benchmark::DoNotOptimize(tree.spatial_nodes.back().content_transform);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateTree)->Arg(100)->Arg(10000);

void BM_BuildTransformPalette(benchmark::State& state) {
  ClipScrollTree tree = page_tree(static_cast<int>(state.range(0)));
  SceneProperties properties;
  // Runs once, untimed, so that the palette is built from updated nodes.
  tree.update_tree({0, 0}, 2.0f, properties);
  for (auto _ : state) {
    // Created and destroyed inside the loop, so the time includes the palette's own allocation and
    // release.
    TransformPalette palette = build_transform_palette(tree);
    benchmark::DoNotOptimize(palette.transforms.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildTransformPalette)->Arg(100)->Arg(10000);

}  // namespace
