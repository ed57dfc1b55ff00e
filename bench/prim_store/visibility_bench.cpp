// The visibility pass over a grid of rectangles, a quarter of them off screen and every other one
// under a rounded clip, drawn straight into the root or into a picture-cache slice.
#include <benchmark/benchmark.h>

#include "tests/support/frame/scene_fixture.h"

namespace {

using vexil::ClipChainId;
using vexil::PictureIndex;
using vexil::PrimitiveList;

PictureIndex build_grid(vexil::test::SceneFixture& scene, int count, bool slice) {
  const ClipChainId rounded = scene.add_rounded_clip({{0, 0}, {800, 600}}, 8);
  PrimitiveList list;
  for (int i = 0; i < count; ++i) {
    // 40 a row and 28 rows, 20 apart, overlapping from one screenful to the next; every fourth
    // one moved below the screen.
    const float x = static_cast<float>(i % 40) * 20.0f;
    const float y = static_cast<float>((i / 40) % 28) * 20.0f;
    const float fy = (i % 4 == 3) ? y + 2000.0f : y;
    scene.push(list, scene.rectangle({{x, fy}, {16, 16}}, {255, 0, 0, 255},
                                     i % 2 ? rounded : ClipChainId::NONE));
  }
  PictureIndex content =
      slice ? scene.add_slice(std::move(list)) : scene.add_picture(std::nullopt, std::move(list));
  PrimitiveList root_list;
  scene.push(root_list, scene.picture_instance(content));
  return scene.add_picture(std::nullopt, std::move(root_list));
}

void run(benchmark::State& state, bool slice) {
  vexil::test::SceneFixture scene;
  const int count = static_cast<int>(state.range(0));
  const PictureIndex root = build_grid(scene, count, slice);
  scene.begin_frame(root);
  scene.update_visibility(root);
  for (auto _ : state) {
    scene.clip_store.begin_frame();
    scene.scratch.visibility_records.clear();
    scene.composite_state.occluders.clear();
    benchmark::DoNotOptimize(scene.update_visibility(root));
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_VisibilityDirect(benchmark::State& state) { run(state, false); }
void BM_VisibilitySlice(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_VisibilityDirect)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VisibilitySlice)->Arg(1000)->Arg(10000);

}  // namespace
