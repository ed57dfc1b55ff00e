// The mixed display lists of the scene- and frame-building benchmarks: rectangles, hit-test areas,
// clips with a rounded region, reference frames and stacking contexts, each nesting kind holding
// one rectangle, written the way the builder lays them out.
#pragma once

#include <cstdint>

#include "vexil_api/src/display_list.h"
#include "vexil_api/src/ids.h"

namespace vexil::bench {

inline constexpr api::PipelineId kMixedListPipeline{1, 2};

// About `count` items, each push and pop counted as one.
api::BuiltDisplayList mixed_list(int64_t count);

}  // namespace vexil::bench
