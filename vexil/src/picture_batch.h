// Batching of pictures and backdrops: a picture either hands its own primitives to the builders
// of the surface it is drawn into (a pass-through picture), or composites the output of its own
// surface's render tasks through its composite mode, or, as the root of a preserve-3D group,
// draws its ordered planes as split composites. A picture-cache picture adds its tiles to the
// frame's composite state instead.
#pragma once

#include "vexil/src/batch_key.h"
#include "vexil/src/gpu_cache_address.h"
#include "vexil/src/prim_batch.h"
#include "vexil/src/render_task_id.h"

namespace vexil {

// Where the output of a render task is read from when it is drawn into a later pass.
struct ResolvedSurface {
  GpuCacheAddress uv_rect_address;
  BatchTextures textures;
};

// The UV rect of a picture, blur or SVG-filter task (any other kind is fatal) and the previous
// pass's colour and alpha outputs.
ResolvedSurface resolve_surface(const RenderTaskGraph& graph, RenderTaskId task_id,
                                const GpuCache& gpu_cache);

void add_picture_prim_to_batch(const PrimitiveInstance& instance,
                               SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                               PrimBatchState& state);

// A backdrop draws the picture it names, whatever the primitive's own clip.
void add_backdrop_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                           const PrimBatchContext& ctx, PrimBatchState& state);

}  // namespace vexil
