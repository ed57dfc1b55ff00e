// A GPU cache with frame 1 of a test document begun, and the blocks written during that frame, for
// tests of the code that writes GPU data.
#pragma once

#include <array>
#include <vector>

#include "vexil/src/frame_id.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/profiler.h"
#include "vexil_api/src/ids.h"

namespace vexil::test {

struct CacheInFrame {
  CacheInFrame() {
    cache.prepare_for_frames();
    cache.begin_frame(FrameStamp{FrameId{1}, WallTime{},
                                 api::DocumentId::new_(api::IdNamespace{1}, 1), GlobalFrameId{1}});
  }

  // Ends the frame; the blocks written in it, in order.
  std::vector<std::array<float, 4>> blocks() {
    GpuCacheProfileCounters counters;
    cache.end_frame(counters);
    std::vector<std::array<float, 4>> out;
    for (const GpuBlockData& b : cache.extract_updates().blocks) out.push_back(b.data);
    return out;
  }

  GpuCache cache;
};

}  // namespace vexil::test
