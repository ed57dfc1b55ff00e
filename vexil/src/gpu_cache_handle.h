// The handle by which a producer keeps its claim on GPU-cache blocks from frame to frame, kept
// apart from the cache so that the records holding handles need not see the cache itself.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "base/fatal.h"
#include "vexil/src/gpu_cache_address.h"

namespace vexil {

namespace gpu_cache {

// Version of a block's contents: a handle is valid only while its epoch matches its block's.
struct Epoch {
  uint32_t value = 0;

  constexpr Epoch next() const { return Epoch{value + 1}; }
  constexpr bool operator==(const Epoch&) const = default;
  constexpr auto operator<=>(const Epoch&) const = default;
};

}  // namespace gpu_cache

// Index into the texture's block list; index 0 is the reserved block and never names an item.
struct BlockIndex {
  uint32_t value;

  // Fatal for 0.
  explicit BlockIndex(uint32_t index) : value(index) {
    if (index == 0) fatal("Index zero forbidden");
  }

  bool operator==(const BlockIndex&) const = default;
};

struct CacheLocation {
  BlockIndex block_index;
  gpu_cache::Epoch epoch;
  // The block's address, which never changes while the texture lives: batching reads it here
  // rather than from the block record.
  GpuCacheAddress address;

  bool operator==(const CacheLocation&) const = default;
};

// A producer's claim on the blocks of one resource. Copies share the claim: once the blocks are
// evicted, invalidated or the cache is cleared, every copy is invalid.
struct GpuCacheHandle {
  std::optional<CacheLocation> location;  // none until first written

  bool operator==(const GpuCacheHandle&) const = default;
};

}  // namespace vexil
