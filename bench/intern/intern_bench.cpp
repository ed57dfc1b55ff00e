// Interning per scene build: a scene whose rectangles are all known from the last build (the
// steady state: one lookup per key), and one whose keys are all new (inserts, then eviction and
// applying the lists to the data store).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vexil/src/intern_set.h"
#include "vexil/src/intern_stores.h"

namespace {

using namespace vexil;

std::vector<PrimitiveKey> rectangles(int64_t n, uint32_t salt) {
  std::vector<PrimitiveKey> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint32_t>(i) ^ salt;
    keys.push_back({{api::PrimitiveFlags{}, {static_cast<float>(v % 997), 20}},
                    SolidPrimitive::rectangle(api::ColorU::from_u32(v * 2654435761u))});
  }
  return keys;
}

void BM_InternKnownKeys(benchmark::State& state) {
  const auto keys = rectangles(state.range(0), 0);
  Interner<PrimitiveIntern> interner;
  for (const auto& k : keys) interner.intern(k, [&k] { return prim_local_data(k.common); });
  interner.end_frame_and_get_pending_updates();
  for (auto _ : state) {
    for (const auto& k : keys)
      benchmark::DoNotOptimize(interner.intern(k, [&k] { return prim_local_data(k.common); }));
    benchmark::DoNotOptimize(interner.end_frame_and_get_pending_updates());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InternKnownKeys)->Arg(1000)->Arg(10000);

void BM_InternNewKeysAndApply(benchmark::State& state) {
  Interner<PrimitiveIntern> interner;
  DataStoreOf<PrimitiveIntern> store;
  ResourceProfileCounter counter("Interned primitives");
  uint32_t build = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto keys = rectangles(state.range(0), ++build << 20);
    state.ResumeTiming();
    for (const auto& k : keys) interner.intern(k, [&k] { return prim_local_data(k.common); });
    store.apply_updates(interner.end_frame_and_get_pending_updates(), counter);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InternNewKeysAndApply)->Arg(1000)->Arg(10000);

}  // namespace
