// What batching receives for one drawn glyph of a text run, kept light so that the batch lists
// can hold a reusable fetch buffer without the resource cache's headers.
#pragma once

#include <cstdint>

#include "vexil/src/gpu_cache_address.h"

namespace vexil {

// One drawn glyph: its place in the text run and the GPU-cache address of its UV rectangle.
struct GlyphFetch {
  int32_t index_in_text_run = 0;
  GpuCacheAddress uv_rect_address;

  bool operator==(const GlyphFetch&) const = default;
};

}  // namespace vexil
