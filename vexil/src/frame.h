// What one frame build of a document produces for the renderer (`Frame`), and the document's own
// frame-building state that lasts from frame to frame (`FrameBuilder`).
//
// The record holds what the render backend reads when it publishes a frame; frame building adds
// the rest of what the renderer draws from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geom/units.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task_graph.h"

namespace vexil {

// One picture-cache slice as a frame puts it on screen. Two frames whose lists are equal
// composite the same slices at the same places.
struct CompositeSurfaceDescriptor {
  uint64_t slice = 0;
  std::optional<uint64_t> native_surface_id;
  geom::DevicePoint offset;
  geom::DeviceRect clip_rect;

  bool operator==(const CompositeSurfaceDescriptor&) const = default;
};

struct Frame {
  // In drawing order.
  std::vector<RenderPass> passes;
  FrameProfileCounters profile_counters;
  // The GPU cache's frame at the end of the build.
  FrameId gpu_cache_frame_id;
  // Some off-screen pass draws into the texture cache or into picture-cache tiles.
  bool has_texture_cache_tasks = false;
  bool has_been_rendered = false;
  // Picture caching was on for this build.
  bool picture_caching_enabled = false;
  std::vector<CompositeSurfaceDescriptor> composite_descriptors;
  geom::DeviceIntPoint content_origin;
  geom::DeviceIntRect device_rect;
  int8_t layer = 0;
};

// A document's frame-building state between builds.
struct FrameBuilder {
  // The frame-global default image blocks.
  GpuCacheHandle default_image_handle;
};

}  // namespace vexil
