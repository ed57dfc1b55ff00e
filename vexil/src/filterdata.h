// The frame-side template of interned filter data ("Interned filter data") and the GPU layout of
// a component-transfer filter that the filter shaders read: nothing for an identity channel, one
// block for a linear or gamma channel, and a 256-entry lookup table (64 blocks) for a table or
// discrete channel, red, green, blue and alpha in that order.
#pragma once

#include "vexil/src/filterdata_key.h"
#include "vexil/src/gpu_cache.h"

namespace vexil {

// Entries of a tabulated channel's lookup table, four to a block.
inline constexpr size_t kComponentTransferTableSize = 256;

struct SFilterDataTemplate {
  SFilterData data;
  GpuCacheHandle gpu_cache_handle;  // empty when made

  static SFilterDataTemplate from(SFilterDataKey key) { return {std::move(key.data), {}}; }

  // Writes the four channels when the cache asks for them.
  void update(GpuCache& gpu_cache);
};

// Writes one channel's blocks. A table or discrete channel without values is fatal.
void push_component_transfer_data(const SFilterDataComponent& component, GpuDataRequest& request);

// Writes the four channels and commits the request. Fatal for filter data that is the identity
// in every channel: such a filter is never drawn.
void write_filter_data(const SFilterData& data, GpuDataRequest request);

}  // namespace vexil
