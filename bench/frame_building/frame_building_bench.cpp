// Frame building of the mixed scenes of the scene-building benchmark, at 10,000 and 100,000
// items: the first frame of a freshly swapped-in scene (every template written into the GPU
// cache, every tile cache empty) and the next frame of the same scene unchanged. After the runs
// it prints the 100,000-item time over the 10,000-item time (linear growth is 10) and the time
// per item.
//
// The items are rectangles, hit-test areas, clips with a rounded region, reference frames and
// stacking contexts, each nesting kind holding one rectangle.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "bench/scene_building/mixed_list.h"
#include "bench/support/time_reporter.h"
#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/render_backend/frame_builder_service.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/worker_pool.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"

namespace {

using namespace vexil;
using api::DisplayItem;

constexpr api::PipelineId kPipe = bench::kMixedListPipeline;
constexpr api::DocumentId kDoc{api::IdNamespace{1}, 1};
constexpr geom::DeviceIntSize kViewSize{1024, 1024};

const api::BuiltDisplayList& list_of(int64_t items) {
  static std::map<int64_t, api::BuiltDisplayList> lists;
  auto it = lists.find(items);
  if (it == lists.end()) it = lists.emplace(items, bench::mixed_list(items)).first;
  return it->second;
}

std::unique_ptr<ResourceCache> make_resource_cache() {
  static std::shared_ptr<WorkerPool> pool =
      std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
  TextureCache texture_cache(8192, 256, picture_tile_sizes(true, false), {512, 512},
                             {api::ImageFormat::RGBA8, api::ImageFormat::RGBA8}, std::nullopt);
  return std::make_unique<ResourceCache>(std::move(texture_cache),
                                         std::move(GlyphRasterizer::new_(pool)).value(),
                                         GlyphCache(1 << 20), nullptr);
}

// One document as the render backend holds it, with the scene of `items` items swapped in.
struct Document {
  explicit Document(int64_t items) : resource_cache(make_resource_cache()) {
    scene_builder_thread::Transaction txn;
    txn.document_id = kDoc;
    txn.display_list_changes.push_back(
        {kPipe, api::Epoch{1}, std::nullopt, {1024, 1024}, {1024, 4096}, list_of(items)});
    txn.set_root_pipeline = kPipe;
    txn.build_params.emplace();
    txn.build_params->view.device_rect = {{0, 0}, kViewSize};
    SceneBuildOutput out = scene_builder.process_transaction(txn);
    data_stores.apply_updates(std::move(*out.interner_updates), counters.intern);
    scene = std::move(*out.built_scene);
  }

  Frame build() {
    stamp = FrameStamp{FrameId{stamp.frame_id.value + 1}, WallTime{}, kDoc,
                       GlobalFrameId{stamp.global_frame_id.value + 1}};
    gpu_cache.prepare_for_frames();
    FrameBuildArgs args{frame_builder,
                        scene,
                        *resource_cache,
                        gpu_cache,
                        stamp,
                        1.0f,
                        {},
                        {},
                        0,
                        counters,
                        properties,
                        data_stores,
                        scratch,
                        task_counts,
                        0,
                        scene.config};
    Frame frame = service.build(args);
    benchmark::DoNotOptimize(gpu_cache.extract_updates());
    gpu_cache.after_frames();
    resource_cache->texture_cache().take_pending_updates();
    return frame;
  }

  SceneBuilderThread scene_builder;
  std::unique_ptr<ResourceCache> resource_cache;
  GpuCache gpu_cache;
  BuiltScene scene;
  DataStores data_stores;
  BackendProfileCounters counters;
  SceneProperties properties;
  PrimitiveScratchBuffer scratch;
  TaskGraphCounts task_counts;
  FrameBuilder frame_builder;
  LibraryFrameBuilderService service;
  FrameStamp stamp{FrameId{0}, WallTime{}, kDoc, GlobalFrameId{0}};
};

void BM_FrameBuildFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<Document>(state.range(0));
    state.ResumeTiming();
    Frame frame = doc->build();
    benchmark::DoNotOptimize(frame.passes.data());
    state.PauseTiming();
    frame = {};
    doc.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameBuildFirst)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_FrameBuildUnchanged(benchmark::State& state) {
  Document doc(state.range(0));
  doc.build();
  for (auto _ : state) {
    Frame frame = doc.build();
    benchmark::DoNotOptimize(frame.passes.data());
    state.PauseTiming();
    frame = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameBuildUnchanged)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void print_ratios(const bench::TimeReporter& reporter) {
  for (const char* kind : {"BM_FrameBuildFirst", "BM_FrameBuildUnchanged"}) {
    const std::string base = kind;
    reporter.print_growth(base);
    for (const auto& [n, items] : {std::pair{"10000", 1e4}, std::pair{"100000", 1e5}}) {
      if (const auto t = reporter.seconds_of(base + "/" + n)) {
        std::printf("%s/%s: %.3f ms per frame, %.1f ns per item\n", kind, n, *t * 1e3,
                    *t * 1e9 / items);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Warnings about items that a frame skips would be timed with the build.
  vexil::log::set_max_level(vexil::log::Level::Error);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter);
  return 0;
}
