// The address of a GPU-cache block as the shaders read it, kept apart from the cache itself so
// that the GPU-visible records can carry addresses without the cache's headers.
#pragma once

#include "base/debug_form.h"
#include "vexil_build/src/data_texture.h"

#include <cstdint>

namespace vexil {

// A block's place in the texture: column `u`, row `v`.
struct GpuCacheAddress {
  uint16_t u = 0;
  uint16_t v = 0;

  // The address that names no block; records use it where a shader must not read.
  static constexpr GpuCacheAddress invalid() { return GpuCacheAddress{0xffff, 0xffff}; }

  // The integer form carried by shader records: v × 1024 + u (0x400FBFF for the invalid address).
  constexpr uint32_t as_int() const {
    return static_cast<uint32_t>(v) * MAX_VERTEX_TEXTURE_WIDTH + static_cast<uint32_t>(u);
  }

  constexpr bool operator==(const GpuCacheAddress&) const = default;
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "GpuCacheAddress").field("u", u).field("v", v).finish();
  }
};
static_assert(sizeof(GpuCacheAddress) == 4);

}  // namespace vexil
