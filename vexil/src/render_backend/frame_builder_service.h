// The library's own frame building for the render backend, and the frame-side interfaces that the
// passes of a frame call, served from the frame being built: its surfaces, render-task graph and
// batching lists, the scene's pictures and clip store, the document's data stores, and the
// backend's resource cache, texture cache and GPU cache.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "vexil/src/clip_chain.h"
#include "vexil/src/frame_builder.h"
#include "vexil/src/picture_tasks.h"
#include "vexil/src/prepare.h"
#include "vexil/src/prim_store/text_run.h"
#include "vexil/src/prim_store/visibility.h"
#include "vexil/src/render_backend/frame_building.h"
#include "vexil/src/render_target.h"
#include "vexil/src/render_task.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/tile_cache.h"

namespace vexil {

// The services of one frame build; lives no longer than the build.
class FrameServices final : public PrepareServices,
                            public RenderTargetServices,
                            public VisibilityResources,
                            public TextRunGlyphRequests,
                            public PictureCacheBackend {
 public:
  explicit FrameServices(FrameInProgress& frame);

  // What opening and closing pictures reads and changes of the frame.
  const PictureFrameContext& picture_frame_context() const { return picture_context_; }
  PictureFrameState& picture_frame_state() { return picture_state_; }

  // ---- preparation ----
  std::optional<ChildPicture> take_context(PictureIndex pic, const geom::WorldRect& world_rect,
                                           const PictureContext& parent) override;
  void restore_context(PictureIndex pic, SurfaceIndex parent_surface, ChildPicture child) override;
  bool prepare_picture_for_render(PictureIndex pic, DataStores& data_stores) override;
  float surface_device_pixel_scale(SurfaceIndex surface) const override;
  std::optional<RenderTaskId> surface_port_task(SurfaceIndex surface) const override;
  std::optional<RenderTaskId> surface_root_task(SurfaceIndex surface) const override;
  bool picture_is_clip_blit(PictureIndex pic) const override;
  bool image_is_tiled(const PrimitiveKind::Image& image) const override;
  void prefetch_clip_nodes(const ClipChainInstance& clip_chain) const override;
  void segment_clips(const ClipChainInstance& clip_chain,
                     std::vector<SegmentClipSource>& out) const override;
  void begin_segment_clip_chains(const ClipChainInstance& prim_clip_chain,
                                 SpatialNodeIndex prim_spatial_node,
                                 float device_pixel_scale) override;
  std::optional<ClipChainInstance> build_segment_clip_chain(
      const ClipChainInstance& prim_clip_chain, SpatialNodeIndex prim_spatial_node,
      const geom::LayoutRect& segment_rect, const PictureState& pic_state, float device_pixel_scale,
      const geom::WorldRect& world_rect) override;
  std::optional<RenderTaskId> new_mask(const geom::DeviceIntRect& rect,
                                       const ClipChainInstance& clip_chain,
                                       SpatialNodeIndex raster_spatial_node,
                                       float device_pixel_scale) override;
  RenderTaskCache& render_task_cache() override;
  RenderTaskTextureCache& render_task_texture_cache() override {
    return render_task_texture_cache_;
  }
  const ImageTemplates& image_templates() const override;
  TextRunGlyphRequests& glyph_requests() override { return *this; }

  // ---- render targets and batching ----
  ResolvedCacheItem resolve_image(const ImageRequest& request, GpuCache& gpu_cache) override;
  std::optional<api::PipelineId> output_pipeline(PictureIndex pic_index) override;
  SpatialNodeIndex raster_spatial_node(PictureIndex pic_index) override;
  void add_picture_to_batch(BatchBuilder& builder, PictureIndex pic_index,
                            SpatialNodeIndex raster_spatial_node_index,
                            SpatialNodeIndex surface_spatial_node_index) override;
  void add_clip_mask(ClipBatcher& batcher, const RenderTaskKind::ClipMask& mask,
                     geom::DevicePoint task_origin, geom::DevicePoint screen_origin) override;

  // ---- visibility, clip chains and text runs ----
  std::optional<ClipMaskImage> image_template(const api::ImageKey& key) const override;
  void request_image(const ImageRequest& request) override;
  std::optional<VisibilityImageState> image_state(const api::ImageKey& key) const override;
  void request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys) override;

  // ---- picture caching ----
  bool is_allocated(const TextureCacheHandle& handle) const override;
  void request(const TextureCacheHandle& handle, GpuCache& gpu_cache) override;
  void update_picture_cache(geom::DeviceIntSize tile_size, TextureCacheHandle& handle,
                            GpuCache& gpu_cache) override;
  ResolvedSurfaceTexture::TextureCache resolve(const TextureCacheHandle& handle) const override;
  std::vector<NativeSurfaceOperation>& native_surface_updates() override;

 private:
  FrameInProgress& frame_;
  TextureCacheForRenderTasks render_task_texture_cache_;
  PictureFrameContext picture_context_;
  PictureFrameState picture_state_;
  // Scratch of `new_mask`.
  std::vector<MaskClip> mask_clips_;
  // This frame build's masks request a box shadow's blurred mask once.
  const uint64_t mask_request_stamp_ = new_mask_request_stamp();
  // The clips of the primitive whose segment chains are being built, and what they were
  // gathered for: its chain's entries, its node and the scale.
  struct SegmentClipsKey {
    uint32_t first_clip = 0;
    uint32_t clip_count = 0;
    SpatialNodeIndex prim_spatial_node;
    float device_pixel_scale = 0;
    bool operator==(const SegmentClipsKey&) const = default;
  };
  std::optional<SegmentClipsKey> segment_clips_key_;
  SegmentClips segment_clips_;
};

// Frame building as the library's renderer sets it up.
class LibraryFrameBuilderService final : public FrameBuilderService {
 public:
  explicit LibraryFrameBuilderService(ProfileMarkerFn profile_marker = nullptr);

  Frame build(FrameBuildArgs& args) override;
  // Every tile cache of the old scene hands its state over.
  void retain_tiles(BuiltScene& old_scene, FrameBuilder& frame_builder) override;

  // The native-surface operations queued since the last call, in order.
  std::vector<NativeSurfaceOperation> take_native_surface_updates() override;
  const TileCacheLogger& tile_cache_logger() const { return tile_cache_logger_; }

 private:
  TileCacheLogger tile_cache_logger_;
  std::vector<NativeSurfaceOperation> native_surface_updates_;
  ProfileMarkerFn profile_marker_;
};

}  // namespace vexil
