// Frame building: the fixed sequence of steps that turns one document's current scene into a
// `Frame` on the render-backend thread. It begins the frames of the caches, updates the spatial
// tree, runs the picture, visibility and preparation passes, resolves what they requested, cuts
// the render-task graph into passes, builds and batches every pass's targets and ends the caches'
// frames. `FrameInProgress` holds what one build creates and the frame-side services read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "geom/units.h"
#include "vexil/src/batch.h"
#include "vexil/src/composite.h"
#include "vexil/src/deferred_resolve.h"
#include "vexil/src/frame.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_context.h"
#include "vexil/src/prim_batch.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_backend/frame_building.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/tile_cache.h"

namespace vexil {

// Called with a scope's label on entering (`begin` true) and on leaving it; the renderer hands
// frame building one that forwards to the process-wide profiler hooks.
using ProfileMarkerFn = void (*)(std::string_view label, bool begin);

// Opens a named scope of an outside profiler for its lifetime; does nothing without a marker.
class ProfileScope {
 public:
  ProfileScope(ProfileMarkerFn marker, std::string_view label) : marker_(marker), label_(label) {
    if (marker_) marker_(label_, true);
  }
  ~ProfileScope() { close(); }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

  // Ends the scope early; later calls and the destructor do nothing.
  void close() {
    if (marker_) marker_(label_, false);
    marker_ = nullptr;
  }

 private:
  ProfileMarkerFn marker_;
  std::string_view label_;
};

// What frame building keeps from build to build outside the document: the picture-cache log and
// the native-surface operations queued for the renderer.
struct FrameBuildEnv {
  TileCacheLogger& tile_cache_logger;
  std::vector<NativeSurfaceOperation>& native_surface_updates;
  ProfileMarkerFn profile_marker = nullptr;
};

// Z ids of a document start at its layer × 524,288 (the layer's sign kept).
inline ZBufferIdGenerator z_generator_for_layer(int8_t layer) {
  return ZBufferIdGenerator{static_cast<int32_t>(layer) * (int32_t{1} << 19), 0};
}

// The world rect the screen covers: the output rect divided by the device-pixel scale, rounded
// outwards.
geom::WorldRect screen_world_rect(const geom::DeviceIntRect& output_rect,
                                  float global_device_pixel_scale);

// Whether this frame uses picture caching: the debug flag does not forbid it, the scene's
// configuration allows it, and every spatial node a slice is attached to lies in the root
// coordinate system and is not zooming. A native compositor always uses it (and a warning is
// logged when the rules above said no). Reads the spatial tree as this frame's update left it.
bool picture_caching_enabled(const BuiltScene& scene, api::DebugFlags debug_flags);

// The state of one frame build, created by the build and read by the frame-side services.
struct FrameInProgress {
  FrameBuildArgs& args;
  FrameBuildEnv& env;
  RenderTaskGraph graph;
  TransformPalette transform_palette;
  CompositeState composite_state;
  geom::WorldRect screen_world_rect;
  // Index 0 is the root surface once the scene has pictures.
  std::vector<SurfaceInfo> surfaces;
  FrameProfileCounters profile_counters;
  // Never empty while primitives are prepared.
  std::vector<DirtyRegion> dirty_region_stack;
  // Filled by batching.
  std::vector<DeferredResolve> deferred_resolves;
  PrimitiveHeaders prim_headers;
  ZBufferIdGenerator z_generator;
  // The address of the frame-global default image blocks.
  GpuCacheAddress default_image_address;
  // The slice states of the previous scene that this frame's tile caches may take over.
  RetainedTiles retained_tiles;
  // The composite state's own order of the picture-cache slices pushed to it.
  ZBufferIdGenerator composite_z_generator{0, 0};
};

}  // namespace vexil
