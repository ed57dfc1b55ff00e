// The visibility pass: the first walk of a frame over a scene's primitives, after the picture
// update pass. For each primitive it decides whether it can be seen this frame, builds its clip
// chain, records it in the scratch buffer's visibility records, feeds the picture-cache slice it
// belongs to, asks for the images and image tiles it draws, grows the content rectangle of the
// surface it draws into, and draws the debug rectangles that the debug flags ask for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "geom/units.h"
#include "vexil/src/clip.h"
#include "vexil/src/clip_chain.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/surface_index.h"
#include "vexil/src/tile_cache.h"
#include "vexil_api/src/debug_flags.h"
#include "vexil_api/src/image.h"

namespace vexil {

struct ClipScrollTree;

// What the picture cache needs to know of an image's template.
struct VisibilityImageState {
  // The template's current generation.
  uint32_t generation = 0;
  // The descriptor says every pixel is opaque.
  bool is_opaque = false;
};

// The resource cache as the visibility pass uses it; frame building supplies it. The templates
// that clip masks read (`image_template`) are also those of image primitives: their tile size and
// the part of the image that may be drawn.
class VisibilityResources : public ClipImageResources {
 public:
  // None when the key was never added (or was deleted).
  virtual std::optional<VisibilityImageState> image_state(const api::ImageKey& key) const = 0;
};

// What the pass reads of the frame being built.
struct FrameVisibilityContext {
  const ClipScrollTree& spatial_tree;
  // The frame's surfaces, as the picture update pass left them.
  std::span<const SurfaceInfo> surfaces;
  geom::WorldRect global_screen_world_rect;
  float global_device_pixel_scale = 1.0f;
  api::DebugFlags debug_flags = 0;
  // Handed to the picture-cache slices' frame steps.
  const TileCacheFrameContext& tile_cache_context;
};

// What the pass changes.
struct FrameVisibilityState {
  ClipStore& clip_store;
  VisibilityResources& resources;
  GpuCache& gpu_cache;
  PrimitiveScratchBuffer& scratch;
  // The slice whose picture is being walked, taken out of its picture meanwhile; empty outside a
  // slice.
  std::unique_ptr<TileCacheInstance> tile_cache;
  DataStores& data_stores;
  // Empty before and after the pass.
  ClipChainStack& clip_chain_stack;
  // Handed to the picture-cache slices' frame steps.
  TileCacheFrameState& tile_cache_state;
  // Scratch for what a primitive depends on, reused from primitive to primitive.
  std::vector<ClipDependency> clip_dependency_scratch{};
  std::vector<OpacityDependency> opacity_dependency_scratch{};
};

// Starts loading the interned template of a primitive that a walk reaches a few places later;
// nothing for pictures and clip markers, and nothing changes.
void prefetch_prim_template(const PrimitiveKind& kind, const DataStores& data_stores);

// Walks picture `pic_index` and, recursively, its child pictures. `parent_surface_index` is the
// surface the picture draws into when it has none of its own; `world_culling_rect` bounds what is
// visible. Returns, for a picture drawn straight into its parent's surface, the bounds of its
// visible content in that surface's space; none for a picture with a surface of its own, when
// that mapping fails, and for a picture that this frame's picture update did not walk.
std::optional<geom::PictureRect> update_visibility(PrimitiveStore& store, PictureIndex pic_index,
                                                   SurfaceIndex parent_surface_index,
                                                   const geom::WorldRect& world_culling_rect,
                                                   const FrameVisibilityContext& ctx,
                                                   FrameVisibilityState& state);

}  // namespace vexil
