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

#include "bench/scene_building/mixed_list.h"
#include "bench/support/time_reporter.h"
#include "vexil/src/scene_builder_thread.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"

namespace {

using namespace vexil;
using api::DisplayItem;

constexpr api::PipelineId kPipe = bench::kMixedListPipeline;
constexpr api::DocumentId kDoc{api::IdNamespace{1}, 1};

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
  if (it == lists.end()) it = lists.emplace(items, bench::mixed_list(items)).first;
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

void print_ratios(const bench::TimeReporter& reporter) {
  for (const char* kind : {"BM_SceneBuildFresh", "BM_SceneBuildUnchanged"}) {
    const std::string base = kind;
    reporter.print_growth(base);
    for (const char* n : {"10000", "100000"}) {
      const auto build = reporter.seconds_of(base + "/" + n);
      const auto copy = reporter.seconds_of(std::string("BM_MemcpyList/") + n);
      if (build && copy)
        std::printf("%s/%s: %.0f x the memcpy of the list's bytes\n", kind, n, *build / *copy);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter);
  return 0;
}
