/*
 * Answers the calls that the passes of a frame make while it is being built, and runs the build
 * itself. FrameServices works on one frame through a reference, so the scene, stores and caches it
 * reaches belong to the build's arguments. Preparation opens a picture with take_context and
 * closes it with restore_context, and begin_segment_clip_chains gathers clips that later
 * build_segment_clip_chain calls can reuse. LibraryFrameBuilderService lasts across builds: it
 * lends each one the same tile log and native-surface queue, and take_native_surface_updates
 * empties that queue.
 */
#include "vexil/src/render_backend/frame_builder_service.h"

#include <utility>

#include "vexil/src/clip_batch.h"
#include "vexil/src/prim_batch.h"
#include "vexil/src/resource_cache.h"

namespace vexil {

namespace {

// Slots of the picture-cache log: one per frame.
constexpr size_t kTileCacheLogFrames = 500;

}  // namespace

// Members are initialised in the order the class declares them, so frame_ is set first.
// picture_state_ receives *this before mask_clips_, the stamp and the segment clip fields exist,
// so nothing may call back through it until construction has finished.
FrameServices::FrameServices(FrameInProgress& frame)
    : frame_(frame),
      render_task_texture_cache_(frame.args.resource_cache.texture_cache()),
      picture_context_{frame.args.scene.clip_scroll_tree, frame.screen_world_rect,
                       frame.args.global_device_pixel_scale, frame.args.scene.config,
                       frame.args.debug_flags},
      picture_state_{frame.graph,    frame.args.gpu_cache,     *this,
                     frame.surfaces, frame.dirty_region_stack, frame.composite_state} {}

// ---- preparation ----

std::optional<PrepareServices::ChildPicture> FrameServices::take_context(
    PictureIndex pic, const geom::WorldRect& world_rect, const PictureContext& parent) {
  // The vexil:: prefix is needed, because the plain name would find this member function instead
  // of the free one. The parent supplies its surface node, raster node, surface index and subpixel
  // mode for the child to start from.
  std::optional<OpenedPicture> opened = vexil::take_context(
      frame_.args.scene.prim_store.picture(pic), pic, world_rect, parent.surface_node,
      parent.raster_node, parent.surface_index, parent.subpixel_mode, picture_context_,
      picture_state_, frame_.args.scratch_buffer);
  // A picture that does not open yields no child, so the caller has nothing to pass to
  // restore_context.
  if (!opened) return std::nullopt;
  // The state and the primitive list are moved into the child, which is then their holder until
  // restore_context passes them on.
  return ChildPicture{opened->context, std::move(opened->state), std::move(opened->prim_list)};
}

void FrameServices::restore_context(PictureIndex pic, SurfaceIndex parent_surface,
                                    ChildPicture child) {
  // The child is taken by value and its list and state are moved out, so one opened picture can be
  // closed only once. The picture is looked up again by index, which must be the index that
  // take_context was given.
  vexil::restore_context(frame_.args.scene.prim_store.picture(pic), parent_surface,
                         std::move(child.prim_list), child.context, std::move(child.state),
                         picture_state_);
}

bool FrameServices::prepare_picture_for_render(PictureIndex pic, DataStores& data_stores) {
  // The data stores come from the caller here, while the scene and the GPU cache come from the
  // frame's arguments.
  return prepare_for_render(frame_.args.scene.prim_store.picture(pic),
                            frame_.args.scene.clip_scroll_tree, frame_.args.gpu_cache, data_stores);
}

float FrameServices::surface_device_pixel_scale(SurfaceIndex surface) const {
  return frame_.surfaces.at(surface.value).device_pixel_scale;
}

std::optional<RenderTaskId> FrameServices::surface_port_task(SurfaceIndex surface) const {
  const std::optional<SurfaceRenderTasks>& tasks = frame_.surfaces.at(surface.value).render_tasks;
  // A surface has no port task until its render tasks have been set, so callers must handle an
  // empty result.
  if (!tasks) return std::nullopt;
  return tasks->port;
}

std::optional<RenderTaskId> FrameServices::surface_root_task(SurfaceIndex surface) const {
  const std::optional<SurfaceRenderTasks>& tasks = frame_.surfaces.at(surface.value).render_tasks;
  // The root is read from the same optional pair as the port, so the two are present or absent
  // together.
  if (!tasks) return std::nullopt;
  return tasks->root;
}

bool FrameServices::picture_is_clip_blit(PictureIndex pic) const {
  const PicturePrimitive& picture = frame_.args.scene.prim_store.picture(pic);
  // Without a raster config there is no composite mode to inspect, so the answer is false.
  if (!picture.raster_config) return false;
  const auto* blit =
      std::get_if<PictureCompositeMode::Blit>(&picture.raster_config->composite_mode.value);
  // The reason is compared for equality, so a blit whose reason is anything other than exactly
  // CLIP gives false.
  return blit && blit->reason == BlitReason{BlitReason::CLIP};
}

bool FrameServices::image_is_tiled(const PrimitiveKind::Image& image) const {
  // The lookup takes two steps: the primitive's handle finds its interned data, and the key in
  // that data finds the image template.
  const ImageTemplate* image_template = frame_.args.resource_cache.get_image_template(
      frame_.args.data_stores.image[image.data_handle].kind.key);
  // An image the resource cache has no template for counts as not tiled.
  return image_template && image_template->tiling.has_value();
}

void FrameServices::prefetch_clip_nodes(const ClipChainInstance& clip_chain) const {
  frame_.args.scene.clip_store.prefetch_entry_nodes(clip_chain, frame_.args.data_stores.clip);
}

void FrameServices::segment_clips(const ClipChainInstance& clip_chain,
                                  std::vector<SegmentClipSource>& out) const {
  const ClipStore& clip_store = frame_.args.scene.clip_store;
  // Entries are appended to `out` in chain order and nothing already there is cleared, so a caller
  // reusing the vector must empty it first.
  for (const ClipNodeEntry& entry : clip_store.entries_of(clip_chain)) {
    const ClipNode& node = frame_.args.data_stores.clip[entry.handle];
    // The pointer refers to the clip node inside the data store, so `out` must not be used after
    // that node is removed or moved.
    out.push_back(
        SegmentClipSource{&node.item.kind, entry.flags.contains(ClipNodeFlags::SAME_SPATIAL_NODE)});
  }
}

void FrameServices::begin_segment_clip_chains(const ClipChainInstance& prim_clip_chain,
                                              SpatialNodeIndex prim_spatial_node,
                                              float device_pixel_scale) {
  FrameBuildArgs& args = frame_.args;
  // The gathering is done once here for the primitive, so that its segments need not each repeat
  // it.
  args.scene.clip_store.gather_segment_clips(prim_clip_chain, prim_spatial_node,
                                             args.scene.clip_scroll_tree, args.data_stores.clip,
                                             segment_clips_);
  // The key records what segment_clips_ now holds. The local clip rect is not part of it, since
  // the gathered clips carry their own copy to compare with.
  segment_clips_key_ = SegmentClipsKey{prim_clip_chain.first_clip, prim_clip_chain.clip_count,
                                       prim_spatial_node, device_pixel_scale};
}

std::optional<ClipChainInstance> FrameServices::build_segment_clip_chain(
    const ClipChainInstance& prim_clip_chain, SpatialNodeIndex prim_spatial_node,
    const geom::LayoutRect& segment_rect, const PictureState& pic_state, float device_pixel_scale,
    const geom::WorldRect& world_rect) {
  FrameBuildArgs& args = frame_.args;
  ClipStore& clip_store = args.scene.clip_store;
  const SegmentClipsKey key{prim_clip_chain.first_clip, prim_clip_chain.clip_count,
                            prim_spatial_node, device_pixel_scale};
  // An empty key equals nothing, so a call with no earlier gathering takes the general path. So
  // does any mismatch: clips gathered for first clip 12, count 3 and scale 1 are not used for the
  // same chain at scale 2.
  if (segment_clips_key_ == key &&
      segment_clips_.local_clip_rect == prim_clip_chain.local_clip_rect) {
    return clip_store.build_segment_clip_chain_instance(
        segment_clips_, segment_rect, pic_state.local_to_picture, pic_state.picture_to_world,
        args.scene.clip_scroll_tree, args.gpu_cache, *this, device_pixel_scale, world_rect,
        args.data_stores.clip);
  }
  // The general path must make the chain's clips active first, since the build call below is not
  // given the chain. It leaves the key and the gathered clips alone, so a later matching call can
  // still use them.
  clip_store.set_active_clips_from_clip_chain(prim_clip_chain, prim_spatial_node,
                                              args.scene.clip_scroll_tree, args.data_stores.clip);
  return clip_store.build_clip_chain_instance(
      segment_rect, pic_state.local_to_picture, pic_state.picture_to_world,
      args.scene.clip_scroll_tree, args.gpu_cache, *this, device_pixel_scale, world_rect,
      args.data_stores.clip, false);
}

std::optional<RenderTaskId> FrameServices::new_mask(const geom::DeviceIntRect& rect,
                                                    const ClipChainInstance& clip_chain,
                                                    SpatialNodeIndex raster_spatial_node,
                                                    float device_pixel_scale) {
  FrameBuildArgs& args = frame_.args;
  // The range is a start and a count, not a start and an end: first clip 12 with count 3 covers
  // entries 12, 13 and 14.
  const ClipNodeRange range{clip_chain.first_clip, clip_chain.clip_count};
  // The resolved clips must be in mask_clips_ before the task is created, as new_mask reads them.
  // The vector is a member, so the next mask reuses it and its contents matter only during this
  // call.
  resolve_mask_clips(args.scene.clip_store, range, args.data_stores.clip, mask_clips_);
  return RenderTask::new_mask(rect, range, raster_spatial_node, mask_clips_,
                              MaskCaches{args.gpu_cache, args.resource_cache.render_task_cache(),
                                         render_task_texture_cache_, mask_request_stamp_},
                              frame_.graph, device_pixel_scale, args.scene.config);
}

RenderTaskCache& FrameServices::render_task_cache() {
  return frame_.args.resource_cache.render_task_cache();
}

const ImageTemplates& FrameServices::image_templates() const {
  return frame_.args.resource_cache.image_templates();
}

// ---- render targets and batching ----

ResolvedCacheItem FrameServices::resolve_image(const ImageRequest& request, GpuCache& gpu_cache) {
  // The frame's deferred_resolves list is passed along, so resolves that have to wait are kept
  // with the frame rather than with the caller.
  return vexil::resolve_image(request, frame_.args.resource_cache, gpu_cache,
                              frame_.deferred_resolves);
}

std::optional<api::PipelineId> FrameServices::output_pipeline(PictureIndex pic_index) {
  return frame_.args.scene.prim_store.picture(pic_index).output_pipeline;
}

SpatialNodeIndex FrameServices::raster_spatial_node(PictureIndex pic_index) {
  const PicturePrimitive& picture = frame_.args.scene.prim_store.picture(pic_index);
  // A picture without a raster config has no surface of its own to look up, so the root spatial
  // node stands in.
  if (!picture.raster_config) return kRootSpatialNodeIndex;
  return frame_.surfaces.at(picture.raster_config->surface_index.value).raster_node;
}

void FrameServices::add_picture_to_batch(BatchBuilder& builder, PictureIndex pic_index,
                                         SpatialNodeIndex raster_spatial_node_index,
                                         SpatialNodeIndex surface_spatial_node_index) {
  FrameBuildArgs& args = frame_.args;
  const FrameBuilderConfig& config = args.scene.config;
  // The fields are filled by position, so their order must match the struct. Dual-source blending
  // needs both flags: enabled but unsupported gives false. The coherence flag is inverted, so a
  // coherent advanced blend passes false.
  const PrimBatchContext ctx{
      args.scene.prim_store,
      args.data_stores,
      args.scratch_buffer,
      args.resource_cache,
      frame_.default_image_address,
      frame_.surfaces,
      args.global_device_pixel_scale,
      frame_.screen_world_rect,
      config.dual_source_blending_is_enabled && config.dual_source_blending_is_supported,
      config.gpu_supports_advanced_blend,
      !config.advanced_blend_is_coherent,
      config.batch_lookback_count};
  // Batching several pictures adds to the frame's shared headers, transform palette and z
  // generators, so these are passed from the frame instead of being made afresh for each picture.
  PrimBatchState state{builder,
                       args.gpu_cache,
                       frame_.graph,
                       frame_.deferred_resolves,
                       frame_.prim_headers,
                       frame_.transform_palette,
                       args.scene.clip_scroll_tree,
                       raster_spatial_node_index,
                       frame_.z_generator,
                       surface_spatial_node_index,
                       &frame_.composite_state,
                       &frame_.composite_z_generator};
  const PicturePrimitive& picture = args.scene.prim_store.picture(pic_index);
  // Clusters are batched in list order, and each one's spatial node applies to all of its
  // instances.
  for (const PrimitiveCluster& cluster : picture.prim_list.clusters) {
    add_prims_to_batch(cluster.prim_instances, cluster.spatial_node_index, ctx, state);
  }
}

void FrameServices::add_clip_mask(ClipBatcher& batcher, const RenderTaskKind::ClipMask& mask,
                                  geom::DevicePoint task_origin, geom::DevicePoint screen_origin) {
  FrameBuildArgs& args = frame_.args;
  const ClipBatchContext ctx{args.resource_cache,      args.gpu_cache,
                             args.scene.clip_store,    args.scene.clip_scroll_tree,
                             frame_.transform_palette, args.data_stores.clip,
                             frame_.screen_world_rect};
  // The node range, root node, rect and scale come from the mask task itself; only the two origins
  // are the caller's.
  batcher.add(mask.clip_node_range, mask.root_spatial_node_index, ctx, mask.actual_rect,
              mask.device_pixel_scale, task_origin, screen_origin);
}

// ---- visibility, clip chains and text runs ----

std::optional<ClipMaskImage> FrameServices::image_template(const api::ImageKey& key) const {
  const ImageTemplate* image = frame_.args.resource_cache.get_image_template(key);
  // An unknown key gives no value, which differs from a known image whose tiling is empty.
  if (!image) return std::nullopt;
  return ClipMaskImage{image->tiling, image->visible_rect};
}

void FrameServices::request_image(const ImageRequest& request) {
  frame_.args.resource_cache.request_image(request, frame_.args.gpu_cache);
}

std::optional<VisibilityImageState> FrameServices::image_state(const api::ImageKey& key) const {
  const ImageTemplate* image = frame_.args.resource_cache.get_image_template(key);
  // A missing image is reported as no state, so it cannot be mistaken for an image at generation
  // 0.
  if (!image) return std::nullopt;
  return VisibilityImageState{image->generation.value, image->descriptor.is_opaque()};
}

void FrameServices::request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys) {
  // The request is made under the font that glyph_cache_font returns, not under the instance
  // passed in.
  frame_.args.resource_cache.request_glyphs(glyph_cache_font(font), keys, frame_.args.gpu_cache);
}

// ---- picture caching ----

bool FrameServices::is_allocated(const TextureCacheHandle& handle) const {
  return frame_.args.resource_cache.texture_cache().is_allocated(handle);
}

void FrameServices::request(const TextureCacheHandle& handle, GpuCache& gpu_cache) {
  frame_.args.resource_cache.texture_cache().request(handle, gpu_cache);
}

void FrameServices::update_picture_cache(geom::DeviceIntSize tile_size, TextureCacheHandle& handle,
                                         GpuCache& gpu_cache) {
  // The handle is passed on as a mutable reference, so the caller should keep using its own handle
  // and not an earlier copy.
  frame_.args.resource_cache.texture_cache().update_picture_cache(tile_size, handle, gpu_cache);
}

ResolvedSurfaceTexture::TextureCache FrameServices::resolve(
    const TextureCacheHandle& handle) const {
  const CacheItem item = frame_.args.resource_cache.texture_cache().get(handle);
  // The fields are filled by position: texture, swizzle, then layer.
  return {item.texture_id, item.swizzle, item.texture_layer};
}

std::vector<NativeSurfaceOperation>& FrameServices::native_surface_updates() {
  // The queue is reached through the build environment and belongs to the service, so operations
  // added here remain after the frame is finished.
  return frame_.env.native_surface_updates;
}

// ---- the service ----

LibraryFrameBuilderService::LibraryFrameBuilderService(ProfileMarkerFn profile_marker)
    : tile_cache_logger_(TileCacheLogger::new_(kTileCacheLogFrames)),
      profile_marker_(profile_marker) {}

Frame LibraryFrameBuilderService::build(FrameBuildArgs& args) {
  // The environment is made anew for each build, but the log and the queue behind it are members
  // and carry over.
  FrameBuildEnv env{tile_cache_logger_, native_surface_updates_, profile_marker_};
  return FrameBuilder::build(args, env);
}

void LibraryFrameBuilderService::retain_tiles(BuiltScene& old_scene, FrameBuilder& frame_builder) {
  RetainedTiles retained;
  for (PicturePrimitive& picture : old_scene.prim_store.pictures) {
    // Pictures without a tile cache have nothing to hand over. The old scene is changed by this,
    // so it should be on its way out.
    if (picture.tile_cache) picture.tile_cache->retain_tiles(retained);
  }
  // Merging, rather than assigning, keeps what an earlier scene handed over: if two scenes are
  // replaced before a frame is built, the tiles of both reach the frame builder.
  frame_builder.retained_tiles.merge(std::move(retained));
}

std::vector<NativeSurfaceOperation> LibraryFrameBuilderService::take_native_surface_updates() {
  // The exchange leaves an empty queue behind, so each operation is returned once and a second
  // call straight after gives an empty vector.
  return std::exchange(native_surface_updates_, {});
}

}  // namespace vexil
