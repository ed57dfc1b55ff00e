// The two records that memory reports are collected in: what the interners and their data stores
// hold (`InterningMemoryReport`), and everything the render backend measures (`MemoryReport`).
// Every counter is a byte count.
#pragma once

#include <array>
#include <cstddef>

namespace vexil {

// One counter per interned kind, in the order of the interner set.
struct InternerSubReport {
  size_t clips = 0;
  size_t prims = 0;
  size_t normal_borders = 0;
  size_t image_borders = 0;
  size_t images = 0;
  size_t yuv_images = 0;
  size_t line_decorations = 0;
  size_t linear_gradients = 0;
  size_t radial_gradients = 0;
  size_t pictures = 0;
  size_t text_runs = 0;
  size_t filter_data = 0;
  size_t backdrops = 0;

  static constexpr size_t kCounterCount = 13;
  void add_assign(const InternerSubReport& other);
};

struct InterningMemoryReport {
  InternerSubReport interners;
  InternerSubReport data_stores;

  static constexpr size_t kCounterCount = 2 * InternerSubReport::kCounterCount;
  // Adds each of the other report's counters to this one's (plain unsigned addition).
  void add_assign(const InterningMemoryReport& other);
  InterningMemoryReport& operator+=(const InterningMemoryReport& other) {
    add_assign(other);
    return *this;
  }

  // The counters in order (interners first), for code that walks all of them.
  std::array<size_t*, kCounterCount> counters();
};

// Travels as an owned heap object from the render backend through the scene builder back to
// the requester. The interning part lies at counters 10 to 35.
struct MemoryReport {
  size_t clip_stores = 0;
  size_t gpu_cache_metadata = 0;
  size_t gpu_cache_cpu_mirror = 0;
  size_t render_tasks = 0;
  size_t hit_testers = 0;
  size_t fonts = 0;
  size_t images = 0;
  size_t rasterized_blobs = 0;
  size_t shader_cache = 0;
  size_t texture_cache_structures = 0;
  InterningMemoryReport interning;
  // GPU memory, counted by the renderer.
  size_t gpu_cache_textures = 0;
  size_t vertex_data_textures = 0;
  size_t render_target_textures = 0;
  size_t texture_cache_textures = 0;
  size_t depth_target_textures = 0;

  static constexpr size_t kCounterCount = 41;
  // Field by field, the interning part with `InterningMemoryReport::add_assign`.
  void add_assign(const MemoryReport& other);
  MemoryReport& operator+=(const MemoryReport& other) {
    add_assign(other);
    return *this;
  }

  // The counters in order, the interning part at 10 to 35.
  std::array<size_t*, kCounterCount> counters();
};

static_assert(sizeof(InterningMemoryReport) ==
              InterningMemoryReport::kCounterCount * sizeof(size_t));
static_assert(sizeof(MemoryReport) == MemoryReport::kCounterCount * sizeof(size_t));

}  // namespace vexil
