/*
 * Turns primitive instances into the brush and glyph instances that the alpha batch builders
 * collect. add_prims_to_batch walks a cluster in order, add_prim_to_batch picks the function for
 * the primitive's kind, and that function starts with batch_preamble, resolves its textures,
 * pushes a header and then pushes instances that refer to that header by index. PrimBatchState
 * carries what the steps share: the GPU cache, header list, z generator, deferred resolves,
 * builders, and the render task graph that is told of refused instances. Visibility records, clip
 * masks, segments and cached render tasks must be ready beforehand, because this code reads them
 * by index or handle.
 */
#include "vexil/src/prim_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <variant>

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/picture_batch.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/prim_store/visibility.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/texture_cache.h"

namespace vexil {
namespace {

// Checked read for indices that come out of earlier passes: an index equal to or past the size
// ends in a fatal error that names both numbers, instead of reading past the vector.
template <typename T>
const T& at(const std::vector<T>& list, size_t index) {
  if (index >= list.size()) fatal_index_out_of_bounds(list.size(), index);
  return list[index];
}

// A mask whose task has no address: what it clips cannot be drawn with it, so it is refused.
bool mask_without_address(const ClipMaskKind& kind) {
  // The other outcomes give false here, including the fully clipped one. That keeps apart two
  // cases for which clip_mask_address returns the same nullopt: a mask that must be reported as
  // refused, and a primitive or segment that is simply not visible.
  const auto* mask = std::get_if<ClipMaskKind::Mask>(&kind.value);
  return mask && !RenderTaskGraph::address_of(mask->task);
}

// The handle must already have a location, so request or reserve its blocks before batching
// reaches this point. A handle without one is a fatal error, as no instance or header could name
// its data.
GpuCacheAddress address_of(const GpuCache& gpu_cache, const GpuCacheHandle& handle) {
  if (!handle.location) fatal("handle not requested or allocated!");
  return gpu_cache.get_address(handle);
}

// Segment data carries addresses as signed integers, and they are cast back to uint32_t when
// written to an instance's resource_address. The two casts together keep the bits unchanged.
int32_t address_int(GpuCacheAddress address) { return static_cast<int32_t>(address.as_int()); }

// Asks for every cache line of `items` at once, so that the misses on records an earlier pass
// wrote overlap rather than follow each other.
template <typename T>
void prefetch_all(std::span<const T> items) {
  // The span need not start on a cache line, so steps of 64 bytes can miss the last line. With
  // lines at multiples of 64, 100 bytes starting at 60 are asked for at 60 and 124, while the last
  // byte, 159, lies in a third line. The extra request for end - 1 covers it.
  const char* const begin = reinterpret_cast<const char*>(items.data());
  const char* const end = begin + items.size_bytes();
  for (const char* p = begin; p < end; p += 64) __builtin_prefetch(p);
  // An empty span has no last byte, so the test keeps end - 1 from pointing before its start.
  if (begin != end) __builtin_prefetch(end - 1);
}

// Maps the variant that goes into the batch key to the plain enum that goes into the instance. The
// chain of tests has no fallback return, so a new alternative of BrushBatchKind needs its own line
// here.
BrushKind brush_kind_of(const BrushBatchKind& kind) {
  return std::visit(
      [](const auto& k) -> BrushKind {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, BrushBatchKind::Solid>) return BrushKind::Solid;
        if constexpr (std::is_same_v<K, BrushBatchKind::Image>) return BrushKind::Image;
        if constexpr (std::is_same_v<K, BrushBatchKind::Blend>) return BrushKind::Blend;
        if constexpr (std::is_same_v<K, BrushBatchKind::MixBlend>) return BrushKind::MixBlend;
        if constexpr (std::is_same_v<K, BrushBatchKind::YuvImage>) return BrushKind::YuvImage;
        if constexpr (std::is_same_v<K, BrushBatchKind::RadialGradient>) {
          return BrushKind::RadialGradient;
        }
        if constexpr (std::is_same_v<K, BrushBatchKind::LinearGradient>) {
          return BrushKind::LinearGradient;
        }
        if constexpr (std::is_same_v<K, BrushBatchKind::Opacity>) return BrushKind::Opacity;
      },
      kind.value);
}

// Builds the instance for a primitive, or a gradient tile, that is drawn in one piece. The picture
// task address is left unset, because push_brush_instance fills it in for each builder it pushes
// to.
BrushInstance whole_prim_instance(PrimitiveHeaderIndex header, RenderTaskAddress clip_address,
                                  int32_t resource, BrushKind kind) {
  BrushInstance instance;
  instance.prim_header_address = header;
  instance.clip_address = clip_address;
  // Marks the instance as belonging to no segment. Real segments carry their position in the
  // segment list here.
  instance.segment_index = INVALID_SEGMENT_INDEX;
  // A whole primitive has its outline on four sides, so the edge flags cover them together.
  // Segments instead bring their own edge_aa.
  instance.edge_flags = {EdgeAaSegmentMask::ALL};
  instance.brush_flags = {BrushFlags::PERSPECTIVE_INTERPOLATION};
  instance.resource_address = static_cast<uint32_t>(resource);
  instance.brush_kind = kind;
  return instance;
}

// `BlendMode::None` when the primitive may go to the opaque list.
BlendMode non_segmented_blend_mode(bool prim_is_opaque, const BatchedPrim& prim) {
  // Three conditions must hold together: opaque content, a primitive that is not complex, and mask
  // index 0, which stands for no recorded mask. An opaque rectangle with mask index 3 therefore
  // gets PremultipliedAlpha, since its mask may leave pixels partly covered.
  const bool opaque_eligible =
      prim_is_opaque && !prim.is_complex() && prim.visibility->clip_mask_index.value == 0;
  return opaque_eligible ? BlendMode{BlendMode::None{}}
                         : BlendMode{BlendMode::PremultipliedAlpha{}};
}

// The alpha type chosen here has to agree with the blend mode of the batch: callers pass
// PremultipliedAlpha together with premultiplied blending, and add_image_to_batch derives both
// from the template's alpha type.
PrimitiveUserData image_user_data(api::AlphaType alpha_type, float opacity) {
  return brush_image_user_data(ColorMode::IMAGE,
                               alpha_type == api::AlphaType::PremultipliedAlpha
                                   ? ShaderAlphaType::BLEND_MODE_PREMUL_ALPHA
                                   : ShaderAlphaType::BLEND_MODE_ALPHA,
                               ShaderRasterSpace::RASTER_LOCAL, opacity);
}

// The segment set's address and segments, or the template's address and none when unsegmented.
struct SegmentSource {
  // The address goes into the primitive header, so it must describe the same data the instances
  // index: the set's blocks when segments are drawn, the template's blocks when the primitive is
  // drawn whole.
  GpuCacheAddress address;
  std::span<const BrushSegment> segments;
  // Kept apart from segments.empty() because the two differ in effect: a set that exists but holds
  // no segments draws nothing, while a missing set draws the primitive whole.
  bool has_segments = false;
};
SegmentSource segment_source(SegmentSetIndex index, const GpuCacheHandle& template_handle,
                             const PrimBatchContext& ctx, const PrimBatchState& state) {
  // Segments that were never built (preparation stops early for a primitive whose clip rect maps
  // to nothing in raster space) draw the primitive whole, as an unsegmented one.
  if (!index.is_set()) {
    return {address_of(state.gpu_cache, template_handle), {}, false};
  }
  // The returned span points into the scratch segment storage, so that storage must not grow while
  // the caller still uses the source.
  const SegmentSet& set = at(ctx.scratch.segment_sets, index.value);
  return {address_of(state.gpu_cache, set.gpu_cache_handle), ctx.scratch.segments_in(set), true};
}

// A primitive without a binding counts as fully opaque at 1.0, which leaves the decision about the
// opaque list to the template's own opacity.
float binding_opacity(OpacityBindingIndex index, const PrimBatchContext& ctx) {
  if (index.is_none()) return 1.0f;
  return at(ctx.prim_store.opacity_bindings, index.value).current;
}

}  // namespace

// Three outcomes come out of two kinds of result. No mask gives CLIP_TASK_EMPTY and a mask with an
// address gives that address; a mask without an address and a fully clipped item both give
// nullopt, which callers treat as not drawable.
std::optional<RenderTaskAddress> clip_mask_address(const ClipMaskKind& kind) {
  if (const auto* mask = std::get_if<ClipMaskKind::Mask>(&kind.value)) {
    return RenderTaskGraph::address_of(mask->task);
  }
  if (std::holds_alternative<ClipMaskKind::None>(kind.value)) return CLIP_TASK_EMPTY;
  return std::nullopt;
}

// Combines the rects and data of one draw with the transform and z found by batch_preamble. Tiles
// and chunks that push several headers for one primitive thereby share a single z and transform.
PrimitiveHeaderIndex push_prim_header(const BatchedPrim& prim, const geom::LayoutRect& local_rect,
                                      const geom::LayoutRect& local_clip_rect,
                                      GpuCacheAddress specific_address,
                                      const PrimitiveUserData& user_data, PrimBatchState& state) {
  return state.prim_headers.push(
      PrimitiveHeader{local_rect, local_clip_rect, specific_address, prim.transform_id}, prim.z,
      user_data);
}

// For primitives drawn in one piece or by tiles, which need one mask address for the whole. The
// check sits here and not in batch_preamble because clip_address comes from the first mask record:
// in a segmented primitive that record belongs to segment 0, which may be clipped away while later
// segments are still visible.
RenderTaskAddress BatchedPrim::required_clip_address() const {
  if (!clip_address) fatal("bug: a clipped primitive reached batching");
  return *clip_address;
}

// Convenience form for kinds whose size and repetition flag come from the common template data;
// the work is in the other overload.
std::optional<BatchedPrim> batch_preamble(const PrimitiveInstance& instance,
                                          SpatialNodeIndex cluster_spatial_node,
                                          const PrimTemplateCommonData& common,
                                          const PrimBatchContext& ctx, PrimBatchState& state) {
  return batch_preamble(instance, cluster_spatial_node, common.prim_size,
                        common.may_need_repetition, ctx, state);
}

// First step of adding a primitive, done before any header is pushed. It returns nullopt when
// nothing should be drawn. Otherwise the result holds a pointer into the scratch visibility
// records, so those must not be moved or resized while the BatchedPrim is in use.
std::optional<BatchedPrim> batch_preamble(const PrimitiveInstance& instance,
                                          SpatialNodeIndex cluster_spatial_node,
                                          geom::LayoutSize prim_size, bool may_need_repetition,
                                          const PrimBatchContext& ctx, PrimBatchState& state) {
  // No visibility index means the primitive is not to be drawn. That is a normal result, so
  // nothing is reported, unlike the mask case below.
  if (instance.visibility_index.is_none()) return std::nullopt;
  BatchedPrim prim;
  prim.visibility = &at(ctx.scratch.visibility_records, instance.visibility_index.value);
  const ClipMaskKind& clip = at(ctx.scratch.clip_masks, prim.visibility->clip_mask_index.value);
  // A mask that cannot be addressed would leave the primitive drawn without its clip. The refusal
  // is passed to the graph so that the loss is recorded, and the primitive is skipped.
  if (mask_without_address(clip)) {
    state.graph.refuse_instances();
    return std::nullopt;
  }
  // The transform leads from the cluster's spatial node to the node this surface is rasterised in,
  // so the same cluster gets its id looked up against whichever raster node the state holds.
  prim.transform_id =
      state.transforms.get_id(cluster_spatial_node, state.raster_spatial_node, state.spatial_tree);
  prim.bounding_rect = prim.visibility->clip_chain.picture_clip_rect;
  // Taken after both early returns, so a primitive dropped above uses up no z value. One value
  // serves the whole primitive, whatever number of segments, tiles or glyphs it is split into.
  prim.z = state.z_generator.next();
  prim.prim_rect = {instance.prim_origin, prim_size};
  if (prim.is_complex()) prim.features |= BatchFeatures::ANTIALIASING;
  if (may_need_repetition) prim.features |= BatchFeatures::REPETITION;
  // May be nullopt for a clipped record. Whole primitives find out through required_clip_address,
  // while segmented ones look up their masks one by one.
  prim.clip_address = clip_mask_address(clip);
  return prim;
}

// Offers one instance to the builders in turn. The instance is taken by value because its picture
// task address is overwritten for each builder that accepts it, and the caller may reuse its own
// copy for the next segment.
void push_brush_instance(const BatchKey& key, BatchFeatures features, const BatchedPrim& prim,
                         BrushInstance instance, PrimBatchState& state) {
  for (AlphaBatchBuilder& builder : state.builder.batchers) {
    // The builder is skipped when the two masks share no bit. With a builder mask of 0b10, a dirty
    // mask of 0b01 gives 0 and is skipped, while 0b11 gives 0b10 and is pushed.
    if ((builder.visibility_mask & prim.visibility->dirty_mask) == 0) continue;
    // Without a task address the instance could not name its target. The refusal is reported for
    // this builder and the loop goes on, so other builders still receive the instance.
    if (!builder.render_task_address) {
      state.graph.refuse_instances();
      continue;
    }
    instance.picture_task_address = *builder.render_task_address;
    builder.push_single_instance(key, features, prim.bounding_rect, prim.z, instance.to_instance());
  }
}

// ---- image resolution ----

ResolvedCacheItem resolve_image(const ImageRequest& request, ResourceCache& resource_cache,
                                GpuCache& gpu_cache, std::vector<DeferredResolve>& deferred) {
  // Finds where an image's pixels and UV rect live. An unknown key gives an empty item, and
  // callers are expected to test is_valid() before they use the texture or the handle.
  const ImageTemplate* image = resource_cache.get_image_template(request.key);
  if (!image) return {};

  if (const auto* external = std::get_if<CachedImageData::External>(&image->data.value)) {
    // An external image that is a texture handle bypasses the texture cache. Other external images
    // fall through and are looked up there like ordinary ones.
    if (external->data.image_type.is_texture_handle()) {
      // The renderer writes the UV rect once it has locked the host's texture.
      GpuCacheHandle handle = gpu_cache.reserve_blocks(2);
      // The deferred entry and the returned item refer to the same two reserved blocks. Instances
      // can thus store the address now, although its contents are written later; without this
      // entry the blocks would have nobody to fill them.
      deferred.push_back(DeferredResolve{gpu_cache.get_address(handle), external->data,
                                         image->descriptor, request.rendering});
      // The rect covers the full size of the descriptor from 0, 0 and the layer is 0, since the
      // image is its own texture and not a part of a shared one.
      return {TextureSource{TextureSource::External{external->data}},
              handle,
              {{0, 0}, image->descriptor.size},
              0};
    }
  }

  // A template without any result means the image was not requested before batching, which is a
  // fatal error. A request that failed does have a result and is handled more gently below.
  const ImageResult* result = resource_cache.get_image_result(request.key);
  if (!result) fatal("Didn't find a cached resource with that ID!");
  // Has to be tested before the cached entry is fetched. A failed image yields an empty item, so
  // the caller skips the image or tile and the rest of the frame goes on.
  if (std::holds_alternative<ImageResult::Failed>(result->value)) return {};
  const ImageCacheEntry& entry = resource_cache.get_cached_image(request);
  const CacheItem item = resource_cache.texture_cache().get(entry.texture_cache_handle);
  return {TextureSource{TextureSource::TextureCache{item.texture_id, item.swizzle}},
          item.uv_rect_handle, item.uv_rect, item.texture_layer};
}

ResolvedCacheItem resolve_cached_render_task(const RenderTaskCacheEntryHandle& handle,
                                             ResourceCache& resource_cache) {
  // Two lookups in a row: the render task cache gives the entry, and the entry's handle gives its
  // place in the texture cache. There is no empty result for a missing entry, so the handle must
  // be one that was requested for this frame.
  const RenderTaskCacheEntry& entry = resource_cache.render_task_cache().get_cache_entry(handle);
  const CacheItem item = resource_cache.texture_cache().get(entry.handle);
  return {TextureSource{TextureSource::TextureCache{item.texture_id, item.swizzle}},
          item.uv_rect_handle, item.uv_rect, item.texture_layer};
}

// ---- segmented primitives and gradient tiles ----

void add_segmented_prim_to_batch(std::span<const BrushSegment> segments, bool has_segments,
                                 bool prim_is_opaque, const BrushBatchParams& params,
                                 BlendMode alpha_blend_mode, BlendMode non_segmented_blend_mode,
                                 PrimitiveHeaderIndex header_index, const BatchedPrim& prim,
                                 const PrimBatchContext& ctx, PrimBatchState& state) {
  // Draws a primitive whose header is already pushed, as one instance or as one per visible
  // segment. The segment data comes either as one shared value or as a span with an entry per
  // segment. The blend mode is chosen segment by segment, so one primitive can have parts in the
  // opaque list and parts in the alpha list.
  const BatchKind kind{BatchKind::Brush{params.batch_kind}};
  const BrushKind brush_kind = brush_kind_of(params.batch_kind);
  const auto* shared = std::get_if<SegmentBatchData>(&params.segment_data);
  const auto* per_segment = std::get_if<std::span<const SegmentBatchData>>(&params.segment_data);

  if (!has_segments) {
    // A span has no entry that speaks for the whole primitive, so drawing unsegmented requires the
    // shared form.
    if (!shared) fatal("bug: per-segment data for a primitive without segments");
    const BatchKey key{shared->textures, kind, non_segmented_blend_mode};
    push_brush_instance(key, prim.features, prim,
                        whole_prim_instance(header_index, prim.required_clip_address(),
                                            shared->user_data, brush_kind),
                        state);
    return;
  }

  // With a span, the shorter of the two lists decides: 8 segments with 6 data entries give 6
  // instances. This keeps both indexed reads in the loop within bounds.
  const size_t count = shared ? segments.size() : std::min(segments.size(), per_segment->size());
  // Masks of a segmented primitive lie one after another from this index, so segment i uses record
  // first_mask + i. With first_mask 5 and 3 segments the records are 5, 6 and 7, and the list must
  // hold at least 8.
  const size_t first_mask = prim.visibility->clip_mask_index.value;
  // Index 0 records no outcomes: every segment of such a primitive needs no mask.
  if (first_mask != 0 && count != 0 && first_mask + count > ctx.scratch.clip_masks.size()) {
    // Reports the first index that would fail. For 7 records and segments needing 5 to 7 that is
    // 7; if the run began at 9, it would be 9.
    fatal_index_out_of_bounds(ctx.scratch.clip_masks.size(),
                              std::max(first_mask, ctx.scratch.clip_masks.size()));
  }
  // A null pointer stands for no masks at all and is tested in the loop. The range check above is
  // skipped for zero segments, but batch_preamble has read this same index through at(), so
  // forming the address is still in range.
  const ClipMaskKind* const masks = first_mask != 0 ? &ctx.scratch.clip_masks[first_mask] : nullptr;
  prefetch_all(segments.first(count));
  if (masks) prefetch_all(std::span<const ClipMaskKind>(masks, count));
  // Shared data gives every segment one of two keys, made once.
  std::optional<BatchKey> shared_alpha_key;
  // Filled for an opaque primitive and otherwise left empty. The loop reads it just when a segment
  // is opaque, and that test includes prim_is_opaque, so an empty key is not dereferenced.
  std::optional<BatchKey> shared_opaque_key;
  if (shared) {
    shared_alpha_key.emplace(BatchKey{shared->textures, kind, alpha_blend_mode});
    if (prim_is_opaque) {
      shared_opaque_key.emplace(BatchKey{shared->textures, kind, BlendMode{BlendMode::None{}}});
    }
  }
  // One instance is reused for the whole loop. Fields that are the same for the segments are set
  // here once; the others must be written again on each pass, or they would keep the values of the
  // previous segment.
  BrushInstance instance;
  instance.prim_header_address = header_index;
  instance.brush_kind = brush_kind;
  if (shared) instance.resource_address = static_cast<uint32_t>(shared->user_data);
  for (size_t i = 0; i < count; ++i) {
    const BrushSegment& segment = segments[i];
    RenderTaskAddress clip_address = CLIP_TASK_EMPTY;
    if (masks) {
      const ClipMaskKind& clip = masks[i];
      const std::optional<RenderTaskAddress> address = clip_mask_address(clip);
      // Of the two reasons for a missing address, the mask without a task address is reported,
      // while a segment that is clipped away is skipped in silence.
      if (mask_without_address(clip)) state.graph.refuse_instances();
      // Nothing of the segment is visible, or its mask is refused.
      if (!address) continue;
      clip_address = *address;
    }

    // Decided per segment. In an opaque rectangle whose corners alone have masks, the corners are
    // blended and the middle can still go to the opaque list. For a complex primitive, a segment
    // with antialiased edges is blended because those edges are partly covered, while an inner
    // segment with edge_aa 0 stays opaque.
    const bool opaque = prim_is_opaque && clip_address == CLIP_TASK_EMPTY &&
                        !(prim.is_complex() && segment.edge_aa != 0);
    instance.clip_address = clip_address;
    // The position in the full list is kept even when earlier segments were skipped, because the
    // segment's data is found by this index. If segment 1 of 3 is clipped, the instances carry 0
    // and 2.
    instance.segment_index = static_cast<uint16_t>(i);
    instance.edge_flags = {segment.edge_aa};
    // Adds perspective interpolation to the segment's own flags, matching what whole_prim_instance
    // sets.
    instance.brush_flags = {
        static_cast<uint8_t>(segment.brush_flags | BrushFlags::PERSPECTIVE_INTERPOLATION)};
    if (shared) {
      push_brush_instance(opaque ? *shared_opaque_key : *shared_alpha_key, prim.features, prim,
                          instance, state);
      continue;
    }
    // Here the textures may differ from one segment to the next, so the key is built anew for each
    // one instead of being picked from the two shared keys.
    const SegmentBatchData& data = (*per_segment)[i];
    instance.resource_address = static_cast<uint32_t>(data.user_data);
    push_brush_instance(
        BatchKey{data.textures, kind, opaque ? BlendMode{BlendMode::None{}} : alpha_blend_mode},
        prim.features, prim, instance, state);
  }
}

void add_gradient_tiles(std::span<const VisibleGradientTile> tiles,
                        const GpuCacheHandle& color_stops_handle, BrushBatchKind kind,
                        BlendMode blend_mode, const BatchedPrim& prim, PrimBatchState& state) {
  // Every tile refers to the same colour stops through its user data, while its geometry and its
  // own blocks go into a header of its own. The mask address is also common, so a primitive that
  // is clipped must not reach this point.
  const GpuCacheAddress stops_address = address_of(state.gpu_cache, color_stops_handle);
  const RenderTaskAddress clip_address = prim.required_clip_address();
  // One key serves the tiles because they use no texture and share kind and blend mode. Callers
  // pass a blended mode, so tiles do not enter the opaque list even for an opaque gradient.
  const BatchKey key{BatchTextures::no_texture(), BatchKind{BatchKind::Brush{kind}}, blend_mode};
  for (const VisibleGradientTile& tile : tiles) {
    const PrimitiveHeaderIndex header = push_prim_header(
        prim, tile.local_rect, tile.local_clip_rect, address_of(state.gpu_cache, tile.handle),
        brush_gradient_user_data(stops_address), state);
    // The header, not a segment index, tells the tiles apart, so each is pushed as a whole
    // primitive with resource 0.
    push_brush_instance(key, BatchFeatures{}, prim,
                        whole_prim_instance(header, clip_address, 0, brush_kind_of(kind)), state);
  }
}

// ---- images ----

void add_image_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                        const PrimBatchContext& ctx, PrimBatchState& state) {
  // Draws an image in one of two ways: untiled through the shared segment path, or as visible
  // tiles grouped in chunks under headers whose blocks are written here for this frame.
  const auto& kind = std::get<PrimitiveKind::Image>(instance.kind.value);
  const ImagePrimTemplate& t = ctx.data_stores.image[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;

  const ImageInstanceState& image_state =
      at(ctx.prim_store.images, kind.image_instance_index.value);
  const float opacity = binding_opacity(image_state.opacity_binding_index, ctx);
  // Straight alpha needs its own blend mode. The same template field also selects the shader's
  // alpha type in image_user_data, and the two must stay in step or the colour would be multiplied
  // by alpha twice or not at all.
  const BlendMode specified_blend_mode = t.kind.alpha_type == api::AlphaType::PremultipliedAlpha
                                             ? BlendMode{BlendMode::PremultipliedAlpha{}}
                                             : BlendMode{BlendMode::Alpha{}};
  const PrimitiveUserData user_data = image_user_data(t.kind.alpha_type, opacity);

  // No visible tiles selects the untiled path, which takes its pixels either from a cached render
  // task or from the image key.
  if (image_state.visible_tiles.empty()) {
    ResolvedCacheItem item;
    if (const auto* cache = std::get_if<ImageDataSource::Cache>(&t.kind.source.value)) {
      // The cached source needs its render task handle before batching; a missing one is a fatal
      // error and not a skipped image.
      if (!cache->handle) fatal("bug: render task handle not allocated");
      item = resolve_cached_render_task(*cache->handle, ctx.resource_cache);
    } else {
      item = resolve_image(ImageRequest{t.kind.key, t.kind.image_rendering, std::nullopt},
                           ctx.resource_cache, state.gpu_cache, state.deferred_resolves);
    }
    // Tested before the header is pushed, so an image that could not be resolved leaves neither a
    // header nor an instance behind.
    if (!item.is_valid()) return;

    // An animated opacity below 1 makes even an opaque image blend. At 0.5 it is drawn with
    // specified_blend_mode; at 1.0 the template's own opacity decides.
    const bool opaque = opacity >= 1.0f && t.common.opacity.is_opaque;
    // An image that is not opaque keeps the mode that fits its alpha type. The helper is asked
    // just for opaque images, since its blended answer is premultiplied whatever the image holds.
    const BlendMode non_segmented =
        opaque ? non_segmented_blend_mode(true, *prim) : specified_blend_mode;
    const SegmentSource source =
        segment_source(image_state.segment_set_index, t.common.gpu_cache_handle, ctx, state);
    // The header's address comes from the same source as the segments passed on below, so segment
    // indices and blocks describe one set.
    const PrimitiveHeaderIndex header = push_prim_header(
        *prim, prim->prim_rect, prim->visibility->draw_clip_rect, source.address, user_data, state);
    const BrushBatchParams params{
        BrushBatchKind{BrushBatchKind::Image{item.texture_id.image_buffer_kind()}}, user_data,
        SegmentBatchData{BatchTextures::color(item.texture_id),
                         address_int(address_of(state.gpu_cache, item.uv_rect_handle))}};
    add_segmented_prim_to_batch(source.segments, source.has_segments, opaque, params,
                                specified_blend_mode, non_segmented, header, *prim, ctx, state);
    return;
  }

  // A tiled image: each chunk of tiles gets blocks of this frame and one header; each tile is
  // one segment of it.
  const RenderTaskAddress clip_address = prim->required_clip_address();
  // Tiles are drawn with specified_blend_mode, whatever the opacity of the image, so none of them
  // is put in the opaque list.
  const std::span<const VisibleImageTile> tiles = image_state.visible_tiles;
  std::vector<GpuBlockData> blocks;
  // Segment indices start again at 0 for each header. If the limit is N, then 2N + 1 visible tiles
  // give three headers, the last with a single tile.
  for (size_t chunk_start = 0; chunk_start < tiles.size(); chunk_start += kMaxImageTilesPerHeader) {
    const std::span<const VisibleImageTile> chunk =
        tiles.subspan(chunk_start, std::min(kMaxImageTilesPerHeader, tiles.size() - chunk_start));
    // The vector is emptied and reused, so its storage is kept from one chunk to the next.
    blocks.clear();
    // Three fixed blocks come before those of the tiles, and each tile adds two. The blocks of
    // tile i thus begin at 3 + 2 * i, which is 11 for tile 4; adding or removing a block here
    // would shift them all.
    blocks.push_back(GpuBlockData::from(std::array<float, 4>{1, 1, 1, 1}));
    blocks.push_back(GpuBlockData::from(std::array<float, 4>{1, 1, 1, 1}));
    blocks.push_back(GpuBlockData::from(std::array<float, 4>{-1, 0, 0, 0}));
    for (const VisibleImageTile& tile : chunk) {
      // The rect is stored relative to the primitive's origin, to match SEGMENT_RELATIVE on the
      // instances. A tile at x 300 in a primitive that starts at x 100 is written as 200.
      blocks.push_back(GpuBlockData::from(
          std::array<float, 4>{tile.local_rect.origin.x - prim->prim_rect.origin.x,
                               tile.local_rect.origin.y - prim->prim_rect.origin.y,
                               tile.local_rect.size.width, tile.local_rect.size.height}));
      // The second block of a tile carries no data but must be there to keep the two-block stride.
      blocks.push_back(GpuBlockData::empty());
    }
    const GpuCacheAddress address = state.gpu_cache.push_per_frame_blocks(blocks);
    // The clip rect is the tight one kept with the image instance, where the untiled path uses the
    // visibility record's draw rect.
    const PrimitiveHeaderIndex header = push_prim_header(
        *prim, prim->prim_rect, image_state.tight_local_clip_rect, address, user_data, state);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const ResolvedCacheItem item =
          resolve_image(ImageRequest{t.kind.key, t.kind.image_rendering, chunk[i].tile_offset},
                        ctx.resource_cache, state.gpu_cache, state.deferred_resolves);
      // Skips one tile and leaves the others to be drawn. Its blocks were already written and i
      // still advances, so the indices of later tiles keep matching their blocks.
      if (!item.is_valid()) continue;
      BrushInstance brush;
      brush.prim_header_address = header;
      brush.clip_address = clip_address;
      brush.segment_index = static_cast<uint16_t>(i);
      brush.edge_flags = {chunk[i].edge_flags};
      brush.brush_flags = {BrushFlags::SEGMENT_RELATIVE | BrushFlags::PERSPECTIVE_INTERPOLATION};
      brush.resource_address =
          static_cast<uint32_t>(address_int(address_of(state.gpu_cache, item.uv_rect_handle)));
      brush.brush_kind = BrushKind::Image;
      // Built per tile, as neighbouring tiles may have been placed in different textures.
      const BatchKey key{
          BatchTextures::color(item.texture_id),
          BatchKind::brush(BrushBatchKind::Image{item.texture_id.image_buffer_kind()}),
          specified_blend_mode};
      push_brush_instance(key, prim->features, *prim, brush, state);
    }
  }
}

void add_yuv_image_to_batch(const PrimitiveInstance& instance,
                            SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                            PrimBatchState& state) {
  const auto& kind = std::get<PrimitiveKind::YuvImage>(instance.kind.value);
  const YuvImagePrimTemplate& t = ctx.data_stores.yuv_image[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;

  // The format decides how many keys, textures and UV rects are used; slots past that count keep
  // their defaults and are not passed on.
  const int plane_count = api::get_plane_num(t.kind.format);
  BatchTextures textures;
  std::array<GpuCacheAddress, 3> uv_rects{};
  std::optional<ImageSamplerTarget> buffer_kind;
  for (int i = 0; i < plane_count; ++i) {
    const ResolvedCacheItem item =
        resolve_image(ImageRequest{t.kind.yuv_key[i], t.kind.image_rendering, std::nullopt},
                      ctx.resource_cache, state.gpu_cache, state.deferred_resolves);
    // One missing plane drops the whole image, since the colour cannot be formed without it. No
    // header has been pushed yet, so the return leaves none without instances.
    if (!item.is_valid()) {
      VX_WARN("vexil::batch", "Warnings: skip a PrimitiveKind::YuvImage");
      return;
    }
    const ImageSamplerTarget plane_kind = item.texture_id.image_buffer_kind();
    // The batch kind names a single buffer kind for the whole image, so planes that differ could
    // not be sampled by one batch.
    if (buffer_kind && *buffer_kind != plane_kind) {
      fatal("assertion failed: the planes of a YUV image share one buffer kind");
    }
    buffer_kind = plane_kind;
    textures.colors[i] = item.texture_id;
    uv_rects[i] = address_of(state.gpu_cache, item.uv_rect_handle);
  }

  // The UV rect addresses travel in the header's user data, as an instance has room for one
  // resource address and there can be three planes. That is why the segment data below has 0 as
  // its resource.
  const PrimitiveUserData user_data =
      brush_yuv_image_user_data(std::span<const GpuCacheAddress>(uv_rects.data(), plane_count));
  const SegmentSource source =
      segment_source(kind.segment_set_index, t.common.gpu_cache_handle, ctx, state);
  const PrimitiveHeaderIndex header = push_prim_header(
      *prim, prim->prim_rect, prim->visibility->draw_clip_rect, source.address, user_data, state);
  const bool opaque = t.common.opacity.is_opaque;
  // The fallback buffer kind applies just when the loop saw no plane; otherwise the kind checked
  // above is used.
  const BrushBatchParams params{
      BrushBatchKind{BrushBatchKind::YuvImage{
          buffer_kind.value_or(ImageSamplerTarget::Texture2DArray), t.kind.format,
          t.kind.color_depth, t.kind.color_space, t.kind.color_range}},
      user_data, SegmentBatchData{textures, 0}};
  add_segmented_prim_to_batch(source.segments, source.has_segments, opaque, params,
                              BlendMode{BlendMode::PremultipliedAlpha{}},
                              non_segmented_blend_mode(opaque, *prim), header, *prim, ctx, state);
}

// ---- gradients ----

namespace {

// A gradient drawn whole with its colour table: header and the template's segments.
void add_whole_gradient(const BatchedPrim& prim, const PrimTemplateCommonData& common,
                        const GpuCacheHandle& stops_handle, std::span<const BrushSegment> segments,
                        BrushBatchKind kind, const PrimBatchContext& ctx, PrimBatchState& state) {
  // The colour stops are reached through the user data and the gradient's own parameters through
  // the header's specific address, so both handles need a location.
  const PrimitiveUserData user_data =
      brush_gradient_user_data(address_of(state.gpu_cache, stops_handle));
  const PrimitiveHeaderIndex header =
      push_prim_header(prim, prim.prim_rect, prim.visibility->draw_clip_rect,
                       address_of(state.gpu_cache, common.gpu_cache_handle), user_data, state);
  // Segments come straight from the template here, so an empty list means the gradient is drawn
  // whole, not that it draws nothing.
  const bool opaque = common.opacity.is_opaque;
  const BrushBatchParams params{kind, user_data, SegmentBatchData{BatchTextures::no_texture(), 0}};
  add_segmented_prim_to_batch(segments, !segments.empty(), opaque, params,
                              BlendMode{BlendMode::PremultipliedAlpha{}},
                              non_segmented_blend_mode(opaque, prim), header, prim, ctx, state);
}

// Checks the range against the shared tile storage before making a span. Both tests are needed:
// with 10 tiles, a range of 8 to 12 runs past the end, and a range of 6 to 4 would make the length
// wrap around to a huge number.
std::span<const VisibleGradientTile> tiles_in(const PrimBatchContext& ctx, StorageRange range) {
  const std::vector<VisibleGradientTile>& tiles = ctx.scratch.gradient_tiles;
  if (range.end > tiles.size() || range.start > range.end) {
    fatal_index_out_of_bounds(tiles.size(), range.end);
  }
  return std::span(tiles).subspan(range.start, range.end - range.start);
}

}  // namespace

void add_linear_gradient_to_batch(const PrimitiveInstance& instance,
                                  SpatialNodeIndex cluster_spatial_node,
                                  const PrimBatchContext& ctx, PrimBatchState& state) {
  // Picks one of three ways in a fixed order: a cached rendering drawn as an image, then visible
  // tiles, then the gradient drawn whole. The cached one is tested first, so tiles are ignored
  // when it is present.
  const auto& kind = std::get<PrimitiveKind::LinearGradient>(instance.kind.value);
  const LinearGradientTemplate& t = ctx.data_stores.linear_grad[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;
  const LinearGradientInstance& g = at(ctx.prim_store.linear_gradients, kind.gradient_index.value);

  if (g.cached_gradient) {
    const ResolvedCacheItem item =
        resolve_cached_render_task(*g.cached_gradient, ctx.resource_cache);
    // The cached result is drawn by the image brush, so the header points to the default image
    // data and not to the gradient's blocks, which that brush would misread.
    const PrimitiveHeaderIndex header = push_prim_header(
        *prim, prim->prim_rect, prim->visibility->draw_clip_rect, ctx.default_image_address,
        image_user_data(api::AlphaType::PremultipliedAlpha, 1.0f), state);
    // Drawn without segments, even if the template has some, so one mask and one blend mode hold
    // for the whole rectangle.
    const BatchKey key{BatchTextures::color(item.texture_id),
                       BatchKind::brush(BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray}),
                       non_segmented_blend_mode(t.common.opacity.is_opaque, *prim)};
    push_brush_instance(
        key, prim->features, *prim,
        whole_prim_instance(header, prim->required_clip_address(),
                            address_int(address_of(state.gpu_cache, item.uv_rect_handle)),
                            BrushKind::Image),
        state);
    return;
  }
  // An empty range, with start equal to end, means there are no tiles to draw and leads on to the
  // whole gradient.
  if (g.visible_tiles_range.start != g.visible_tiles_range.end) {
    add_gradient_tiles(tiles_in(ctx, g.visible_tiles_range), t.stops_handle,
                       BrushBatchKind{BrushBatchKind::LinearGradient{}},
                       BlendMode{BlendMode::PremultipliedAlpha{}}, *prim, state);
    return;
  }
  add_whole_gradient(*prim, t.common, t.stops_handle, t.brush_segments,
                     BrushBatchKind{BrushBatchKind::LinearGradient{}}, ctx, state);
}

void add_radial_gradient_to_batch(const PrimitiveInstance& instance,
                                  SpatialNodeIndex cluster_spatial_node,
                                  const PrimBatchContext& ctx, PrimBatchState& state) {
  // Works like the linear case but has no cached form, and its tile range is stored in the
  // primitive's kind and not in a separate gradient instance.
  const auto& kind = std::get<PrimitiveKind::RadialGradient>(instance.kind.value);
  const RadialGradientTemplate& t = ctx.data_stores.radial_grad[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;
  if (kind.tile_range.start != kind.tile_range.end) {
    add_gradient_tiles(tiles_in(ctx, kind.tile_range), t.stops_handle,
                       BrushBatchKind{BrushBatchKind::RadialGradient{}},
                       BlendMode{BlendMode::PremultipliedAlpha{}}, *prim, state);
    return;
  }
  add_whole_gradient(*prim, t.common, t.stops_handle, t.brush_segments,
                     BrushBatchKind{BrushBatchKind::RadialGradient{}}, ctx, state);
}

// ---- rectangles, clears and line decorations ----

void add_rectangle_to_batch(const PrimitiveInstance& instance,
                            SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                            PrimBatchState& state) {
  // Colour comes from the template's GPU blocks and animated opacity from the user data, so a
  // change of opacity alone needs no new blocks.
  const auto& kind = std::get<PrimitiveKind::Rectangle>(instance.kind.value);
  const PrimitiveTemplate& t = ctx.data_stores.prim[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;

  const float opacity = binding_opacity(kind.opacity_binding_index, ctx);
  // Both values must be opaque: a solid rectangle whose binding stands at 0.99 is blended, since
  // treating it as opaque would hide what lies behind it.
  const bool opaque = opacity >= 1.0f && t.common.opacity.is_opaque;
  const PrimitiveUserData user_data = brush_solid_user_data(opacity);
  const SegmentSource source =
      segment_source(kind.segment_set_index, t.common.gpu_cache_handle, ctx, state);
  const PrimitiveHeaderIndex header = push_prim_header(
      *prim, prim->prim_rect, prim->visibility->draw_clip_rect, source.address, user_data, state);
  const BrushBatchParams params{BrushBatchKind{BrushBatchKind::Solid{}}, user_data,
                                SegmentBatchData{BatchTextures::no_texture(), 0}};
  add_segmented_prim_to_batch(source.segments, source.has_segments, opaque, params,
                              BlendMode{BlendMode::PremultipliedAlpha{}},
                              non_segmented_blend_mode(opaque, *prim), header, *prim, ctx, state);
}

void add_clear_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                        const PrimBatchContext& ctx, PrimBatchState& state) {
  // Removes what has already been drawn under the rectangle. It is pushed as one whole solid
  // brush, with no segments or opacity binding.
  const auto& kind = std::get<PrimitiveKind::Clear>(instance.kind.value);
  const PrimitiveTemplate& t = ctx.data_stores.prim[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;

  const PrimitiveHeaderIndex header = push_prim_header(
      *prim, prim->prim_rect, prim->visibility->draw_clip_rect,
      address_of(state.gpu_cache, t.common.gpu_cache_handle), brush_solid_user_data(1.0f), state);
  // Destination-out scales the target by one minus the source alpha, so full alpha leaves nothing.
  // The effect depends on what is already in the target, so the mode is fixed and the opaque test
  // is not used.
  const BatchKey key{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
                     BlendMode{BlendMode::PremultipliedDestOut{}}};
  push_brush_instance(
      key, prim->features, *prim,
      whole_prim_instance(header, prim->required_clip_address(), 0, BrushKind::Solid), state);
}

void add_line_decoration_to_batch(const PrimitiveInstance& instance,
                                  SpatialNodeIndex cluster_spatial_node,
                                  const PrimBatchContext& ctx, PrimBatchState& state) {
  const auto& kind = std::get<PrimitiveKind::LineDecoration>(instance.kind.value);
  const LineDecorationTemplate& t = ctx.data_stores.line_decoration[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;

  // A styled line draws its cached pattern as an image; a solid one is a plain colour.
  BatchTextures textures = BatchTextures::no_texture();
  // These defaults describe the solid line. The cached case below has to replace kind, textures,
  // user data and resource together, as the key, header and instance built afterwards rely on
  // their agreement.
  BrushBatchKind batch_kind{BrushBatchKind::Solid{}};
  PrimitiveUserData user_data = brush_solid_user_data(1.0f);
  int32_t resource = 0;
  if (kind.cache_handle) {
    const ResolvedCacheItem item =
        resolve_cached_render_task(*kind.cache_handle, ctx.resource_cache);
    textures = BatchTextures::color(item.texture_id);
    batch_kind = BrushBatchKind{BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray}};
    user_data = image_user_data(api::AlphaType::PremultipliedAlpha, 1.0f);
    // The instance refers to the UV rect of the cached pattern, while the header keeps pointing to
    // the line's own template blocks in both cases.
    resource = address_int(address_of(state.gpu_cache, item.uv_rect_handle));
  }
  const PrimitiveHeaderIndex header =
      push_prim_header(*prim, prim->prim_rect, prim->visibility->draw_clip_rect,
                       address_of(state.gpu_cache, t.common.gpu_cache_handle), user_data, state);
  // Built after the choice above because it takes both the textures and the batch kind from it.
  const BatchKey key{textures, BatchKind{BatchKind::Brush{batch_kind}},
                     non_segmented_blend_mode(t.common.opacity.is_opaque, *prim)};
  push_brush_instance(key, prim->features, *prim,
                      whole_prim_instance(header, prim->required_clip_address(), resource,
                                          brush_kind_of(batch_kind)),
                      state);
}

// ---- borders ----

void add_normal_border_to_batch(const PrimitiveInstance& instance,
                                SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                                PrimBatchState& state) {
  // Unlike the other segmented kinds, this one supplies a texture and UV rect per segment, so
  // add_segmented_prim_to_batch makes a key for each.
  const auto& kind = std::get<PrimitiveKind::NormalBorder>(instance.kind.value);
  const NormalBorderTemplate& t = ctx.data_stores.normal_border[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;

  const PrimitiveUserData user_data = image_user_data(api::AlphaType::PremultipliedAlpha, 1.0f);
  const PrimitiveHeaderIndex header =
      push_prim_header(*prim, prim->prim_rect, prim->visibility->draw_clip_rect,
                       address_of(state.gpu_cache, t.common.gpu_cache_handle), user_data, state);

  // Each segment draws the cached rendering of its own piece of the border.
  const StorageRange range = kind.cache_handles;
  const std::vector<RenderTaskCacheEntryHandle>& handles = ctx.scratch.border_task_handles;
  // Checked once before the loop, which then indexes the handle list directly.
  if (range.start > range.end || range.end > handles.size()) {
    fatal_index_out_of_bounds(handles.size(), range.end);
  }
  SmallVec<SegmentBatchData, 8> per_segment;
  // Entries are added in handle order and matched to the template's segments by position, so the
  // handles must have been stored in the same order as brush_segments.
  for (uint32_t i = range.start; i < range.end; ++i) {
    const ResolvedCacheItem item = resolve_cached_render_task(handles[i], ctx.resource_cache);
    per_segment.push_back(
        SegmentBatchData{BatchTextures::color(item.texture_id),
                         address_int(address_of(state.gpu_cache, item.uv_rect_handle))});
  }
  const bool opaque = t.common.opacity.is_opaque;
  // The params hold a span into per_segment and not a copy, so that list must stay alive and
  // unchanged until the call below returns.
  const BrushBatchParams params{
      BrushBatchKind{BrushBatchKind::Image{ImageSamplerTarget::Texture2DArray}}, user_data,
      std::span<const SegmentBatchData>(per_segment.data(), per_segment.size())};
  // A border always draws by segments; one without any draws nothing.
  add_segmented_prim_to_batch(t.kind.brush_segments, true, opaque, params,
                              BlendMode{BlendMode::PremultipliedAlpha{}},
                              non_segmented_blend_mode(opaque, *prim), header, *prim, ctx, state);
}

void add_image_border_to_batch(const PrimitiveInstance& instance,
                               SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                               PrimBatchState& state) {
  // All segments sample the same source image, so one shared value is enough, and the segments
  // differ just in their rects and flags.
  const auto& kind = std::get<PrimitiveKind::ImageBorder>(instance.kind.value);
  const ImageBorderTemplate& t = ctx.data_stores.image_border[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;

  const ResolvedCacheItem item =
      resolve_image(t.kind.request, ctx.resource_cache, state.gpu_cache, state.deferred_resolves);
  // As with plain images, the test comes before the header is pushed, so a border image that
  // cannot be resolved leaves nothing behind.
  if (!item.is_valid()) return;

  const PrimitiveUserData user_data = image_user_data(api::AlphaType::PremultipliedAlpha, 1.0f);
  const PrimitiveHeaderIndex header =
      push_prim_header(*prim, prim->prim_rect, prim->visibility->draw_clip_rect,
                       address_of(state.gpu_cache, t.common.gpu_cache_handle), user_data, state);
  const bool opaque = t.common.opacity.is_opaque;
  const BrushBatchParams params{
      BrushBatchKind{BrushBatchKind::Image{item.texture_id.image_buffer_kind()}}, user_data,
      SegmentBatchData{BatchTextures::color(item.texture_id),
                       address_int(address_of(state.gpu_cache, item.uv_rect_handle))}};
  // Without segments the border image is drawn as one piece, in contrast to the normal border,
  // which then draws nothing.
  add_segmented_prim_to_batch(t.kind.brush_segments, !t.kind.brush_segments.empty(), opaque, params,
                              BlendMode{BlendMode::PremultipliedAlpha{}},
                              non_segmented_blend_mode(opaque, *prim), header, *prim, ctx, state);
}

// ---- text runs ----

SubpixelDirection text_run_subpixel_direction(const FontInstance& font) {
  // Subpixel positions have no effect without the flag, nor in mono rendering, so the direction is
  // None before the transform is looked at.
  if ((font.flags & api::kFontInstanceSubpixelPosition) == 0 ||
      font.render_mode == api::FontRenderMode::Mono) {
    return SubpixelDirection::None;
  }
  SubpixelDirection direction = SubpixelDirection::Mixed;
  // A skew_y near zero means the text runs along x. A plain scale gives Horizontal; a quarter
  // turn, with scale_x 0 and skew_y 1, gives Vertical; an eighth turn, with about 0.707 in both,
  // stays Mixed. The small tolerance absorbs rounding in the transform.
  if (std::abs(font.transform.skew_y) < 1e-6f) {
    direction = SubpixelDirection::Horizontal;
  } else if (std::abs(font.transform.scale_x) < 1e-6f) {
    direction = SubpixelDirection::Vertical;
  }
  // Transposed glyphs have their axes exchanged, so the direction is swapped as well. Mixed has no
  // counterpart and passes through.
  if ((font.flags & api::kFontInstanceTranspose) != 0) {
    if (direction == SubpixelDirection::Horizontal) return SubpixelDirection::Vertical;
    if (direction == SubpixelDirection::Vertical) return SubpixelDirection::Horizontal;
  }
  return direction;
}

GlyphBatchParams glyph_batch_params(GlyphFormat format, const FontInstance& font, bool shadow,
                                    bool use_dual_source_blending) {
  // A colour glyph in a shadow is handled as a plain bitmap. Changing format itself, before the
  // switch, makes the colour mode and the returned format change together, so the batch kind built
  // from it agrees.
  if (format == GlyphFormat::ColorBitmap && shadow) format = GlyphFormat::Bitmap;
  const BlendMode premul{BlendMode::PremultipliedAlpha{}};
  switch (format) {
    case GlyphFormat::Subpixel:
    case GlyphFormat::TransformedSubpixel: {
      const SubpixelDirection direction = text_run_subpixel_direction(font);
      // For subpixel text the background colour is asked about first, then dual-source blending,
      // then the constant colour. A font with a non-transparent background thus uses its own mode
      // even where dual-source blending is available.
      if (font.base && font.base->bg_color.a != 0) {
        return {format, BlendMode{BlendMode::SubpixelWithBgColor{}}, ColorMode::FROM_PASS,
                direction};
      }
      if (use_dual_source_blending) {
        return {format, BlendMode{BlendMode::SubpixelDualSource{}}, ColorMode::SUBPX_DUAL_SOURCE,
                direction};
      }
      // The text colour becomes part of the blend mode and so of the batch key. Runs of different
      // colours therefore cannot share one batch in this mode.
      return {format,
              BlendMode{BlendMode::SubpixelConstantTextColor{api::ColorF::from(font.color)}},
              ColorMode::SUBPX_CONST_COLOR, direction};
    }
    case GlyphFormat::Alpha:
    case GlyphFormat::TransformedAlpha:
      return {format, premul, ColorMode::ALPHA, text_run_subpixel_direction(font)};
    case GlyphFormat::Bitmap: return {format, premul, ColorMode::BITMAP, SubpixelDirection::None};
    case GlyphFormat::ColorBitmap:
      return {format, premul, ColorMode::COLOR_BITMAP, SubpixelDirection::None};
  }
  fatal("bug: unknown glyph format");
}

void add_glyphs_to_batch(const TextureSource& texture, GlyphFormat format,
                         std::span<const GlyphFetch> glyphs, const TextRunPrimitive& run,
                         PrimitiveHeaderIndex header, const BatchedPrim& prim,
                         const PrimBatchContext& ctx, PrimBatchState& state) {
  // Called by fetch_glyphs for a group of glyphs that share a texture and format. The params carry
  // the format to use from here on, which may differ from the one passed in when a coloured glyph
  // is drawn as a shadow.
  const GlyphBatchParams params =
      glyph_batch_params(format, run.used_font, run.shadow, ctx.use_dual_source_blending);
  const BatchKey key{BatchTextures{{texture, TextureSource{}, TextureSource{}}},
                     BatchKind::text_run(params.format), params.blend_mode};
  const RenderTaskAddress clip_address = prim.required_clip_address();
  for (AlphaBatchBuilder& builder : state.builder.batchers) {
    if ((builder.visibility_mask & prim.visibility->dirty_mask) == 0) continue;
    if (!builder.render_task_address) {
      // The whole group is lost for this builder, so the count passed is the number of glyphs and
      // not one.
      state.graph.refuse_instances(glyphs.size());
      continue;
    }
    // The reference points into the builder's own list and is used for the whole inner loop, so
    // nothing else may be added to this builder until the loop ends.
    std::vector<PrimitiveInstanceData>& batch = builder.alpha_batch_list.set_params_and_get_batch(
        key, BatchFeatures{}, prim.bounding_rect, prim.z);
    for (const GlyphFetch& glyph : glyphs) {
      // The instance holds the glyph's place in its run in 16 bits.
      if (glyph.index_in_text_run < 0 || glyph.index_in_text_run > UINT16_MAX) {
        // Refuses this glyph and keeps the rest of the run. Index 65535 still fits; 65536 would
        // wrap to 0 and draw the glyph at the place of the first one.
        state.graph.refuse_instances();
        continue;
      }
      GlyphInstance instance;
      instance.prim_header_address = header;
      instance.clip_address = clip_address;
      instance.picture_task_address = *builder.render_task_address;
      // The index refers to the glyph positions in the run's template data, which the header's
      // specific address leads to.
      instance.glyph_index_in_text_run = static_cast<uint16_t>(glyph.index_in_text_run);
      instance.color_mode = params.color_mode;
      instance.subpixel_direction = static_cast<uint8_t>(params.direction);
      instance.resource_address = glyph.uv_rect_address;
      batch.push_back(instance.to_instance());
    }
  }
}

void add_text_run_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                           const PrimBatchContext& ctx, PrimBatchState& state) {
  const auto& kind = std::get<PrimitiveKind::TextRun>(instance.kind.value);
  const TextRunTemplate& t = ctx.data_stores.text_run[kind.data_handle];
  std::optional<BatchedPrim> prim =
      batch_preamble(instance, cluster_spatial_node, t.common, ctx, state);
  if (!prim) return;
  const TextRunPrimitive& run = at(ctx.prim_store.text_runs, kind.run_index.value);

  // Glyph positions are relative to the reference frame; the shader adds the snapped offset.
  const geom::LayoutRect local_rect{prim->prim_rect.origin - run.reference_frame_relative_offset,
                                    prim->prim_rect.size};
  // A raster space without a local scale counts as 1.0, and the lower bound keeps the value above
  // zero: a scale of 0 becomes 0.001.
  const float raster_scale = std::max(run.raster_space.local_scale().value_or(1.0f), 0.001f);
  // Pushed before the glyphs are fetched because the callback below needs the header index. The
  // glyph groups of the run share this one header, even when they end up in different batches.
  const PrimitiveHeaderIndex header = push_prim_header(
      *prim, local_rect, prim->visibility->draw_clip_rect,
      address_of(state.gpu_cache, t.common.gpu_cache_handle),
      text_run_user_data(run.snapped_reference_frame_relative_offset, raster_scale), state);

  const StorageRange range = run.glyph_keys_range;
  if (range.start > range.end || range.end > ctx.scratch.glyph_keys.size()) {
    fatal_index_out_of_bounds(ctx.scratch.glyph_keys.size(), range.end);
  }
  // Glyphs come back in groups, and each group is batched by the callback. It captures locals such
  // as header, run and prim by reference, so it has to be run before fetch_glyphs returns and must
  // not be stored.
  ctx.resource_cache.fetch_glyphs(
      run.used_font, ctx.scratch.glyph_keys_in(range), state.builder.glyph_fetch_buffer,
      state.gpu_cache,
      [&](const TextureSource& texture, GlyphFormat format, std::span<const GlyphFetch> glyphs) {
        add_glyphs_to_batch(texture, format, glyphs, run, header, *prim, ctx, state);
      });
}

// ---- dispatch ----

void add_prim_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                       const PrimBatchContext& ctx, PrimBatchState& state) {
  using Add = void (*)(const PrimitiveInstance&, SpatialNodeIndex, const PrimBatchContext&,
                       PrimBatchState&);
  // The visit picks a function by the type held in the variant, and the call follows outside it.
  // The functions share one signature and fetch their own alternative again with std::get, so a
  // wrong pairing here would throw there.
  const Add add = std::visit(
      [&](const auto& k) -> Add {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, PrimitiveKind::Picture>) return add_picture_prim_to_batch;
        if constexpr (std::is_same_v<K, PrimitiveKind::TextRun>) return add_text_run_to_batch;
        if constexpr (std::is_same_v<K, PrimitiveKind::LineDecoration>) {
          return add_line_decoration_to_batch;
        }
        if constexpr (std::is_same_v<K, PrimitiveKind::NormalBorder>) {
          return add_normal_border_to_batch;
        }
        if constexpr (std::is_same_v<K, PrimitiveKind::ImageBorder>) {
          return add_image_border_to_batch;
        }
        if constexpr (std::is_same_v<K, PrimitiveKind::Rectangle>) return add_rectangle_to_batch;
        if constexpr (std::is_same_v<K, PrimitiveKind::YuvImage>) return add_yuv_image_to_batch;
        if constexpr (std::is_same_v<K, PrimitiveKind::Image>) return add_image_to_batch;
        if constexpr (std::is_same_v<K, PrimitiveKind::LinearGradient>) {
          return add_linear_gradient_to_batch;
        }
        if constexpr (std::is_same_v<K, PrimitiveKind::RadialGradient>) {
          return add_radial_gradient_to_batch;
        }
        if constexpr (std::is_same_v<K, PrimitiveKind::Clear>) return add_clear_to_batch;
        if constexpr (std::is_same_v<K, PrimitiveKind::Backdrop>) return add_backdrop_to_batch;
        // The clip-chain markers.
        return nullptr;
      },
      instance.kind.value);
  // A null function stands for a marker, which draws nothing and needs no batch.
  if (add) {
    add(instance, cluster_spatial_node, ctx, state);
    return;
  }
  // The visibility pass never gives a marker a visibility record.
  if (!instance.visibility_index.is_none()) {
    fatal("bug: a clip-chain marker reached batching with a visibility record");
  }
}

void add_prims_to_batch(std::span<const PrimitiveInstance> prims,
                        SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                        PrimBatchState& state) {
  // The records a primitive reads were written by earlier passes and no longer sit in the nearer
  // caches when a large frame is batched; templates lie all over their stores.
  constexpr size_t kLookahead = 4;
  // The instances themselves are asked for twice as far ahead, to be in when their records are
  // asked for.
  constexpr size_t kInstanceLookahead = 2 * kLookahead;
  // Primitives are added strictly in the order of the span, as batch_preamble takes the next z
  // value for each one drawn. The lookahead just warms caches, and leaving it out would not change
  // the result.
  const std::vector<PrimitiveVisibility>& records = ctx.scratch.visibility_records;
  for (size_t i = 0; i < prims.size(); ++i) {
    // With lookaheads of 4 and 8, step 0 asks for instance 8 and for the records of instance 4.
    // Instance 8 is then read at step 4 to find its own records, and is batched at step 8.
    if (i + kInstanceLookahead < prims.size()) {
      const char* const ahead = reinterpret_cast<const char*>(&prims[i + kInstanceLookahead]);
      __builtin_prefetch(ahead);
      // An instance can straddle a cache line boundary, so its last byte is asked for as well as
      // its first.
      __builtin_prefetch(ahead + sizeof(PrimitiveInstance) - 1);
    }
    if (i + kLookahead < prims.size()) {
      const PrimitiveInstance& ahead = prims[i + kLookahead];
      // An index out of range is passed over here without complaint, because this is just a hint.
      // The same index meets the fatal check in batch_preamble when the primitive's turn comes.
      if (!ahead.visibility_index.is_none() && ahead.visibility_index.value < records.size()) {
        const char* const record =
            reinterpret_cast<const char*>(&records[ahead.visibility_index.value]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + sizeof(PrimitiveVisibility) - 1);
        // The template is found through the kind's data handle, so the instance itself must be
        // read first; that is what the longer instance lookahead prepares. Primitives without a
        // visibility record are left out, as they return before their template data is used for
        // drawing.
        prefetch_prim_template(ahead.kind, ctx.data_stores);
      }
    }
    add_prim_to_batch(prims[i], cluster_spatial_node, ctx, state);
  }
}

}  // namespace vexil
