// Per-kind preparation of a visible primitive, after its clip masks are decided: updating its
// interned template (which writes the template's GPU data), writing the GPU data of its segments,
// resolving opacity bindings, and asking the render-task cache for the pieces drawn once and
// reused (styled line patterns, border segments at a power-of-two scale, axis-aligned linear
// gradients). Repeated gradients are cut into their visible tiles, each with GPU data of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <absl/functional/function_ref.h>

#include "geom/units.h"
#include "vexil/src/border.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/prim_store/gradient.h"
#include "vexil/src/prim_store/image_data.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/prim_store/text_run.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/space.h"
#include "vexil/src/spatial_node_index.h"

namespace vexil {

class ImageTemplates;
class RenderTaskCache;
class RenderTaskGraph;
class RenderTaskTextureCache;
struct ClipScrollTree;
struct DataStores;
struct OpacityBinding;
struct PrimitiveStore;
struct SceneProperties;

// What per-kind preparation reads and writes besides the primitive itself.
struct KindPrepareContext {
  DataStores& data_stores;
  PrimitiveStore& prim_store;
  PrimitiveScratchBuffer& scratch;
  GpuCache& gpu_cache;
  RenderTaskCache& render_task_cache;
  RenderTaskTextureCache& texture_cache;
  RenderTaskGraph& graph;
  // The resource cache's image templates.
  const ImageTemplates& images;
  const SceneProperties& scene_properties;
  const ClipScrollTree& spatial_tree;
  // Bounds of the local-to-world mapping of repeated primitives.
  geom::WorldRect screen_world_rect;
  // Device pixels per layout pixel of the surface the primitive is drawn into.
  float device_pixel_scale = 1.0f;
};

// The primitive being prepared: its instance, spatial node and this frame's visibility record.
struct KindPrepareItem {
  PrimitiveInstance& instance;
  SpatialNodeIndex spatial_node;
  const PrimitiveVisibility& visibility;
};

// ---- per-kind preparation; each marks the primitive not visible when it has nothing to draw ----

void prepare_rectangle(const KindPrepareItem& item, KindPrepareContext& ctx);
void prepare_clear(const KindPrepareItem& item, KindPrepareContext& ctx);
void prepare_line_decoration(const KindPrepareItem& item, KindPrepareContext& ctx);
void prepare_normal_border(const KindPrepareItem& item, KindPrepareContext& ctx);
void prepare_image_border(const KindPrepareItem& item, KindPrepareContext& ctx);
// `raster_space` is the raster space of the picture whose primitives are being prepared.
void prepare_text_run(const KindPrepareItem& item, KindPrepareContext& ctx,
                      const TextRunSurface& surface, api::RasterSpace raster_space,
                      TextRunGlyphRequests& glyph_requests);
void prepare_image(const KindPrepareItem& item, KindPrepareContext& ctx);
void prepare_yuv_image(const KindPrepareItem& item, KindPrepareContext& ctx);
void prepare_linear_gradient(const KindPrepareItem& item, KindPrepareContext& ctx);
void prepare_radial_gradient(const KindPrepareItem& item, KindPrepareContext& ctx);

// ---- pieces shared with the kinds whose templates live elsewhere ----

// The product of the binding's values as they resolve this frame (1 without values), stored as
// its current opacity.
void update_opacity_binding(OpacityBinding& binding, const SceneProperties& properties);

// Writes the GPU data of the segment set `index` when the cache has lost it: `write_header`'s
// blocks, then for each segment its rect and a zero block. Unsegmented instances (and sets not
// built yet) write nothing.
void write_segment_set(SegmentSetIndex index, PrimitiveScratchBuffer& scratch, GpuCache& gpu_cache,
                       absl::FunctionRef<void(GpuDataRequest&)> write_header);

// The cached pattern of a styled line of `cache_key`, drawn at `device_pixel_scale`; none when
// the pattern is too large to draw.
std::optional<RenderTaskCacheEntryHandle> request_line_decoration(
    const LineDecorationCacheKey& cache_key, float device_pixel_scale, KindPrepareContext& ctx);
// Device size of a line pattern: each side of the key's size, in layout pixels, times the scale
// and rounded up.
geom::DeviceIntSize line_decoration_task_size(const LineDecorationCacheKey& cache_key,
                                              float device_pixel_scale);

// Scale factors (x, y) of a spatial node's transform to the world, for border segments.
geom::Vector2D<float> border_scale_factors(const ClipScrollTree& tree, SpatialNodeIndex node);
// The magnitude of `v` rounded up to a power of two; values within 1e-5 (in log2) of a power
// of two snap to it.
float round_border_scale_to_pow2(float v);
// The scale border segments are drawn at: the device-pixel scale times the larger rounded scale
// factor, limited so that no segment task exceeds 2048 device pixels.
float border_raster_scale(float device_pixel_scale, geom::Vector2D<float> scale_factors,
                          std::span<const geom::LayoutSize> local_task_sizes);
// Device size of one segment task: each side rounded, at least 1.
geom::DeviceIntSize border_segment_task_size(geom::LayoutSize local_task_size, float scale);

// One border segment to draw into the render-task cache.
struct BorderSegmentRequest {
  geom::LayoutSize local_task_size;
  BorderSegmentKey key;
  // Kept by the owner of `key` across frames; none to search the cache every time.
  RenderTaskCacheHint* hint = nullptr;
};
// The segment instances of one cached segment drawn at `size` device pixels.
using BorderInstanceBuilder = absl::FunctionRef<std::vector<BorderInstance>(
    const BorderSegmentKey& key, geom::DeviceIntSize size, float scale)>;
// Requests every segment at `scale`, appending the handles to the scratch buffer's border task
// handles; the appended range, or none (and nothing appended) when a segment is too large to
// draw.
std::optional<StorageRange> request_border_segments(std::span<const BorderSegmentRequest> segments,
                                                    float scale, BorderInstanceBuilder instances,
                                                    KindPrepareContext& ctx);

// The task size and render-task cache key of a cacheable linear gradient over its primitive.
struct GradientCacheRequest {
  geom::DeviceIntSize size;
  GradientCacheKey key;
};
GradientCacheRequest gradient_cache_request(const LinearGradientTemplate& gradient);

// Cuts a primitive repeated every stretch + spacing into the tiles visible within `world_rect`,
// each with GPU data from `write_tile`, and appends them to `gradient_tiles`; the appended range,
// (0, 0) when no tile is visible.
StorageRange decompose_repeated_primitive(
    const geom::LayoutRect& clip_rect, const geom::LayoutRect& prim_rect,
    const geom::WorldRect& world_rect, geom::LayoutSize stretch_size, geom::LayoutSize tile_spacing,
    GpuCache& gpu_cache, std::vector<VisibleGradientTile>& gradient_tiles,
    const SpaceMapper<geom::LayoutPixel, geom::WorldPixel>& map_local_to_world,
    absl::FunctionRef<void(GpuDataRequest&)> write_tile);

}  // namespace vexil
