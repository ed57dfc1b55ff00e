// The target allocator under a frame's worth of mask-sized requests, at 1,000 and 10,000 of them:
// each request takes the first fit or opens a 2048 x 2048 layer, as a render-target list does.
// BM_AllocateFrameMasks replays the alpha-target requests of one 10,000-item frame of the frame
// benchmark (frame_mask_sizes.txt), in their order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vexil/src/texture_allocator.h"

namespace {

using geom::DeviceIntSize;

// Mostly small sizes, some long thin ones, a few large ones, from a fixed seed.
std::vector<DeviceIntSize> request_sizes(size_t count) {
  std::vector<DeviceIntSize> sizes;
  sizes.reserve(count);
  uint64_t state = 12345;
  auto next = [&](int32_t below) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(below));
  };
  for (size_t n = 0; n < count; ++n) {
    const int32_t kind = next(10);
    sizes.push_back(kind < 6   ? DeviceIntSize{1 + next(48), 1 + next(48)}
                    : kind < 9 ? DeviceIntSize{1 + next(8), 8 + next(240)}
                               : DeviceIntSize{32 + next(400), 32 + next(300)});
  }
  return sizes;
}

std::vector<DeviceIntSize> recorded_sizes() {
  std::ifstream in(VX_FRAME_MASK_SIZES);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", VX_FRAME_MASK_SIZES);
    std::exit(1);
  }
  std::vector<DeviceIntSize> sizes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    DeviceIntSize size;
    fields >> size.width >> size.height;
    sizes.push_back(size);
  }
  return sizes;
}

void allocate_all(benchmark::State& state, const std::vector<DeviceIntSize>& sizes) {
  uint64_t layers = 0;
  for (auto _ : state) {
    vexil::ArrayAllocationTracker tracker;
    uint32_t layer_count = 0;
    for (const DeviceIntSize& size : sizes) {
      if (auto found = tracker.allocate(size)) {
        benchmark::DoNotOptimize(*found);
        continue;
      }
      tracker.split_guillotine({layer_count++, {{0, 0}, {2048, 2048}}}, size);
    }
    layers = layer_count;
  }
  state.counters["layers"] = static_cast<double>(layers);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sizes.size()));
}

void BM_AllocateTargetRects(benchmark::State& state) {
  allocate_all(state, request_sizes(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_AllocateTargetRects)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The first `range(0)` requests of the recorded frame (all of them for 0).
void BM_AllocateFrameMasks(benchmark::State& state) {
  std::vector<DeviceIntSize> sizes = recorded_sizes();
  if (state.range(0) > 0 && static_cast<size_t>(state.range(0)) < sizes.size()) {
    sizes.resize(static_cast<size_t>(state.range(0)));
  }
  allocate_all(state, sizes);
}
BENCHMARK(BM_AllocateFrameMasks)->Arg(1'730)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
