/*
 * Adds memory reports together counter by counter and exposes the same counters as flat arrays of
 * pointers. Both operations descend from the full report through its interning part to the
 * per-kind records. The pointers refer to the report's own fields, so writes through them change
 * the report, and they must not be used after it is destroyed.
 */
#include "vx_malloc_size_of/memory_report.h"

namespace vexil {

// A new field needs its own line here: the header's size assertions check the struct's layout, not
// that each counter is summed.
void InternerSubReport::add_assign(const InternerSubReport& o) {
  clips += o.clips;
  prims += o.prims;
  normal_borders += o.normal_borders;
  image_borders += o.image_borders;
  images += o.images;
  yuv_images += o.yuv_images;
  line_decorations += o.line_decorations;
  linear_gradients += o.linear_gradients;
  radial_gradients += o.radial_gradients;
  pictures += o.pictures;
  text_runs += o.text_runs;
  filter_data += o.filter_data;
  backdrops += o.backdrops;
}

void InterningMemoryReport::add_assign(const InterningMemoryReport& o) {
  interners.add_assign(o.interners);
  data_stores.add_assign(o.data_stores);
}

std::array<size_t*, InterningMemoryReport::kCounterCount> InterningMemoryReport::counters() {
  // Taking the record by reference makes the addresses point into this report rather than into a
  // copy that dies on return.
  auto group = [](InternerSubReport& r) {
    return std::array<size_t*, InternerSubReport::kCounterCount>{&r.clips,
                                                                 &r.prims,
                                                                 &r.normal_borders,
                                                                 &r.image_borders,
                                                                 &r.images,
                                                                 &r.yuv_images,
                                                                 &r.line_decorations,
                                                                 &r.linear_gradients,
                                                                 &r.radial_gradients,
                                                                 &r.pictures,
                                                                 &r.text_runs,
                                                                 &r.filter_data,
                                                                 &r.backdrops};
  };
  std::array<size_t*, kCounterCount> all{};
  auto a = group(interners);
  auto b = group(data_stores);
  for (size_t i = 0; i < InternerSubReport::kCounterCount; ++i) {
    all[i] = a[i];
    // Data stores follow all 13 interner counters, so their clips land at index 13 and their
    // backdrops at 25.
    all[InternerSubReport::kCounterCount + i] = b[i];
  }
  return all;
}

void MemoryReport::add_assign(const MemoryReport& o) {
  clip_stores += o.clip_stores;
  gpu_cache_metadata += o.gpu_cache_metadata;
  gpu_cache_cpu_mirror += o.gpu_cache_cpu_mirror;
  render_tasks += o.render_tasks;
  hit_testers += o.hit_testers;
  fonts += o.fonts;
  images += o.images;
  rasterized_blobs += o.rasterized_blobs;
  shader_cache += o.shader_cache;
  texture_cache_structures += o.texture_cache_structures;
  interning.add_assign(o.interning);
  gpu_cache_textures += o.gpu_cache_textures;
  vertex_data_textures += o.vertex_data_textures;
  render_target_textures += o.render_target_textures;
  texture_cache_textures += o.texture_cache_textures;
  depth_target_textures += o.depth_target_textures;
}

std::array<size_t*, MemoryReport::kCounterCount> MemoryReport::counters() {
  std::array<size_t*, kCounterCount> all{};
  // This running index carries across the three loops, so their order fixes each counter's
  // position.
  size_t i = 0;
  for (size_t* c :
       {&clip_stores, &gpu_cache_metadata, &gpu_cache_cpu_mirror, &render_tasks, &hit_testers,
        &fonts, &images, &rasterized_blobs, &shader_cache, &texture_cache_structures})
    all[i++] = c;
  // Starts at index 10 and fills 26 slots, leaving the index at 36. The returned array is
  // temporary, but the pointers copied from it address members of this report.
  for (size_t* c : interning.counters()) all[i++] = c;
  // Fills slots 36 to 40, completing the 41; another entry without a larger kCounterCount would
  // write past the end.
  for (size_t* c : {&gpu_cache_textures, &vertex_data_textures, &render_target_textures,
                    &texture_cache_textures, &depth_target_textures})
    all[i++] = c;
  return all;
}

}  // namespace vexil
