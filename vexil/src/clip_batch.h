// Clip-mask batching: the `ClipMaskInstance` records of every clip of the mask tasks of one alpha
// target, sorted into the lists the renderer draws with the rectangle, image and box-shadow clip
// shaders. Large rectangle clips are cut into tiles so that whole tiles inside the clip rect are
// not drawn at all.
#pragma once

#include <cstdint>

#include "geom/units.h"
#include "vexil/src/batch.h"
#include "vexil/src/clip.h"

namespace vexil {

class ResourceCache;
struct ClipScrollTree;
struct TransformPalette;

// What clip-mask batching reads of the frame.
struct ClipBatchContext {
  ResourceCache& resource_cache;
  const GpuCache& gpu_cache;
  const ClipStore& clip_store;
  const ClipScrollTree& spatial_tree;
  TransformPalette& transforms;
  const ClipDataStore& clip_data_store;
  geom::WorldRect screen_world_rect;
};

// Masks smaller than this many device pixels are drawn whole, never tiled.
inline constexpr int64_t kMinTiledClipMaskArea = 256 * 256;
// The side of the tiles of a large rectangle clip mask, in device pixels.
inline constexpr int32_t kClipMaskTileSize = 128;

}  // namespace vexil
