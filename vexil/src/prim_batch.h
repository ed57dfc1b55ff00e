// Batching of primitives: turning one visible primitive into primitive headers and brush
// instances in the batch lists of every builder of the current walk. This holds the common
// preamble, images (whole or in chunks of tiles), YUV images, gradients (whole, cached or in
// tiles), rectangles, clears, line decorations, the segmented-primitive path, image resolution
// (external images included) and the dispatcher over the kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/small_vec.h"
#include "geom/units.h"
#include "vexil/src/batch.h"
#include "vexil/src/batch_key.h"
#include "vexil/src/deferred_resolve.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_format.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/prim_store/prim_template.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/util.h"

namespace vexil {

class RenderTaskGraph;
class ResourceCache;
struct ClipScrollTree;
struct CompositeState;
struct DataStores;
struct PrimitiveStore;
struct SurfaceInfo;

// Hands out the z ids of one frame: base + 0, base + 1, ...
struct ZBufferIdGenerator {
  int32_t base = 0;
  int32_t next_id = 0;

  int32_t next() { return base + next_id++; }
};

// Tiles of a tiled image per header: the chunk's three leading blocks and two per tile fit one
// GPU-cache item.
inline constexpr size_t kMaxImageTilesPerHeader = (MAX_VERTEX_TEXTURE_WIDTH - 3) / 2;

// What batching reads of the frame, set up once per frame by frame building.
struct PrimBatchContext {
  const PrimitiveStore& prim_store;
  const DataStores& data_stores;
  const PrimitiveScratchBuffer& scratch;
  ResourceCache& resource_cache;
  // The frame's default image blocks: (1, 1, 1, 1), (1, 1, 1, 1), (-1, 0, 0, 0).
  GpuCacheAddress default_image_address;
  // The frame's surfaces, by `SurfaceIndex`.
  std::span<const SurfaceInfo> surfaces{};
  float global_device_pixel_scale = 1.0f;
  geom::WorldRect screen_world_rect{};
  // Subpixel text blends its three channels in one pass.
  bool use_dual_source_blending = false;
  // Mix-blend pictures blend with the GPU's advanced blend equations instead of reading back.
  bool use_advanced_blending = false;
  bool break_advanced_blend_batches = false;
  uint64_t batch_lookback_count = 0;
};

// Where one walk's batching writes, and the spaces it draws in.
struct PrimBatchState {
  BatchBuilder& builder;
  GpuCache& gpu_cache;
  const RenderTaskGraph& graph;
  std::vector<DeferredResolve>& deferred_resolves;
  PrimitiveHeaders& prim_headers;
  TransformPalette& transforms;
  const ClipScrollTree& spatial_tree;
  // The raster spatial node of the surface drawn into.
  SpatialNodeIndex raster_spatial_node;
  ZBufferIdGenerator& z_generator;
  // The spatial node of the surface drawn into.
  SpatialNodeIndex surface_spatial_node{};
  // Where picture-cache slices go, with the z ids of the composite state's own order; needed
  // only when a tile-cache picture is batched.
  CompositeState* composite_state = nullptr;
  ZBufferIdGenerator* composite_z_generator = nullptr;
};

// What the preamble works out for every kind.
struct BatchedPrim {
  TransformId transform_id;
  const PrimitiveVisibility* visibility = nullptr;
  geom::PictureRect bounding_rect;
  int32_t z = 0;
  geom::LayoutRect prim_rect;
  BatchFeatures features;
  // None for a primitive clipped away entirely.
  std::optional<RenderTaskAddress> clip_address;

  bool is_complex() const { return !transform_id.is_axis_aligned(); }
  // The primitive's clip address where one is required; fatal without.
  RenderTaskAddress required_clip_address() const;
};

// The preamble: none for a primitive not visible this frame; otherwise the transform, bounding
// rect, z id (taken from the generator), primitive rect, features and clip address.
std::optional<BatchedPrim> batch_preamble(const PrimitiveInstance& instance,
                                          SpatialNodeIndex cluster_spatial_node,
                                          const PrimTemplateCommonData& common,
                                          const PrimBatchContext& ctx, PrimBatchState& state);
// The same for a primitive without a template of its own (pictures, backdrops), whose rect has
// `prim_size`.
std::optional<BatchedPrim> batch_preamble(const PrimitiveInstance& instance,
                                          SpatialNodeIndex cluster_spatial_node,
                                          geom::LayoutSize prim_size, bool may_need_repetition,
                                          const PrimBatchContext& ctx, PrimBatchState& state);

// The clip address of a clip-mask outcome: the mask task's, `CLIP_TASK_EMPTY` without a mask,
// none for a primitive clipped away.
std::optional<RenderTaskAddress> clip_mask_address(const ClipMaskKind& kind);

// Pushes a header at the primitive's transform and z; returns its index.
PrimitiveHeaderIndex push_prim_header(const BatchedPrim& prim, const geom::LayoutRect& local_rect,
                                      const geom::LayoutRect& local_clip_rect,
                                      GpuCacheAddress specific_address,
                                      const PrimitiveUserData& user_data, PrimBatchState& state);

// An image as batching binds it; the invalid item when the key has no template or its upload
// failed. An external image given as a texture handle gets two blocks reserved for its UV rect
// and a `DeferredResolve` for the renderer.
ResolvedCacheItem resolve_image(const ImageRequest& request, ResourceCache& resource_cache,
                                GpuCache& gpu_cache, std::vector<DeferredResolve>& deferred);
// The texture-cache item a render-task cache entry was drawn into.
ResolvedCacheItem resolve_cached_render_task(const RenderTaskCacheEntryHandle& handle,
                                             ResourceCache& resource_cache);

// The textures and resource address of a brush instance.
struct SegmentBatchData {
  BatchTextures textures;
  int32_t user_data = 0;
};

struct BrushBatchParams {
  BrushBatchKind batch_kind;
  PrimitiveUserData prim_user_data{};
  // One record for the primitive and all its segments, or one per segment, in segment order (a
  // view of the caller's list, which outlives the call).
  std::variant<SegmentBatchData, std::span<const SegmentBatchData>> segment_data;
};

// Pushes `instance` to every builder whose visibility mask meets the primitive's dirty mask, each
// copy carrying that builder's task address.
void push_brush_instance(const BatchKey& key, BatchFeatures features, const BatchedPrim& prim,
                         BrushInstance instance, PrimBatchState& state);

// Adds a brush primitive segment by segment (clip outcome per segment) or, without segments, as
// one instance over its whole rect.
void add_segmented_prim_to_batch(std::span<const BrushSegment> segments, bool has_segments,
                                 bool prim_is_opaque, const BrushBatchParams& params,
                                 BlendMode alpha_blend_mode, BlendMode non_segmented_blend_mode,
                                 PrimitiveHeaderIndex header_index, const BatchedPrim& prim,
                                 const PrimBatchContext& ctx, PrimBatchState& state);

// One header and instance per visible tile of a repeated gradient, all at the primitive's z.
void add_gradient_tiles(std::span<const VisibleGradientTile> tiles,
                        const GpuCacheHandle& color_stops_handle, BrushBatchKind kind,
                        BlendMode blend_mode, const BatchedPrim& prim, PrimBatchState& state);

// ---- per kind ----

void add_image_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                        const PrimBatchContext& ctx, PrimBatchState& state);
void add_yuv_image_to_batch(const PrimitiveInstance& instance,
                            SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                            PrimBatchState& state);
void add_linear_gradient_to_batch(const PrimitiveInstance& instance,
                                  SpatialNodeIndex cluster_spatial_node,
                                  const PrimBatchContext& ctx, PrimBatchState& state);
void add_radial_gradient_to_batch(const PrimitiveInstance& instance,
                                  SpatialNodeIndex cluster_spatial_node,
                                  const PrimBatchContext& ctx, PrimBatchState& state);
void add_rectangle_to_batch(const PrimitiveInstance& instance,
                            SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                            PrimBatchState& state);
void add_clear_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                        const PrimBatchContext& ctx, PrimBatchState& state);
void add_line_decoration_to_batch(const PrimitiveInstance& instance,
                                  SpatialNodeIndex cluster_spatial_node,
                                  const PrimBatchContext& ctx, PrimBatchState& state);
// Borders draw their segments from the render-task cache (normal borders, one cached drawing
// per segment) or from one image (image borders, skipped while the image is missing).
void add_normal_border_to_batch(const PrimitiveInstance& instance,
                                SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                                PrimBatchState& state);
void add_image_border_to_batch(const PrimitiveInstance& instance,
                               SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                               PrimBatchState& state);

// ---- text runs ----

struct GlyphFetch;
struct TextRunPrimitive;

// The subpixel direction a font's glyphs are positioned along.
SubpixelDirection text_run_subpixel_direction(const FontInstance& font);

// How one run of glyphs of a text run is batched.
struct GlyphBatchParams {
  GlyphFormat format;  // a shadow draws colour bitmaps as plain bitmaps
  BlendMode blend_mode;
  ColorMode color_mode;
  SubpixelDirection direction;
};
GlyphBatchParams glyph_batch_params(GlyphFormat format, const FontInstance& font, bool shadow,
                                    bool use_dual_source_blending);

// The glyph callback's work: one batch per builder whose mask meets the primitive's dirty mask
// (selected even for an empty run) and one glyph instance per glyph.
void add_glyphs_to_batch(const TextureSource& texture, GlyphFormat format,
                         std::span<const GlyphFetch> glyphs, const TextRunPrimitive& run,
                         PrimitiveHeaderIndex header, const BatchedPrim& prim,
                         const PrimBatchContext& ctx, PrimBatchState& state);

// One header for the run, then its glyphs as the resource cache hands them back, run by run of
// glyphs that share a texture and a format.
void add_text_run_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                           const PrimBatchContext& ctx, PrimBatchState& state);

// Batches one primitive by its kind (pictures and backdrops with picture_batch.h). An instance
// that is not visible is skipped; a clip-chain marker carrying a visibility record is fatal.
void add_prim_to_batch(const PrimitiveInstance& instance, SpatialNodeIndex cluster_spatial_node,
                       const PrimBatchContext& ctx, PrimBatchState& state);

// Batches a cluster's primitives in order, one by one as `add_prim_to_batch` does, asking a few
// primitives ahead for the visibility records and templates each reads.
void add_prims_to_batch(std::span<const PrimitiveInstance> prims,
                        SpatialNodeIndex cluster_spatial_node, const PrimBatchContext& ctx,
                        PrimBatchState& state);

}  // namespace vexil
