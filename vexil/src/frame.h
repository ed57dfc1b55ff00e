// What one frame build of a document produces for the renderer (`Frame`), and the document's own
// frame-building state that lasts from frame to frame (`FrameBuilder`).
//
// The frame is built on the render-backend thread, published with the backend's texture and
// GPU-cache updates, and drawn on the render thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "geom/units.h"
#include "vexil/src/composite.h"
#include "vexil/src/deferred_resolve.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/tile_cache.h"

namespace vexil {

struct Frame {
  // In drawing order, each with its targets filled and batched.
  std::vector<RenderPass> passes;
  FrameProfileCounters profile_counters;
  // Indexed by transform id.
  std::vector<TransformData> transform_palette;
  // The frame's tasks, with one data record per task written.
  RenderTaskGraph render_tasks{FrameId{}, TaskGraphCounts{}};
  PrimitiveHeaders prim_headers;
  // The GPU cache's frame at the end of the build.
  FrameId gpu_cache_frame_id;
  // External images whose textures the renderer resolves while drawing.
  std::vector<DeferredResolve> deferred_resolves;
  // Some off-screen pass draws into the texture cache or into picture-cache tiles.
  bool has_texture_cache_tasks = false;
  bool has_been_rendered = false;
  // The scratch buffer's list for the renderer, and this frame's debug rectangles and texts.
  std::vector<DebugShape> debug_items;
  std::vector<DebugShape> debug_shapes;
  // In testing mode, per picture-cache slice in build order: the world rects it redraws, sorted
  // by origin. The renderer moves them into the output of the first render of the frame.
  std::vector<std::vector<geom::WorldRect>> recorded_dirty_regions;
  // The picture-cache tiles to composite, and whether picture caching was on for this build.
  CompositeState composite_state;
  geom::DeviceIntPoint content_origin;
  // Origin: the device origin of the build; size: the scene's output size.
  geom::DeviceIntRect device_rect;
  int8_t layer = 0;
};

struct FrameBuildArgs;
struct FrameBuildEnv;

// A document's frame-building state between builds.
struct FrameBuilder {
  // The picture-cache slice states carried over from the previous scene; every build takes them.
  RetainedTiles retained_tiles;
  // The frame-global default image blocks.
  GpuCacheHandle default_image_handle;
  // Where the renderer hands back the task storage of the frames it is done with.
  std::shared_ptr<RenderTaskStorage> task_storage = std::make_shared<RenderTaskStorage>();
  // How many primitive headers the last build wrote; the next reserves room for as many.
  size_t last_prim_header_count = 0;

  // Builds one frame of `args.frame_builder`'s document (in the render backend's library).
  static Frame build(FrameBuildArgs& args, FrameBuildEnv& env);
};

}  // namespace vexil
