/*
 * Turns one primitive's interned template and per-instance state into the GPU blocks, cached
 * render tasks and gradient tiles it is drawn from. The per-kind functions find the template
 * through the handle in the instance's kind, update it, and then, where the kind calls for it,
 * resolve opacity, write segment data or request tasks. Border task handles and gradient tiles go
 * onto shared lists in the scratch buffer, and only a range into them is kept for the primitive.
 * When a required line pattern, border segment or image copy is refused, or no spaced tile is
 * visible, the instance's visibility index is cleared; a refused gradient task is fatal instead.
 */
#include "vexil/src/prim_store/prepare_kind.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "base/fatal.h"
#include "base/log.h"
#include "base/numeric.h"
#include "base/small_vec.h"
#include "vexil/src/border_instances.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/intern.h"
#include "vexil/src/intern_stores.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/scene.h"

namespace vexil {
namespace {

// Logged as a warning when a line pattern or border segment is refused, since the primitive can
// simply be hidden; the same text is the fatal message for a gradient.
constexpr std::string_view kRequestFailed =
    "Failed to request a render task from the resource cache!";

// No segment task is drawn larger than this, in device pixels.
constexpr float kMaxBorderTaskSide = 2048.0f;

// Bounds-checked access for indices held by instances and kinds, so that a stale index stops with
// a fatal error rather than reading past the vector. The reference lasts only until the list next
// grows.
template <typename T>
T& at(std::vector<T>& list, uint32_t index) {
  if (index >= list.size()) fatal_index_out_of_bounds(list.size(), index);
  return list[index];
}

// Hides the primitive by dropping its index to the visibility record. The record itself is
// untouched, so `item.visibility` can still be read afterwards.
void mark_not_visible(const KindPrepareItem& item) {
  item.instance.visibility_index = PrimitiveVisibilityIndex::none();
}

// True when a single copy fills the primitive on both axes, so no repetition is needed. A 100x50
// stretch covers a 100x50 primitive; a 200x40 one does not, because the height falls short.
bool covers(geom::LayoutSize stretch, geom::LayoutSize prim) {
  return stretch.width >= prim.width && stretch.height >= prim.height;
}

// A gap on either axis is enough: the tiles must then be placed one by one, as a plain repeat
// would leave no room between them.
bool has_spacing(geom::LayoutSize spacing) {
  return spacing.width != 0.0f || spacing.height != 0.0f;
}

// Tiles of a repeated gradient, with the local-to-world mapping from the root to the primitive.
StorageRange decompose_tiles(const KindPrepareItem& item, KindPrepareContext& ctx,
                             geom::LayoutSize prim_size, geom::LayoutSize stretch,
                             geom::LayoutSize spacing,
                             absl::FunctionRef<void(GpuDataRequest&)> write_tile) {
  // The screen's world rect serves as the mapper's bounds, while the primitive's own visible world
  // rect, passed below, is what limits the tiles.
  const auto mapper = SpaceMapper<geom::LayoutPixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, item.spatial_node, ctx.screen_world_rect, ctx.spatial_tree);
  // The origin comes from the instance and the size from the template, so instances sharing a
  // template still get tiles at their own positions.
  const geom::LayoutRect prim_rect{item.instance.prim_origin, prim_size};
  return decompose_repeated_primitive(item.visibility.draw_clip_rect, prim_rect,
                                      item.visibility.world_rect, stretch, spacing, ctx.gpu_cache,
                                      ctx.scratch.gradient_tiles, mapper, write_tile);
}

}  // namespace

// ---- shared pieces ----

void update_opacity_binding(OpacityBinding& binding, const SceneProperties& properties) {
  // Starting from 1 lets the values multiply up: bindings that resolve to 0.5 and 0.8 give 0.4.
  float opacity = 1.0f;
  for (const api::PropertyBinding<float>& value : binding.bindings) {
    opacity *= properties.resolve_float(value);
  }
  // Stored only once the product is complete, replacing the previous value instead of multiplying
  // into it, so preparing again does not fade the primitive further.
  binding.current = opacity;
}

void write_segment_set(SegmentSetIndex index, PrimitiveScratchBuffer& scratch, GpuCache& gpu_cache,
                       absl::FunctionRef<void(GpuDataRequest&)> write_header) {
  // Both sentinels must be caught before the lookup, since neither is a position in `segment_sets`
  // and `at` would treat it as a fatal index.
  if (index == SegmentSetIndex::UNSEGMENTED() || index == SegmentSetIndex::INVALID()) return;
  SegmentSet& set = at(scratch.segment_sets, index.value);
  std::optional<GpuDataRequest> request = gpu_cache.request(set.gpu_cache_handle);
  // No request means the cache still holds the blocks for this handle, so there is nothing to
  // write.
  if (!request) return;
  // The header goes first and the segments follow in order, two pushes each: a rectangle with
  // three segments makes one header push and six segment pushes. A change to this layout has to be
  // matched by whatever reads the blocks.
  write_header(*request);
  for (const BrushSegment& segment : scratch.segments_in(set)) {
    request->push(segment.rect);
    request->push(GpuBlockData::empty());
  }
}

geom::DeviceIntSize line_decoration_task_size(const LineDecorationCacheKey& cache_key,
                                              float device_pixel_scale) {
  // Rounding up keeps a fractional last pixel of the pattern: a side of 10.5 at scale 1.5 is 15.75
  // and becomes 16. The conversion saturates, so a huge side does not overflow the integer.
  const geom::LayoutSize size = api::AuHelpers::from_au(cache_key.size);
  return {saturating_f32_to_i32(std::ceil(size.width * device_pixel_scale)),
          saturating_f32_to_i32(std::ceil(size.height * device_pixel_scale))};
}

std::optional<RenderTaskCacheEntryHandle> request_line_decoration(
    const LineDecorationCacheKey& cache_key, float device_pixel_scale, KindPrepareContext& ctx) {
  const geom::DeviceIntSize size = line_decoration_task_size(cache_key, device_pixel_scale);
  // The device size is part of the key, so the same line at another scale gets an entry of its
  // own. The `false` stands where the gradient request passes its opacity, so the pattern is
  // requested as not opaque.
  std::optional<RenderTaskCacheEntryHandle> handle = ctx.render_task_cache.request_render_task(
      RenderTaskCacheKey{size, {cache_key}}, ctx.texture_cache, ctx.gpu_cache, ctx.graph,
      std::nullopt, false,
      [&](RenderTaskGraph& graph) { return add_line_decoration_task(graph, size, cache_key); });
  if (!handle) VX_WARN("vexil::prim_store", "{}", kRequestFailed);
  return handle;
}

// Nodes in the root coordinate system have their scale at hand in the content transform, and the
// root itself is the identity. Other nodes need their world matrix taken apart.
geom::Vector2D<float> border_scale_factors(const ClipScrollTree& tree, SpatialNodeIndex node) {
  if (node.value >= tree.spatial_nodes.size()) {
    fatal_index_out_of_bounds(tree.spatial_nodes.size(), node.value);
  }
  const SpatialNode& spatial_node = tree.spatial_nodes[node.value];
  if (spatial_node.coordinate_system_id == kRootCoordinateSystemId) {
    if (node == kRootSpatialNodeIndex) return {1.0f, 1.0f};
    return spatial_node.content_transform.scale;
  }
  const auto m = tree.get_world_transform(node).to_matrix();
  // The x scale is the length of the matrix's first row, and the y scale is the area factor |det|
  // divided by it, which leaves rotation out. A quarter turn (0, 1, -1, 0) has det 1 and gives (1,
  // 1); a plain scale (2, 0, 0, 3) has det 6 and gives (2, 3).
  const float det = m.m11 * m.m22 - m.m12 * m.m21;
  const float sx = std::sqrt(m.m11 * m.m11 + m.m12 * m.m12);
  // A flattened transform yields zero scales, which also keeps the division below from dividing by
  // zero. The raster scale then becomes 0 and each segment task falls back to 1x1.
  if (det == 0.0f || sx == 0.0f) return {0.0f, 0.0f};
  return {sx, std::abs(det) / sx};
}

// Rounding to powers of two lets a gradually changing zoom reuse the same border tasks until it
// crosses the next power, instead of needing new ones at every step.
float round_border_scale_to_pow2(float v) {
  const float magnitude = std::abs(v);
  const bool below_one = magnitude < 1.0f;
  // Values below one are handled through their reciprocal, so the logarithm is never negative. A
  // zero becomes infinity here and comes back out as 0.
  const float a = below_one ? 1.0f / magnitude : magnitude;
  const float l = std::log2(a);
  float r;
  // Snapping absorbs float noise: 2.000001 stays 2 instead of jumping to 4, which would double the
  // task size.
  if (std::abs(l - std::round(l)) < 1e-5f) {
    r = std::exp2(std::round(l));
  } else {
    // Rounding the reciprocal down rounds the value itself up. For 0.3 the reciprocal is 3.33, its
    // log2 of 1.74 floors to 1, and the result is 1/2; for 3 the log2 of 1.58 goes up to 2, giving
    // 4.
    r = std::exp2(below_one ? std::floor(l) : std::ceil(l));
  }
  return below_one ? 1.0f / r : r;
}

float border_raster_scale(float device_pixel_scale, geom::Vector2D<float> scale_factors,
                          std::span<const geom::LayoutSize> local_task_sizes) {
  const float scale = device_pixel_scale * std::max(round_border_scale_to_pow2(scale_factors.x),
                                                    round_border_scale_to_pow2(scale_factors.y));
  // The floor of 1 avoids dividing by zero when there are no segments or all of them are empty.
  float largest = 1.0f;
  for (const geom::LayoutSize& size : local_task_sizes) {
    largest = std::max({largest, size.width, size.height});
  }
  // With device scale 2 and factors (1.5, 0.3), the rounded factors are 2 and 0.5, so the scale is
  // 4. A 1000 pixel segment would then need 4000, so the limit of 2.048 is used instead; a limited
  // scale need not be a power of two.
  return std::min(scale, kMaxBorderTaskSide / largest);
}

geom::DeviceIntSize border_segment_task_size(geom::LayoutSize local_task_size, float scale) {
  // The lower bound keeps a thin or zero-scaled segment at a drawable size: 0.2 x 30 at scale 2
  // rounds to 0 x 60 and becomes 1 x 60.
  return {std::max(1, saturating_f32_to_i32(std::round(local_task_size.width * scale))),
          std::max(1, saturating_f32_to_i32(std::round(local_task_size.height * scale)))};
}

std::optional<StorageRange> request_border_segments(std::span<const BorderSegmentRequest> segments,
                                                    float scale, BorderInstanceBuilder instances,
                                                    KindPrepareContext& ctx) {
  std::vector<RenderTaskCacheEntryHandle>& handles = ctx.scratch.border_task_handles;
  // Other borders' handles may already be in the list, so this position marks both the start of
  // the returned range and the point to roll back to.
  const size_t start = handles.size();
  for (const BorderSegmentRequest& segment : segments) {
    const geom::DeviceIntSize size = border_segment_task_size(segment.local_task_size, scale);
    std::optional<RenderTaskCacheEntryHandle> handle = ctx.render_task_cache.request_render_task(
        RenderTaskCacheKey{size, {segment.key}}, ctx.texture_cache, ctx.gpu_cache, ctx.graph,
        std::nullopt, false,
        [&](RenderTaskGraph& graph) {
          // The instances are built from the rounded device size together with the unrounded
          // scale, and both must be the ones used for the task itself.
          return add_border_segment_task(graph, size, instances(segment.key, size, scale));
        },
        segment.hint);
    if (!handle) {
      // Drops only the handles added by this call. If the list held 5 and the third segment is
      // refused, it shrinks from 7 back to 5, and earlier borders' ranges stay valid.
      handles.resize(start);
      VX_WARN("vexil::prim_store", "{}", kRequestFailed);
      return std::nullopt;
    }
    handles.push_back(*handle);
  }
  // The end is exclusive: eight segments appended to a list of 5 give (5, 13), in the order of
  // `segments`.
  return StorageRange{static_cast<uint32_t>(start), static_cast<uint32_t>(handles.size())};
}

// Meant for axis-aligned gradients, as only one axis is read once the orientation is chosen. Just
// ratios and stops go into the key and the size is fixed, so a primitive twice as large with its
// points moved in proportion produces the same key and can share the task.
GradientCacheRequest gradient_cache_request(const LinearGradientTemplate& gradient) {
  GradientCacheRequest request;
  const geom::LayoutPoint& start = gradient.start_point;
  const geom::LayoutPoint& end = gradient.end_point;
  const geom::LayoutSize& prim_size = gradient.common.prim_size;
  GradientCacheKey& key = request.key;
  // Equal x coordinates mean the colour changes along y, so the task is long in y and 16 pixels
  // across.
  if (std::abs(start.x - end.x) < 1e-6f) {
    key.orientation = api::LineOrientation::Vertical;
    request.size = {16, 512};
    key.start_stop_point = -start.y / (end.y - start.y);
    key.end_stop_point = (prim_size.height - start.y) / (end.y - start.y);
  } else {
    key.orientation = api::LineOrientation::Horizontal;
    request.size = {512, 16};
    // These are the primitive's two edges measured along the gradient line, where 0 is the start
    // point and 1 the end point. With width 200, start 50 and end 150 they are -0.5 and 1.5, so
    // values outside 0 to 1 are normal.
    key.start_stop_point = -start.x / (end.x - start.x);
    key.end_stop_point = (prim_size.width - start.x) / (end.x - start.x);
  }

  const std::span<const api::GradientStop> stops = gradient.stops;
  // Bounds the copy by the fixed number of stops the key has room for; with fewer stops the
  // remaining entries keep their defaults.
  const size_t count = std::min(stops.size(), GRADIENT_FP_STOPS);
  for (size_t i = 0; i < count; ++i) {
    // Reversing walks the stops from the back and mirrors each offset, which keeps the offsets
    // ascending: 0, 0.3, 1 becomes 0, 0.7, 1 with the colours swapped to match.
    const api::GradientStop& stop = gradient.reverse_stops ? stops[stops.size() - 1 - i] : stops[i];
    const float offset = gradient.reverse_stops ? 1.0f - stop.offset : stop.offset;
    key.stops[i] = {offset, api::ColorU::from(stop.color)};
  }
  return request;
}

StorageRange decompose_repeated_primitive(
    const geom::LayoutRect& clip_rect, const geom::LayoutRect& prim_rect,
    const geom::WorldRect& world_rect, geom::LayoutSize stretch_size, geom::LayoutSize tile_spacing,
    GpuCache& gpu_cache, std::vector<VisibleGradientTile>& gradient_tiles,
    const SpaceMapper<geom::LayoutPixel, geom::WorldPixel>& map_local_to_world,
    absl::FunctionRef<void(GpuDataRequest&)> write_tile) {
  const std::optional<geom::LayoutRect> tight_clip_rect = prim_rect.intersection(clip_rect);
  // A primitive entirely outside its clip gets the empty range, which callers recognise by start
  // equal to end.
  if (!tight_clip_rect) return {};
  const geom::LayoutRect visible_rect =
      compute_conservative_visible_rect(*tight_clip_rect, world_rect, map_local_to_world);

  // The step between tile origins includes the gap, but the tiles do not: a stretch of 40 with
  // spacing 10 puts origins 50 apart and leaves each tile 40 wide.
  const geom::LayoutSize stride{stretch_size.width + tile_spacing.width,
                                stretch_size.height + tile_spacing.height};
  const size_t start = gradient_tiles.size();
  image::RepetitionIterator repetitions = image::repetitions(prim_rect, visible_rect, stride);
  while (std::optional<image::Repetition> repetition = repetitions.next()) {
    // Every tile carries the same clip, the primitive's rect cut by the clip rect, so that the
    // last row or column does not spill past the primitive.
    VisibleGradientTile tile{
        GpuCacheHandle{}, {repetition->origin, stretch_size}, *tight_clip_rect};
    // The request is made before the tile is copied into the list, so the stored handle is the one
    // the blocks were requested with.
    if (std::optional<GpuDataRequest> request = gpu_cache.request(tile.handle)) {
      write_tile(*request);
    }
    gradient_tiles.push_back(tile);
  }
  // Gives the empty range when the iterator yielded nothing, instead of an empty range at some
  // position within the list.
  if (gradient_tiles.size() == start) return {};
  return {static_cast<uint32_t>(start), static_cast<uint32_t>(gradient_tiles.size())};
}

// ---- per-kind preparation ----

void prepare_rectangle(const KindPrepareItem& item, KindPrepareContext& ctx) {
  // `std::get` needs the instance to be of exactly this kind, so the caller must pick the matching
  // function. The same holds for the other per-kind functions.
  const auto& kind = std::get<PrimitiveKind::Rectangle>(item.instance.kind.value);
  PrimitiveTemplate& t = ctx.data_stores.prim[kind.data_handle];
  t.common.may_need_repetition = false;
  t.update(ctx.gpu_cache);
  // The binding belongs to the instance rather than the shared template, so two rectangles with
  // the same template can fade independently.
  if (!kind.opacity_binding_index.is_none()) {
    update_opacity_binding(at(ctx.prim_store.opacity_bindings, kind.opacity_binding_index.value),
                           ctx.scene_properties);
  }
  write_segment_set(kind.segment_set_index, ctx.scratch, ctx.gpu_cache,
                    [&](GpuDataRequest& request) { request.push(t.gpu_block()); });
}

void prepare_clear(const KindPrepareItem& item, KindPrepareContext& ctx) {
  const auto& kind = std::get<PrimitiveKind::Clear>(item.instance.kind.value);
  PrimitiveTemplate& t = ctx.data_stores.prim[kind.data_handle];
  t.common.may_need_repetition = false;
  t.update(ctx.gpu_cache);
}

void prepare_line_decoration(const KindPrepareItem& item, KindPrepareContext& ctx) {
  auto& kind = std::get<PrimitiveKind::LineDecoration>(item.instance.kind.value);
  LineDecorationTemplate& t = ctx.data_stores.line_decoration[kind.data_handle];
  t.update(ctx.gpu_cache);
  // Cleared before the early return, so a handle from an earlier preparation cannot linger. A line
  // without a cache key keeps no handle and stays visible.
  kind.cache_handle.reset();
  if (!t.kind.cache_key) return;
  kind.cache_handle = request_line_decoration(*t.kind.cache_key, ctx.device_pixel_scale, ctx);
  // A styled line is drawn only from its pattern.
  if (!kind.cache_handle) mark_not_visible(item);
}

void prepare_normal_border(const KindPrepareItem& item, KindPrepareContext& ctx) {
  auto& kind = std::get<PrimitiveKind::NormalBorder>(item.instance.kind.value);
  NormalBorderTemplate& t = ctx.data_stores.normal_border[kind.data_handle];
  const api::NormalBorder& border = t.kind.border;
  const auto repeats = [](const api::BorderSide& side) {
    return side.style == api::BorderStyle::Dotted || side.style == api::BorderStyle::Dashed;
  };
  // Dotted and dashed sides are the ones whose pattern repeats along the edge, so one such side is
  // enough to set the flag for the whole border.
  t.common.may_need_repetition = repeats(border.left) || repeats(border.top) ||
                                 repeats(border.right) || repeats(border.bottom);
  t.kind.update(t.common, ctx.gpu_cache);

  // A border has at most four corners and four edges.
  SmallVec<geom::LayoutSize, 8> task_sizes;
  // Sizes and requests are gathered first because the scale depends on the largest segment.
  // Requesting while looping would draw early segments at a scale that a later, larger one might
  // lower.
  SmallVec<BorderSegmentRequest, 8> requests;
  for (size_t i = 0; i < t.kind.border_segments.size(); ++i) {
    const BorderSegmentDescriptor& segment = t.kind.border_segments[i];
    task_sizes.push_back(segment.local_task_size);
    // The pointer leads into the template, so what the cache stores there survives to the next
    // frame. The hint list must not be resized while the requests are in use; a segment without a
    // hint passes null.
    RenderTaskCacheHint* hint =
        i < t.kind.segment_task_hints.size() ? &t.kind.segment_task_hints[i] : nullptr;
    requests.push_back({segment.local_task_size, segment.cache_key, hint});
  }
  const float scale =
      border_raster_scale(ctx.device_pixel_scale,
                          border_scale_factors(ctx.spatial_tree, item.spatial_node), task_sizes);
  const std::optional<StorageRange> handles = request_border_segments(
      requests, scale,
      [&](const BorderSegmentKey& key, geom::DeviceIntSize size, float segment_scale) {
        return build_border_instances(key, size, border, segment_scale);
      },
      ctx);
  // A failed request stores the empty range, so no range from an earlier preparation is left
  // behind.
  kind.cache_handles = handles.value_or(StorageRange{});
  // Without every segment's drawing the border would be drawn with holes.
  if (!handles) mark_not_visible(item);
}

void prepare_image_border(const KindPrepareItem& item, KindPrepareContext& ctx) {
  const auto& kind = std::get<PrimitiveKind::ImageBorder>(item.instance.kind.value);
  ImageBorderTemplate& t = ctx.data_stores.image_border[kind.data_handle];
  // The image may be unknown, in which case the update is given a null descriptor and the border
  // is not hidden here.
  const ImageTemplate* image = ctx.images.get(t.kind.request.key);
  t.kind.update(t.common, ctx.gpu_cache, image ? &image->descriptor : nullptr);
}

void prepare_text_run(const KindPrepareItem& item, KindPrepareContext& ctx,
                      const TextRunSurface& surface, api::RasterSpace raster_space,
                      TextRunGlyphRequests& glyph_requests) {
  const auto& kind = std::get<PrimitiveKind::TextRun>(item.instance.kind.value);
  TextRunTemplate& t = ctx.data_stores.text_run[kind.data_handle];
  t.common.may_need_repetition = false;
  TextRunPrimitive& run = at(ctx.prim_store.text_runs, kind.run_index.value);
  // The glyphs' transform is to the raster space the surface is drawn in.
  const geom::LayoutToWorldTransform transform =
      ctx.spatial_tree.get_relative_transform(item.spatial_node, surface.raster_spatial_node)
          .to_matrix()
          .cast_unit<geom::LayoutPixel, geom::WorldPixel>();
  // The run's offset is measured from its reference frame: with the origin at (110, 40) and a
  // frame offset of (100, 0), the glyphs are requested at (10, 40).
  const geom::LayoutPoint& origin = item.instance.prim_origin;
  const geom::LayoutVector prim_offset{origin.x - run.reference_frame_relative_offset.x,
                                       origin.y - run.reference_frame_relative_offset.y};
  request_resources(run, prim_offset, t.font, t.glyph_list(), transform, surface, item.spatial_node,
                    raster_space, ctx.spatial_tree, glyph_requests, ctx.scratch);
  t.update(ctx.gpu_cache);
}

void prepare_image(const KindPrepareItem& item, KindPrepareContext& ctx) {
  const auto& kind = std::get<PrimitiveKind::Image>(item.instance.kind.value);
  ImagePrimTemplate& t = ctx.data_stores.image[kind.data_handle];
  // The flag is only ever cleared here; an image smaller than its primitive keeps whatever value
  // the template already has.
  if (covers(t.kind.stretch_size, t.common.prim_size)) t.common.may_need_repetition = false;

  // Must come before the source check at the end, which reads the template's source as this update
  // leaves it.
  t.kind.update(t.common, ctx.images.get(t.kind.key), ctx.gpu_cache, ctx.render_task_cache,
                ctx.texture_cache, ctx.graph);

  ImageInstanceState& state = at(ctx.prim_store.images, kind.image_instance_index.value);
  if (!state.opacity_binding_index.is_none()) {
    update_opacity_binding(at(ctx.prim_store.opacity_bindings, state.opacity_binding_index.value),
                           ctx.scene_properties);
  }
  write_segment_set(state.segment_set_index, ctx.scratch, ctx.gpu_cache,
                    [&](GpuDataRequest& request) { t.kind.write_prim_gpu_blocks(request); });

  // A copy that could not be drawn leaves nothing to draw from.
  const auto* cache = std::get_if<ImageDataSource::Cache>(&t.kind.source.value);
  if (cache && !cache->handle) mark_not_visible(item);
}

void prepare_yuv_image(const KindPrepareItem& item, KindPrepareContext& ctx) {
  auto& kind = std::get<PrimitiveKind::YuvImage>(item.instance.kind.value);
  YuvImagePrimTemplate& t = ctx.data_stores.yuv_image[kind.data_handle];
  t.common.may_need_repetition = false;
  t.kind.update(t.common, ctx.gpu_cache);
  write_segment_set(kind.segment_set_index, ctx.scratch, ctx.gpu_cache,
                    [&](GpuDataRequest& request) { request.push(t.kind.gpu_block()); });
}

void prepare_linear_gradient(const KindPrepareItem& item, KindPrepareContext& ctx) {
  const auto& kind = std::get<PrimitiveKind::LinearGradient>(item.instance.kind.value);
  LinearGradientTemplate& t = ctx.data_stores.linear_grad[kind.data_handle];
  t.update(ctx.gpu_cache);
  if (covers(t.stretch_size, t.common.prim_size)) t.common.may_need_repetition = false;

  LinearGradientInstance& instance = at(ctx.prim_store.linear_gradients, kind.gradient_index.value);
  // Both results are cleared first, because each is filled only on its own branch below and would
  // otherwise carry over from an earlier preparation.
  instance.cached_gradient.reset();
  instance.visible_tiles_range = {};
  if (t.supports_caching) {
    const GradientCacheRequest request = gradient_cache_request(t);
    instance.cached_gradient = ctx.render_task_cache.request_render_task(
        RenderTaskCacheKey{request.size, {request.key}}, ctx.texture_cache, ctx.gpu_cache,
        ctx.graph, std::nullopt, t.stops_opacity.is_opaque,
        [&](RenderTaskGraph& graph) { return add_gradient_task(graph, request.size, request.key); },
        &t.cache_hint);
    // The task has a fixed small size, so a refusal is a broken invariant.
    if (!instance.cached_gradient) fatal(kRequestFailed);
  }

  // With gaps, each visible tile becomes a separate rect with its own GPU data, so the shader-side
  // repeat is turned off. Without gaps the range stays empty, and that does not hide the
  // primitive.
  if (has_spacing(t.tile_spacing)) {
    t.common.may_need_repetition = false;
    instance.visible_tiles_range =
        decompose_tiles(item, ctx, t.common.prim_size, t.stretch_size, t.tile_spacing,
                        [&](GpuDataRequest& request) { t.write_tile_blocks(request); });
    if (instance.visible_tiles_range.start == instance.visible_tiles_range.end) {
      mark_not_visible(item);
    }
  }
}

void prepare_radial_gradient(const KindPrepareItem& item, KindPrepareContext& ctx) {
  auto& kind = std::get<PrimitiveKind::RadialGradient>(item.instance.kind.value);
  RadialGradientTemplate& t = ctx.data_stores.radial_grad[kind.data_handle];
  if (covers(t.stretch_size, t.common.prim_size)) t.common.may_need_repetition = false;
  t.update(ctx.gpu_cache);

  // Reset up front so that an instance without spacing ends with an empty range; the visibility
  // test applies only after tiles were actually sought.
  kind.tile_range = {};
  if (has_spacing(t.tile_spacing)) {
    t.common.may_need_repetition = false;
    kind.tile_range =
        decompose_tiles(item, ctx, t.common.prim_size, t.stretch_size, t.tile_spacing,
                        [&](GpuDataRequest& request) { t.write_tile_blocks(request); });
    if (kind.tile_range.start == kind.tile_range.end) mark_not_visible(item);
  }
}

}  // namespace vexil
