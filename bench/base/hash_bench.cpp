// The engine hash on identifier-like keys: map inserts and lookups, beside absl's default hash.
#include "base/hash.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// Carries a hash hook for each map under test, so both benchmarks run the same insert and lookup
// loop over identical keys.
struct Key {
  uint32_t ns;
  uint32_t id;
  VX_HASH_FIELDS(ns, id)
  bool operator==(const Key&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Key& k) {
    return H::combine(std::move(h), k.ns, k.id);
  }
};

template <typename Map>
void insert_and_find(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    Map map;
    // Sits inside the timed loop, so building and destroying the map count towards the result.
    map.reserve(n);
    // `i` alone keeps keys distinct; `i & 7` cycles through eight `ns` values, so 9 gives {1, 9}.
    for (uint32_t i = 0; i < n; ++i) map[Key{i & 7, i}] = i;
    uint64_t sum = 0;
    // Every key was inserted above, so `find` can be dereferenced unchecked.
    for (uint32_t i = 0; i < n; ++i) sum += map.find(Key{i & 7, i})->second;
    benchmark::DoNotOptimize(sum);
  }
  // One item is an insert plus a lookup.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EngineHashMap(benchmark::State& state) {
  insert_and_find<vexil::HashMap<Key, uint32_t>>(state);
}
void BM_AbslHashMap(benchmark::State& state) {
  insert_and_find<absl::flat_hash_map<Key, uint32_t>>(state);
}

BENCHMARK(BM_EngineHashMap)->Arg(1000)->Arg(100000);
BENCHMARK(BM_AbslHashMap)->Arg(1000)->Arg(100000);

}  // namespace
