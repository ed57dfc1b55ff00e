// Opening and closing pictures in the preparation pass, and a picture's own preparation.
//
// `take_context` fixes the spaces a picture's content is prepared in, creates the render tasks of
// its surface (a picture task and, by composite mode, readback, blur or SVG-filter tasks; one
// picture task per dirty tile of a picture-cache slice), pushes the dirty regions that cull its
// content and decides whether subpixel text is allowed in it. `restore_context` pops the regions
// and keeps the picture's state for `prepare_for_render`, which writes the GPU data of its
// composite mode and orders the split planes of a preserve-3D group back to front.
#pragma once

#include <optional>
#include <vector>

#include "geom/units.h"
#include "vexil/src/composite.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_context.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/plane_split.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/print_tree.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_index.h"
#include "vexil/src/surface_texture.h"
#include "vexil/src/texture_cache_handle.h"
#include "vexil_api/src/debug_flags.h"

namespace vexil {

class ClipScrollTree;

// What picture caching needs of the texture cache and of the native compositor; frame building
// gives it the frame's texture cache and the resource cache's pending native-surface operations.
class PictureCacheBackend {
 public:
  virtual ~PictureCacheBackend() = default;

  // Whether the texture cache still holds the handle's entry.
  virtual bool is_allocated(const TextureCacheHandle& handle) const = 0;
  // Marks a held entry used this frame and makes its UV blocks available.
  virtual void request(const TextureCacheHandle& handle, GpuCache& gpu_cache) = 0;
  // Gives a tile of `tile_size` a slice of a picture texture, unless its handle holds one.
  virtual void update_picture_cache(geom::DeviceIntSize tile_size, TextureCacheHandle& handle,
                                    GpuCache& gpu_cache) = 0;
  // Where a held entry lives.
  virtual ResolvedSurfaceTexture::TextureCache resolve(const TextureCacheHandle& handle) const = 0;
  // The native-surface operations queued for the renderer.
  virtual std::vector<NativeSurfaceOperation>& native_surface_updates() = 0;
};

// What opening a picture reads of the frame.
struct PictureFrameContext {
  const ClipScrollTree& spatial_tree;
  geom::WorldRect global_screen_world_rect;
  float global_device_pixel_scale = 1.0f;
  const FrameBuilderConfig& config;
  api::DebugFlags debug_flags = 0;
};

// What opening and closing pictures change in the frame.
struct PictureFrameState {
  RenderTaskGraph& render_tasks;
  GpuCache& gpu_cache;
  PictureCacheBackend& backend;
  std::vector<SurfaceInfo>& surfaces;
  // The top region culls and clips what is being prepared.
  std::vector<DirtyRegion>& dirty_region_stack;
  CompositeState& composite_state;
};

// An opened picture: its context and state, and the primitive list it gave up until it is closed.
struct OpenedPicture {
  PictureContext context;
  PictureState state;
  PrimitiveList prim_list;
};

// Opens `picture` for the preparation of its content. `clipped_world_rect` is the world rect of
// its primitive's visibility record (the maximal rect for the root); the parent's nodes, surface
// and subpixel mode are those of the picture it is drawn in. None when the picture is not drawn
// this frame: it is invisible, off screen, or its blurred rect does not fit device coordinates.
std::optional<OpenedPicture> take_context(
    PicturePrimitive& picture, PictureIndex pic_index, const geom::WorldRect& clipped_world_rect,
    SpatialNodeIndex parent_surface_node, SpatialNodeIndex parent_raster_node,
    SurfaceIndex parent_surface_index, SubpixelMode parent_subpixel_mode,
    const PictureFrameContext& frame_context, PictureFrameState& frame_state,
    PrimitiveScratchBuffer& scratch);

// Closes a picture opened by `take_context`: pops its dirty regions, counts the tasks its parent's
// port task now has, gives the primitive list back and keeps `state` for `prepare_for_render`.
void restore_context(PicturePrimitive& picture, SurfaceIndex parent_surface_index,
                     PrimitiveList prim_list, const PictureContext& context, PictureState state,
                     PictureFrameState& frame_state);

// A picture's own preparation after its context was restored: orders a preserve-3D root's split
// planes back to front into its root data, with their corners as GPU data of this frame, and
// writes the GPU data of its composite mode. Takes the picture's state. Always true.
bool prepare_for_render(PicturePrimitive& picture, const ClipScrollTree& spatial_tree,
                        GpuCache& gpu_cache, DataStores& data_stores);

// Prints a picture cache's slice and tiles, with each tile's current descriptor.
void print_picture_cache(const TileCacheInstance& tile_cache, PrintTreePrinter& pt);

}  // namespace vexil
