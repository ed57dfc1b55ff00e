// The render backend's view of frame building: one call that turns a document's scene into a
// `Frame`, and the hand-over of a replaced scene's picture-cache state to the document.
#pragma once

#include <vector>

#include "geom/units.h"
#include "vexil/src/frame.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/scene.h"
#include "vexil_api/src/debug_flags.h"

namespace vexil {

// Everything one frame build reads and updates, in the order frame building takes it.
struct FrameBuildArgs {
  FrameBuilder& frame_builder;
  BuiltScene& scene;
  ResourceCache& resource_cache;
  GpuCache& gpu_cache;
  const FrameStamp& stamp;
  float global_device_pixel_scale = 1.0f;
  geom::DeviceIntPoint device_origin;
  // World pixels: the view's pan divided by the scale.
  geom::WorldPoint pan;
  int8_t layer = 0;
  BackendProfileCounters& profile_counters;
  SceneProperties& scene_properties;
  DataStores& data_stores;
  PrimitiveScratchBuffer& scratch_buffer;
  TaskGraphCounts& task_counts;
  api::DebugFlags debug_flags = 0;
  FrameBuilderConfig config;
};

class FrameBuilderService {
 public:
  virtual ~FrameBuilderService() = default;
  // Builds one frame. Begins and ends the frames of the resource cache (and its texture cache)
  // and of the GPU cache under `args.stamp`.
  virtual Frame build(FrameBuildArgs& args) = 0;
  // A new scene replaces `old_scene`: its pictures' picture-cache state moves into
  // `frame_builder`, to be taken over by the new scene's tile caches.
  virtual void retain_tiles(BuiltScene& old_scene, FrameBuilder& frame_builder) = 0;
  // The native-surface operations that the builds queued since the last call, in order; they
  // travel to the renderer with the next published frame. Frame building that queues none keeps
  // this default.
  virtual std::vector<NativeSurfaceOperation> take_native_surface_updates() { return {}; }
};

}  // namespace vexil
