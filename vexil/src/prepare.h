// The preparation pass: the second walk over a scene's primitives in each frame, after the
// visibility pass and in the order of the picture tree. A visible primitive that touches the
// current dirty region gets its clip masks (one for the whole primitive, or one per segment for
// the segmented kinds, whose segments are built the first time) and is then prepared by its kind.
// Child pictures are opened, prepared recursively and closed on the way.
#pragma once

#include <optional>
#include <vector>

#include "geom/units.h"
#include "vexil/src/clip.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_context.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/prim_store/segment.h"
#include "vexil/src/profiler.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/render_task_id.h"

namespace vexil {

class ClipScrollTree;
class ImageTemplates;
class RenderTaskCache;
class RenderTaskTextureCache;
class TextRunGlyphRequests;
struct SceneProperties;

struct FrameBuildingContext {
  const ClipScrollTree& spatial_tree;
  geom::WorldRect global_screen_world_rect;
  const SceneProperties& scene_properties;
  const FrameBuilderConfig& config;
};

// What preparation asks of the frame passes around it: opening and closing child pictures, the
// frame's surfaces, the clip store's chains and masks, the render-task cache and the resource
// cache.
class PrepareServices {
 public:
  struct ChildPicture {
    PictureContext context;
    PictureState state;
    PrimitiveList prim_list;
  };

  virtual ~PrepareServices() = default;

  // Opens picture `pic` for preparation, taking its primitive list; none when it is not drawn
  // this frame. `world_rect` is the clipped world rect of its primitive.
  virtual std::optional<ChildPicture> take_context(PictureIndex pic,
                                                   const geom::WorldRect& world_rect,
                                                   const PictureContext& parent) = 0;
  // Closes a picture opened by `take_context`, giving its list back.
  virtual void restore_context(PictureIndex pic, SurfaceIndex parent_surface,
                               ChildPicture child) = 0;
  // Finishes picture `pic` after its context was restored (called for pass-through pictures
  // too): writes the GPU data its composite mode needs and, at the root of a preserve-3D group,
  // orders the group's split planes back to front. False when the picture is not to be drawn.
  virtual bool prepare_picture_for_render(PictureIndex pic, DataStores& data_stores) = 0;

  virtual float surface_device_pixel_scale(SurfaceIndex surface) const = 0;
  // The task that the surface's content is drawn into, which reads every task drawn for it; none
  // when the surface has no render tasks this frame.
  virtual std::optional<RenderTaskId> surface_port_task(SurfaceIndex surface) const = 0;
  // The task that composites the surface into its parent; none when the surface has no render
  // tasks this frame.
  virtual std::optional<RenderTaskId> surface_root_task(SurfaceIndex surface) const = 0;

  // Whether the picture is drawn into a surface of its own only to be clipped (a blit whose
  // reason is the clip alone), which makes it segmented.
  virtual bool picture_is_clip_blit(PictureIndex pic) const = 0;
  // Whether the image's template in the resource cache is split into tiles.
  virtual bool image_is_tiled(const PrimitiveKind::Image& image) const = 0;

  // Starts loading the clip nodes of `clip_chain`, which a primitive a few places ahead will
  // read; nothing changes.
  virtual void prefetch_clip_nodes(const ClipChainInstance& /*clip_chain*/) const {}
  // The clips kept in `clip_chain`, in order, as segmentation sees them.
  virtual void segment_clips(const ClipChainInstance& clip_chain,
                             std::vector<SegmentClipSource>& out) const = 0;
  // Called before the segment chains of one primitive are built, with its chain and node: the
  // clips they share can be gathered once.
  virtual void begin_segment_clip_chains(const ClipChainInstance& /*prim_clip_chain*/,
                                         SpatialNodeIndex /*prim_spatial_node*/,
                                         float /*device_pixel_scale*/) {}
  // A segment's own clip chain, built from the clips that the primitive's chain kept, over the
  // segment's rect in the primitive's space; none when nothing of it is visible.
  virtual std::optional<ClipChainInstance> build_segment_clip_chain(
      const ClipChainInstance& prim_clip_chain, SpatialNodeIndex prim_spatial_node,
      const geom::LayoutRect& segment_rect, const PictureState& pic_state, float device_pixel_scale,
      const geom::WorldRect& world_rect) = 0;
  // A clip-mask task over `rect` for the clips of `clip_chain`, added to the graph; none when the
  // task cannot be made.
  virtual std::optional<RenderTaskId> new_mask(const geom::DeviceIntRect& rect,
                                               const ClipChainInstance& clip_chain,
                                               SpatialNodeIndex raster_spatial_node,
                                               float device_pixel_scale) = 0;

  // The document's render-task cache (line patterns, border segments, cached gradients, image
  // copies), and the texture cache its entries are placed in.
  virtual RenderTaskCache& render_task_cache() = 0;
  virtual RenderTaskTextureCache& render_task_texture_cache() = 0;
  // The resource cache's image templates, read by image and image-border preparation.
  virtual const ImageTemplates& image_templates() const = 0;
  // Where text runs send the glyphs they draw this frame.
  virtual TextRunGlyphRequests& glyph_requests() = 0;
};

struct FrameBuildingState {
  ClipStore& clip_store;
  GpuCache& gpu_cache;
  RenderTaskGraph& render_tasks;
  // The top region culls and clips what is being prepared; never empty during the pass.
  std::vector<DirtyRegion>& dirty_region_stack;
  SegmentBuilder& segment_builder;
  FrameProfileCounters& profile_counters;
  PrepareServices& services;
  // Scratch for the clips handed to segmentation.
  std::vector<SegmentClipSource> segment_clip_scratch;
};

// Prepares the visible primitives of `prim_list`, which belongs to the picture of `pic_context`.
void prepare_primitives(PrimitiveStore& store, PrimitiveList& prim_list,
                        const PictureContext& pic_context, PictureState& pic_state,
                        const FrameBuildingContext& frame_context, FrameBuildingState& frame_state,
                        DataStores& data_stores, PrimitiveScratchBuffer& scratch);

// Prepares one visible primitive of the cluster with node `prim_spatial_node`; false only when a
// picture primitive's picture is not drawn this frame.
bool prepare_prim_for_render(PrimitiveStore& store, PrimitiveInstance& instance,
                             SpatialNodeIndex prim_spatial_node, PlaneSplitAnchor anchor,
                             const PictureContext& pic_context, PictureState& pic_state,
                             const FrameBuildingContext& frame_context,
                             FrameBuildingState& frame_state, DataStores& data_stores,
                             PrimitiveScratchBuffer& scratch);

// The preparation of a visible primitive by its kind, after its clip masks.
void prepare_interned_prim_for_render(PrimitiveStore& store, PrimitiveInstance& instance,
                                      SpatialNodeIndex prim_spatial_node, PlaneSplitAnchor anchor,
                                      const PictureContext& pic_context, PictureState& pic_state,
                                      const FrameBuildingContext& frame_context,
                                      FrameBuildingState& frame_state, DataStores& data_stores,
                                      PrimitiveScratchBuffer& scratch);

}  // namespace vexil
