// Scene building of mixed display lists, from the transaction to the built scene: fresh (every
// item interned for the first time) and unchanged (the same list again, every item interned
// already), at 10,000 and 100,000 items, beside a memcpy of the list's bytes. After the runs it
// prints the 100,000-item time over the 10,000-item time (linear growth is 10) and each build's
// time over the memcpy of the same list.
//
// The items are rectangles, hit-test areas, clips with a rounded region, reference frames and
// stacking contexts, each nesting kind holding one rectangle.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytewise/src/codec.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"

namespace {

using namespace vexil;
using api::DisplayItem;

constexpr api::PipelineId kPipe{1, 2};
constexpr api::DocumentId kDoc{api::IdNamespace{1}, 1};

// Writes items the way the builder lays them out, including the kinds a host cannot push.
class ListWriter {
 public:
  void push(const DisplayItem& item) { bytewise::poke_into_vec(item, data_); }
  template <typename T>
  void push_array(const std::vector<T>& elements) {
    bytewise::poke_aux_array(std::span<const T>(elements), data_);
  }
  api::ClipId next_clip() { return api::ClipId::clip(next_clip_++, kPipe); }
  api::SpatialId next_spatial() { return api::SpatialId::new_(next_spatial_++, kPipe); }

  api::BuiltDisplayList finish() && {
    bytewise::poke_zeros(data_, bytewise::kDisplayItemMaxSize);
    return api::BuiltDisplayList::from_data(
        std::move(data_), api::DisplayListDescriptor{0, 0, 0, next_clip_, next_spatial_});
  }

 private:
  bytewise::Bytes data_;
  uint64_t next_clip_ = 1;
  uint64_t next_spatial_ = 2;
};

// About `count` items, each push and pop counted as one.
api::BuiltDisplayList mixed_list(int64_t count) {
  ListWriter w;
  api::CommonItemProperties common;
  common.clip_id = api::ClipId::root(kPipe);
  common.spatial_id = api::SpatialId::root_scroll_node(kPipe);
  const api::SpaceAndClip root{common.spatial_id, common.clip_id};
  int64_t written = 0;
  for (int64_t i = 0; written < count; ++i) {
    const float f = static_cast<float>(i % 997);
    common.clip_rect = api::LayoutRect{{f, f}, {64, 32}};
    const api::ColorF color{f / 997, 0.5f, 0.25f, 1};
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
        w.push({DisplayItem::Rectangle{common, color}});
        written += 1;
        break;
      case 3:
        w.push({DisplayItem::HitTestArea{common}});
        written += 1;
        break;
      case 4: {
        const api::ClipId clip = w.next_clip();
        w.push({DisplayItem::Clip{clip, root, common.clip_rect, std::nullopt}});
        w.push_array(std::vector{api::ComplexClipRegion::new_(
            common.clip_rect, api::BorderRadius::uniform(4), api::ClipMode::Clip)});
        api::CommonItemProperties clipped = common;
        clipped.clip_id = clip;
        w.push({DisplayItem::Rectangle{clipped, color}});
        written += 2;
        break;
      }
      case 5: {
        const api::SpatialId frame = w.next_spatial();
        w.push({DisplayItem::PushReferenceFrame{
            {f, 0},
            api::SpatialId::root_reference_frame(kPipe),
            {api::ReferenceFrameKind::Transform{}},
            api::TransformStyle::Flat,
            api::PropertyBinding<api::LayoutTransform>::plain(api::LayoutTransform::identity()),
            frame}});
        api::CommonItemProperties inside = common;
        inside.spatial_id = frame;
        w.push({DisplayItem::Rectangle{inside, color}});
        w.push({DisplayItem::PopReferenceFrame{}});
        written += 3;
        break;
      }
      case 6:
      case 7: {
        DisplayItem::PushStackingContext sc;
        sc.origin = {0, f};
        sc.spatial_id = common.spatial_id;
        sc.prim_flags = api::PrimitiveFlags{};
        w.push({sc});
        w.push({DisplayItem::Rectangle{common, color}});
        w.push({DisplayItem::PopStackingContext{}});
        written += 3;
        break;
      }
    }
  }
  return std::move(w).finish();
}

scene_builder_thread::Transaction build_txn(api::BuiltDisplayList list) {
  scene_builder_thread::Transaction txn;
  txn.document_id = kDoc;
  txn.display_list_changes.push_back(
      {kPipe, api::Epoch{1}, std::nullopt, {1024, 1024}, {1024, 4096}, std::move(list)});
  txn.set_root_pipeline = kPipe;
  txn.build_params.emplace();
  txn.build_params->view.device_rect = {{0, 0}, {1024, 1024}};
  return txn;
}

const api::BuiltDisplayList& list_of(int64_t items) {
  static std::map<int64_t, api::BuiltDisplayList> lists;
  auto it = lists.find(items);
  if (it == lists.end()) it = lists.emplace(items, mixed_list(items)).first;
  return it->second;
}

void BM_SceneBuildFresh(benchmark::State& state) {
  const api::BuiltDisplayList& list = list_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<SceneBuilderThread> thread;
    thread.emplace();
    scene_builder_thread::Transaction txn = build_txn(list);
    state.ResumeTiming();
    SceneBuildOutput out = thread->process_transaction(txn);
    benchmark::DoNotOptimize(out.built_scene);
    state.PauseTiming();
    out = {};
    thread.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SceneBuildFresh)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SceneBuildUnchanged(benchmark::State& state) {
  const api::BuiltDisplayList& list = list_of(state.range(0));
  SceneBuilderThread thread;
  {
    scene_builder_thread::Transaction first = build_txn(list);
    thread.process_transaction(first);
  }
  for (auto _ : state) {
    state.PauseTiming();
    scene_builder_thread::Transaction txn = build_txn(list);
    state.ResumeTiming();
    SceneBuildOutput out = thread.process_transaction(txn);
    benchmark::DoNotOptimize(out.built_scene);
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SceneBuildUnchanged)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MemcpyList(benchmark::State& state) {
  const api::BuiltDisplayList& list = list_of(state.range(0));
  const bytewise::ByteSlice bytes = list.data();
  std::vector<uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
BENCHMARK(BM_MemcpyList)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The console output, keeping each run's real time per iteration (seconds) by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      seconds[run.benchmark_name()] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

void print_ratios(const std::map<std::string, double>& s) {
  auto get = [&](const std::string& name) -> std::optional<double> {
    auto it = s.find(name);
    return it == s.end() ? std::nullopt : std::optional<double>(it->second);
  };
  for (const char* kind : {"BM_SceneBuildFresh", "BM_SceneBuildUnchanged"}) {
    const std::string base = kind;
    const auto small = get(base + "/10000");
    const auto large = get(base + "/100000");
    if (small && large)
      std::printf("%s: 100000/10000 time ratio %.2f (goal <= 11)\n", kind, *large / *small);
    for (const char* n : {"10000", "100000"}) {
      const auto build = get(base + "/" + n);
      const auto copy = get(std::string("BM_MemcpyList/") + n);
      if (build && copy)
        std::printf("%s/%s: %.0f x the memcpy of the list's bytes\n", kind, n, *build / *copy);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter.seconds);
  return 0;
}
