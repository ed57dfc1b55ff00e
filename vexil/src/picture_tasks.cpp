/*
 * Builds the render tasks of an opened picture and, once its content is prepared, writes the GPU
 * data its composite mode needs. `take_context` first sets up the mappers between picture, raster
 * and world space, because both the tile-cache path and the composite-mode path read them. Either
 * path hangs its tasks under the port task of the parent surface, so that surface must have its
 * tasks before a child is opened. The dirty region stack and the primitive list tie the calls
 * together: `take_context` pushes regions and moves the list out, `restore_context` pops and moves
 * it back, and `prepare_for_render` consumes the state stored there. Broken invariants end in
 * `fatal`, while a task that is too large drops the picture for the frame with a warning.
 */
#include "vexil/src/picture_tasks.h"

#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/space.h"

namespace vexil {

namespace {

using PictureToRaster = geom::SpaceTransform<geom::PicturePixel, geom::RasterPixel>;

constexpr api::ColorF kDebugRed{1.0f, 0.0f, 0.0f, 1.0f};
// Where a tile's debug label sits relative to its top-left corner, and the least tile height (in
// device pixels) that gets one.
constexpr float kDebugLabelOffsetX = 20.0f;
constexpr float kDebugLabelOffsetY = 30.0f;
constexpr float kDebugLabelMinTileHeight = 30.0f;

// An index past the end is fatal rather than undefined behaviour. The reference points into the
// vector, so it must not be held across anything that adds surfaces.
SurfaceInfo& surface_at(std::vector<SurfaceInfo>& surfaces, SurfaceIndex index) {
  if (index.value >= surfaces.size()) fatal_index_out_of_bounds(surfaces.size(), index.value);
  return surfaces[index.value];
}

// Fatal when the surface has no tasks yet: pictures have to be opened parent first, since a child
// asks here for the task to attach to.
const SurfaceRenderTasks& surface_tasks(const SurfaceInfo& surface, SurfaceIndex index) {
  if (!surface.render_tasks) fatal("bug: no task for surface " + debug_string(index));
  return *surface.render_tasks;
}

// Flattens whichever form the mapper holds into one transform type. A mapper with neither a
// scale-offset nor a full transform gives the default-constructed transform.
PictureToRaster mapper_matrix(const SpaceMapper<geom::PicturePixel, geom::RasterPixel>& mapper) {
  using Mapper = SpaceMapper<geom::PicturePixel, geom::RasterPixel>;
  if (const ScaleOffset* so = std::get_if<ScaleOffset>(&mapper.kind)) {
    return so->to_transform<geom::PicturePixel, geom::RasterPixel>();
  }
  if (const auto* m = std::get_if<Mapper::Transform>(&mapper.kind)) return *m;
  return PictureToRaster{};
}

RenderTaskLocation dynamic_location(geom::DeviceIntSize size) {
  return {RenderTaskLocation::Dynamic{size, std::nullopt}};
}

// `rect` grown by `amount` device pixels on each side and cut to `unclipped`, in whole pixels;
// none when it does not fit i32.
std::optional<geom::DeviceIntRect> inflated_device_rect(const geom::DeviceIntRect& rect,
                                                        float amount,
                                                        const geom::DeviceRect& unclipped) {
  // The cut keeps the growth from reaching past the picture itself. Growing x 100..150 by 10 gives
  // 90..160; with an unclipped rect of 95..200 the result is 95..160. Both rects come from the
  // same picture, so no overlap at all is treated as a broken invariant and not as a picture to
  // skip.
  const std::optional<geom::DeviceRect> cut =
      rect.to_f32().inflate(amount, amount).intersection(unclipped);
  if (!cut) fatal("bug: a blurred picture's device rect misses its unclipped rect");
  return cut->try_cast<int32_t>();
}

// A picture task that fills a dynamic location of `task_size`.
std::optional<RenderTask> picture_task(const geom::DeviceIntSize& task_size,
                                       const geom::DeviceSize& content_size, PictureIndex pic_index,
                                       geom::DeviceIntPoint content_origin, UvLayout uv,
                                       SpatialNodeIndex surface_node, float s) {
  // Unlike a tile's task, this one carries the mask of all dirty rects and no scissor, so it is
  // not tied to a single dirty rect.
  return RenderTask::new_picture(dynamic_location(task_size), content_size, pic_index,
                                 content_origin, std::move(uv), surface_node, s, kDirtyRectMaskAll,
                                 std::nullopt);
}

void log_skipped(PictureIndex pic_index, const char* what) {
  VX_WARN("vexil::picture", "picture {} is not drawn this frame: {}", pic_index.value, what);
}

// The render tasks of a picture drawn into its own surface (every mode but a tile cache), as
// (root, port); none when the picture cannot be drawn this frame.
std::optional<SurfaceRenderTasks> composite_mode_tasks(
    PicturePrimitive& picture, PictureIndex pic_index, const RasterConfig& config,
    const SurfaceInfo& surface, const PictureState& state, const geom::WorldRect& clipped_world,
    RenderTaskId parent_port, const PictureFrameContext& frame_context,
    PictureFrameState& frame_state) {
  RenderTaskGraph& graph = frame_state.render_tasks;
  const float s = surface.device_pixel_scale;
  const geom::PictureRect pic_rect = picture.exact_local_rect.cast_unit<geom::PicturePixel>();
  // None here returns without a warning, unlike the size failures further down, which are logged.
  const auto rects =
      get_raster_rects(pic_rect, state.picture_to_raster, state.raster_to_world, clipped_world, s);
  if (!rects) return std::nullopt;
  const auto& [clipped, unclipped] = *rects;
  const PictureToRaster transform = mapper_matrix(state.picture_to_raster);
  const SpatialNodeIndex surface_node = picture.spatial_node_index;

  // The layout relates the whole local picture rect to the rect a task covers, so callers must
  // pass the rect of the task they build: the clipped one for plain tasks, the adjusted one for
  // blurs.
  auto uv_for = [&](const geom::DeviceIntRect& rect, bool snap) {
    return calculate_uv_rect_kind(pic_rect, transform, rect, s, snap);
  };
  // The plain picture task over the clipped rect.
  auto plain_task = [&](bool snap) {
    // The task is only as large as the clipped rect, while the content size it is given is that of
    // the unclipped picture.
    return picture_task(clipped.size, unclipped.size, pic_index, clipped.origin,
                        uv_for(clipped, snap), surface_node, s);
  };
  // Root and port are the same task here: the parent depends on it directly, and the picture's own
  // children attach to it.
  auto add_plain = [&](bool snap) -> std::optional<SurfaceRenderTasks> {
    std::optional<RenderTask> task = plain_task(snap);
    if (!task) {
      log_skipped(pic_index, "its task is too large");
      return std::nullopt;
    }
    const RenderTaskId id = graph.add(std::move(*task));
    return SurfaceRenderTasks{id, id};
  };

  using Mode = PictureCompositeMode;
  if (std::holds_alternative<Mode::MixBlend>(config.composite_mode.value)) {
    // With advanced blend support the GPU blends against the target itself, so the readback task
    // below is not needed.
    if (frame_context.config.gpu_supports_advanced_blend) {
      return add_plain(picture.three_d_context.is_out());
    }
    std::optional<RenderTask> task = plain_task(true);
    // The readback covers the same device rect as the picture task, so the two line up pixel for
    // pixel when blended.
    std::optional<RenderTask> readback = RenderTask::new_readback(clipped);
    // Both tasks are made before either enters the graph, so a failure of one does not leave the
    // other behind.
    if (!task || !readback) {
      log_skipped(pic_index, "its task is too large");
      return std::nullopt;
    }
    const RenderTaskId readback_id = graph.add(std::move(*readback));
    // The caller adds only the returned root as a dependency of the parent, so the readback has to
    // be attached here or nothing would depend on it.
    graph.add_dependency(parent_port, readback_id);
    picture.second_task_id = readback_id;
    const RenderTaskId id = graph.add(std::move(*task));
    return SurfaceRenderTasks{id, id};
  }
  if (std::holds_alternative<Mode::Blit>(config.composite_mode.value)) {
    // Snapping is asked for only outside a 3D context; a picture inside one keeps unsnapped UVs.
    return add_plain(picture.three_d_context.is_out());
  }
  if (const auto* svg = std::get_if<Mode::SvgFilter>(&config.composite_mode.value)) {
    // Computed once and used for both the source task and the filter chain, so the two share one
    // layout.
    const UvLayout uv = uv_for(clipped, true);
    std::optional<RenderTask> task =
        picture_task(clipped.size, unclipped.size, pic_index, clipped.origin, uv, surface_node, s);
    if (!task) {
      log_skipped(pic_index, "its task is too large");
      return std::nullopt;
    }
    const RenderTaskId id = graph.add(std::move(*task));
    const std::optional<RenderTaskId> filter = RenderTask::new_svg_filter(
        svg->primitives, svg->filter_datas, graph, clipped.size, uv, id, s);
    if (!filter) {
      log_skipped(pic_index, "its filter tasks are too large");
      return std::nullopt;
    }
    // The parent depends on the filter's output, while child pictures attach to the source task
    // the filter reads. Swapping the two would leave children outside the filter's input.
    return SurfaceRenderTasks{*filter, id};
  }
  const auto* filter_mode = std::get_if<Mode::Filter>(&config.composite_mode.value);
  if (!filter_mode) return add_plain(true);  // component transfer
  const Filter& filter = filter_mode->filter;

  if (const auto* blur = std::get_if<Filter::Blur>(&filter.value)) {
    // The radius is scaled to device pixels and then by the transform's scale on each axis. A
    // radius of 4 with a scale of 2 and transform factors (1, 0.5) gives deviations of 8 and 4.
    const float std_deviation = blur->radius * s;
    const geom::Vector2D<float> scale =
        transform_scale_factors(transform.cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
    const geom::DeviceSize blur_std_deviation{std_deviation * scale.x, std_deviation * scale.y};
    std::optional<geom::DeviceIntRect> device_rect = clipped;
    // The growth makes room for pixels that the blur spreads outward or pulls in from outside the
    // clip. It is rounded up to whole pixels: a factor of 7.3 at scale 2 is 14.6, so 15. Without
    // permission to inflate, the clipped rect is used as it is.
    if (picture.options.allow_inflation) {
      device_rect =
          inflated_device_rect(clipped, std::ceil(surface.inflation_factor * s), unclipped);
    }
    if (!device_rect) {
      log_skipped(pic_index, "its blurred rect does not fit device coordinates");
      return std::nullopt;
    }
    // Only the size is adjusted for the blur; the origin stays that of the grown rect, so the
    // content does not shift.
    const geom::DeviceIntSize adjusted =
        downscaled_blur_source_size(device_rect->size, blur_std_deviation);
    const geom::DeviceIntRect task_rect{device_rect->origin, adjusted};
    std::optional<RenderTask> task =
        picture_task(adjusted, unclipped.size, pic_index, device_rect->origin,
                     uv_for(task_rect, true), surface_node, s);
    if (!task) {
      log_skipped(pic_index, "its task is too large");
      return std::nullopt;
    }
    const RenderTaskId id = graph.add(std::move(*task));
    // The blur also receives the size from before the adjustment, because the source task no
    // longer carries it.
    const std::optional<RenderTaskId> blurred =
        RenderTask::new_blur(blur_std_deviation, id, graph, RenderTargetKind::Color,
                             TargetClearMode::Transparent, nullptr, device_rect->size);
    if (!blurred) {
      log_skipped(pic_index, "its blur tasks are too large");
      return std::nullopt;
    }
    // As with SVG filters, the parent reads the blurred result and children draw into the
    // unblurred source.
    return SurfaceRenderTasks{*blurred, id};
  }

  if (const auto* drop = std::get_if<Filter::DropShadows>(&filter.value)) {
    const DropShadowBlurs blurs = drop_shadow_blurs(drop->shadows, s);
    // The rect grows by the reach computed over all the shadows, since one content task serves
    // every one of them.
    const std::optional<geom::DeviceIntRect> device_rect =
        inflated_device_rect(clipped, blurs.reach, unclipped);
    if (!device_rect) {
      log_skipped(pic_index, "its shadowed rect does not fit device coordinates");
      return std::nullopt;
    }
    // The largest deviation decides the size on both axes, as the same source feeds all the blurs.
    const geom::DeviceIntSize adjusted = downscaled_blur_source_size(
        device_rect->size, {blurs.max_std_deviation, blurs.max_std_deviation});
    const geom::DeviceIntRect task_rect{device_rect->origin, adjusted};
    std::optional<RenderTask> task =
        picture_task(adjusted, unclipped.size, pic_index, device_rect->origin,
                     uv_for(task_rect, true), surface_node, s);
    if (!task) {
      log_skipped(pic_index, "its task is too large");
      return std::nullopt;
    }
    // Batching draws the content itself from this task after the shadows.
    task->mark_for_saving();
    const RenderTaskId id = graph.add(std::move(*task));
    // Kept apart from the surface's root, which becomes a blur task below, so the unblurred
    // content can still be found.
    picture.second_task_id = id;
    // One handle per shadow; `prepare_for_render` passes them on when it writes the filter's GPU
    // data.
    picture.extra_block_handles.resize(drop->shadows.size());
    BlurTaskCache blur_cache;
    RenderTaskId root = id;
    // Each blur starts from the content task and not from the blur before it, and all of them
    // share one cache. With no deviations the loop does not run and the content task itself is the
    // root.
    for (const float sigma : blurs.std_deviations) {
      const std::optional<RenderTaskId> blurred =
          RenderTask::new_blur({sigma, sigma}, id, graph, RenderTargetKind::Color,
                               TargetClearMode::Transparent, &blur_cache, adjusted);
      if (!blurred) {
        log_skipped(pic_index, "its shadow blur tasks are too large");
        return std::nullopt;
      }
      root = *blurred;
    }
    return SurfaceRenderTasks{root, id};
  }
  // Filters other than blur and drop shadows need no extra tasks, only the plain picture task.
  return add_plain(true);
}

// A copy, so later changes to the slice's region do not reach the one on the stack.
DirtyRegion region_of(const TileCacheDirtyRegion& cache_region) {
  DirtyRegion region;
  region.dirty_rects.reserve(cache_region.dirty_rects.size());
  for (const TileCacheDirtyRegion::Entry& entry : cache_region.dirty_rects) {
    region.dirty_rects.push_back(DirtyRect{entry.world_rect, entry.visibility_mask});
  }
  region.combined = cache_region.combined;
  return region;
}

// Names the world dirty rect of a redrawn texture tile by the next bit of the slice's region;
// past the limit, it joins the last rect and shares its bit.
DirtyRectMask add_tile_dirty_rect(TileCacheDirtyRegion& region, const geom::WorldRect& rect) {
  DirtyRectMask mask;
  if (region.dirty_rects.size() < DIRTY_RECT_LIMIT) {
    // The bit is the rect's position in the list: with two rects already there, the third gets 1
    // << 2 = 4. The mask must be taken before the push, which changes the size.
    mask = static_cast<DirtyRectMask>(1u << region.dirty_rects.size());
    region.dirty_rects.push_back({rect, mask});
  } else {
    mask = static_cast<DirtyRectMask>(1u << (DIRTY_RECT_LIMIT - 1));
    TileCacheDirtyRegion::Entry& last = region.dirty_rects[DIRTY_RECT_LIMIT - 1];
    // The merged rect may also cover clean area between the two, which only costs extra drawing;
    // leaving the new rect out would lose its changes.
    last.world_rect = last.world_rect.union_rect(rect);
  }
  region.combined = region.combined.union_rect(rect);
  return mask;
}

// Rounds to the nearest pixel with halves away from zero: 12.5 becomes 13 and -12.5 becomes -13.
int32_t scissor_coord(float v) {
  const std::optional<int32_t> i = geom::try_convert<int32_t>(std::round(v));
  if (!i) fatal("bug: a tile's scissor rect does not fit device coordinates");
  return *i;
}

void push_tile_debug_label(const Tile& tile, uint64_t slice, float global_scale,
                           PrimitiveScratchBuffer& scratch) {
  if (tile.world_rect.size.height * global_scale < kDebugLabelMinTileHeight) return;
  std::string msg = debug_string(tile.id) + ": s=" + std::to_string(slice) +
                    " is_opaque=" + (tile.is_opaque ? "true" : "false") +
                    " surface=" + tile.surface->kind_name();
  // World origin scaled to device pixels, then a fixed offset: a tile at (100, 50) with a scale of
  // 2 puts its label at (220, 130).
  const geom::DevicePoint position{tile.world_rect.origin.x * global_scale + kDebugLabelOffsetX,
                                   tile.world_rect.origin.y * global_scale + kDebugLabelOffsetY};
  scratch.debug_shapes.push_back(DebugShape{DebugShape::Text{std::move(msg), kDebugRed, position}});
}

// One picture task per dirty texture tile of the slice, each a child of the parent's port task;
// the first becomes both tasks of the picture's surface.
void tile_cache_tasks(PicturePrimitive& picture, PictureIndex pic_index, SurfaceInfo& surface,
                      const PictureState& state, RenderTaskId parent_port,
                      const PictureFrameContext& frame_context, PictureFrameState& frame_state,
                      PrimitiveScratchBuffer& scratch) {
  if (!picture.tile_cache) fatal("bug: a tile-cache picture without a tile cache");
  TileCacheInstance& cache = *picture.tile_cache;
  RenderTaskGraph& graph = frame_state.render_tasks;
  PictureCacheBackend& backend = frame_state.backend;
  const float s = surface.device_pixel_scale;
  const float global_scale = frame_context.global_device_pixel_scale;

  // A cache rect that misses its clip becomes the zero rect, so the loop below still has a rect to
  // test tiles against.
  const geom::PictureRect local_clip =
      cache.local_rect.intersection(cache.local_clip_rect).value_or(geom::PictureRect::zero());
  const std::optional<geom::WorldRect> clip_rect = state.picture_to_world.map(local_clip);
  if (!clip_rect) fatal("bug: unable to map clip rect");

  auto lookup = [&backend](const TextureCacheHandle& handle) { return backend.resolve(handle); };
  bool first = true;
  for (const TileOffset& offset : cache.tiles_to_draw) {
    // Each offset in the draw list must have a tile in the map; a missing one means the two have
    // gone out of step.
    const auto found = cache.tiles.find(offset);
    if (found == cache.tiles.end()) fatal("bug: no tile found!");
    Tile& tile = found->second;

    const std::optional<geom::WorldRect> draw_rect = clip_rect->intersection(tile.world_rect);
    // A tile skipped here keeps its dirty rect and validity, so a pending redraw is still due when
    // it comes into view.
    if (!draw_rect) {
      tile.is_visible = false;
      continue;
    }
    // Tests only the part of the tile inside the clip, so a tile whose visible part is covered
    // counts as occluded even if the rest is not.
    if (frame_state.composite_state.is_tile_occluded(cache.slice, *draw_rect)) {
      if (!tile.surface) fatal("no tile surface set!");
      if (TileSurface::Texture* texture = tile.surface->as_texture()) {
        if (auto* native =
                std::get_if<SurfaceTextureDescriptor::Native>(&texture->descriptor.value);
            native && native->id) {
          backend.native_surface_updates().push_back(
              {NativeSurfaceOperation::DestroyTile{*native->id}});
          // Clearing the id matters as much as queuing the destroy: when the tile shows again, the
          // missing id invalidates it and a new native tile is made.
          native->id.reset();
        }
      }
      tile.is_visible = false;
      continue;
    }
    if (frame_context.debug_flags & api::debug_flags::PICTURE_CACHING_DBG) {
      tile.root.draw_debug_rects(state.picture_to_world, tile.is_opaque, scratch.debug_shapes,
                                 global_scale);
      if (!tile.surface) fatal("no tile surface set!");
      push_tile_debug_label(tile, cache.slice, global_scale, scratch);
    }
    if (!tile.surface) fatal("no tile surface set!");
    // The backing is checked before the validity test below, because a tile whose pixels are gone
    // must be redrawn even if its content did not change.
    if (TileSurface::Texture* texture = tile.surface->as_texture()) {
      if (auto* t =
              std::get_if<SurfaceTextureDescriptor::TextureCache>(&texture->descriptor.value)) {
        if (backend.is_allocated(t->handle)) {
          backend.request(t->handle, frame_state.gpu_cache);
        } else {
          tile.invalidate(InvalidationReason::of(InvalidationReason::Kind::NoTexture));
        }
      } else if (!texture->descriptor.native_tile()) {
        // A native tile has no id before its first draw or after the occlusion step above
        // destroyed it.
        tile.invalidate(InvalidationReason::of(InvalidationReason::Kind::NoSurface));
      }
    }

    const std::optional<geom::WorldRect> world_dirty = state.picture_to_world.map(tile.dirty_rect);
    if (!world_dirty) fatal("bug");
    // Set ahead of the validity test, so tiles that need no redraw have it refreshed too.
    tile.world_dirty_rect = *world_dirty;
    if (tile.is_valid) continue;

    // A tile without a texture needs no task and goes straight to being marked valid below.
    if (TileSurface::Texture* texture = tile.surface->as_texture()) {
      if (auto* t =
              std::get_if<SurfaceTextureDescriptor::TextureCache>(&texture->descriptor.value)) {
        if (!backend.is_allocated(t->handle)) {
          backend.update_picture_cache(cache.current_tile_size, t->handle, frame_state.gpu_cache);
        }
      } else if (auto* native =
                     std::get_if<SurfaceTextureDescriptor::Native>(&texture->descriptor.value);
                 !native->id) {
        // The native surface is made on first need and shared by the slice's tiles. Its creation
        // is queued before the tile's, as the tile's id refers to it.
        if (!cache.native_surface_id) {
          const NativeSurfaceId id = next_native_surface_id();
          backend.native_surface_updates().push_back({NativeSurfaceOperation::CreateSurface{
              id, cache.current_tile_size, cache.native_surface_is_opaque}});
          cache.native_surface_id = id;
        }
        const NativeTileId tile_id{*cache.native_surface_id, offset.x, offset.y};
        backend.native_surface_updates().push_back({NativeSurfaceOperation::CreateTile{tile_id}});
        native->id = tile_id;
      }

      // The same bit goes to the tile's task below and into the region that `take_context` pushes,
      // which links prepared content to the tiles that draw it.
      texture->visibility_mask = add_tile_dirty_rect(cache.dirty_region, *world_dirty);

      const geom::DeviceIntPoint content_origin{scissor_coord(tile.world_rect.origin.x * s),
                                                scissor_coord(tile.world_rect.origin.y * s)};
      // The scissor is relative to the tile, not the world. With the tile at x 256, a dirty span
      // of 300..340 and a scale of 2, the relative span is 44..84 and the scissor 88..168, 80
      // wide.
      const geom::WorldRect relative =
          world_dirty->translate({-tile.world_rect.origin.x, -tile.world_rect.origin.y});
      const int32_t x0 = scissor_coord(relative.min().x * s);
      const int32_t y0 = scissor_coord(relative.min().y * s);
      const int32_t x1 = scissor_coord(relative.max().x * s);
      const int32_t y1 = scissor_coord(relative.max().y * s);
      // The size comes from the rounded corners, so both edges land where they were rounded:
      // 10.4..20.6 gives 10..21, width 11, whereas rounding the length 10.2 would give 10.
      const geom::DeviceIntRect scissor{{x0, y0}, {x1 - x0, y1 - y0}};
      // Must come after the allocation above: until then the descriptor may have no texture entry
      // or native tile to resolve to.
      const ResolvedSurfaceTexture resolved =
          texture->descriptor.resolve(lookup, cache.current_tile_size);
      std::optional<RenderTask> task = RenderTask::new_picture(
          {RenderTaskLocation::PictureCache{cache.current_tile_size, resolved}},
          cache.current_tile_size.to_f32(), pic_index, content_origin, UvLayout{UvLayout::Rect{}},
          picture.spatial_node_index, s, texture->visibility_mask, scissor);
      if (!task) fatal("bug: a picture-cache tile task could not be made");
      const RenderTaskId id = graph.add(std::move(*task));
      // Each tile's task is attached here, so `take_context` adds no dependency of its own for a
      // tile cache.
      graph.add_dependency(parent_port, id);
      if (first) {
        surface.render_tasks = SurfaceRenderTasks{id, id};
        first = false;
      }
    }
    // Reached by redrawn and textureless tiles alike. The dirty area is cleared only now that any
    // task for it is in the graph; clearing it earlier would lose the redraw.
    tile.dirty_rect = geom::PictureRect::zero();
    tile.is_valid = true;
  }

  if (frame_context.debug_flags & api::debug_flags::INVALIDATION_DBG) {
    PrintTree pt("Picture Cache");
    print_picture_cache(cache, pt);
  }
}

// A float as a plain number: whole values without a fraction.
std::string number_text(float v) {
  std::string text = float_debug_text(v, true);
  // "3.0" becomes "3" and "2.5" stays as it is; the length check keeps a text of just ".0" from
  // becoming empty.
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace

// Each early return of none comes before the first push on the dirty region stack, so
// `restore_context` must be called only for a picture that was really opened.
std::optional<OpenedPicture> take_context(
    PicturePrimitive& picture, PictureIndex pic_index, const geom::WorldRect& clipped_world_rect,
    SpatialNodeIndex parent_surface_node, SpatialNodeIndex parent_raster_node,
    SurfaceIndex parent_surface_index, SubpixelMode parent_subpixel_mode,
    const PictureFrameContext& frame_context, PictureFrameState& frame_state,
    PrimitiveScratchBuffer& scratch) {
  if (!picture.is_visible()) return std::nullopt;

  const ClipScrollTree& tree = frame_context.spatial_tree;
  const RenderTaskId parent_port =
      surface_tasks(surface_at(frame_state.surfaces, parent_surface_index), parent_surface_index)
          .port;
  {
    RenderTask& port = frame_state.render_tasks[parent_port];
    // Only a capacity hint, taken from the child count `restore_context` recorded; a wrong value
    // affects allocation and not the result.
    port.children.reserve(port.children.size() + picture.num_render_tasks);
  }

  // A picture without its own surface draws into its parent's, so the parent's nodes and surface
  // are the defaults.
  SpatialNodeIndex raster_node = parent_raster_node;
  SpatialNodeIndex surface_node = parent_surface_node;
  SurfaceIndex surface_index = parent_surface_index;
  float inflation_factor = 0;
  if (picture.raster_config) {
    const SurfaceInfo& surface =
        surface_at(frame_state.surfaces, picture.raster_config->surface_index);
    raster_node = surface.raster_node;
    surface_node = picture.spatial_node_index;
    surface_index = picture.raster_config->surface_index;
    inflation_factor = surface.inflation_factor;
  }

  const geom::WorldRect screen = frame_context.global_screen_world_rect;
  PictureState state;
  // The order of the mappers matters: each mapping to world yields the screen bounds of its source
  // space, which the mappers into that space then need.
  state.picture_to_world = SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, surface_node, screen, tree);
  // When the screen cannot be mapped back, the largest rect stands in, so the bounds exclude
  // nothing instead of everything.
  const geom::PictureRect pic_bounds =
      state.picture_to_world.unmap(screen).value_or(kMaxRect<geom::PicturePixel>);
  state.local_to_picture =
      SpaceMapper<geom::LayoutPixel, geom::PicturePixel>::new_(surface_node, pic_bounds);
  state.raster_to_world = SpaceMapper<geom::RasterPixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, raster_node, screen, tree);
  const geom::RasterRect raster_bounds =
      state.raster_to_world.unmap(screen).value_or(kMaxRect<geom::RasterPixel>);
  state.picture_to_raster = SpaceMapper<geom::PicturePixel, geom::RasterPixel>::new_with_target(
      raster_node, surface_node, raster_bounds, tree);

  // Only the group's root gets a splitter, and `prepare_for_render` takes its presence as a sign
  // that root data exists.
  if (const auto* in = picture.three_d_context.as_in(); in && in->root_data) {
    state.splitter.emplace();
  }

  bool is_tile_cache = false;
  if (picture.raster_config) {
    const RasterConfig& config = *picture.raster_config;
    SurfaceInfo& surface = surface_at(frame_state.surfaces, config.surface_index);
    if (std::holds_alternative<PictureCompositeMode::TileCache>(config.composite_mode.value)) {
      is_tile_cache = true;
      tile_cache_tasks(picture, pic_index, surface, state, parent_port, frame_context, frame_state,
                       scratch);
    } else {
      const std::optional<SurfaceRenderTasks> tasks =
          composite_mode_tasks(picture, pic_index, config, surface, state, clipped_world_rect,
                               parent_port, frame_context, frame_state);
      if (!tasks) return std::nullopt;
      // Stored before the content is prepared, because child pictures look up their parent's port
      // through this surface.
      surface_at(frame_state.surfaces, config.surface_index).render_tasks = *tasks;
      // The parent depends on the end of the chain, such as the blur's output; the source task is
      // reached through it.
      frame_state.render_tasks.add_dependency(parent_port, tasks->root);
    }
  }

  std::vector<DirtyRegion>& stack = frame_state.dirty_region_stack;
  uint64_t dirty_region_depth = 0;
  if (is_tile_cache) {
    // Must follow `tile_cache_tasks`, which adds this frame's dirty rects to the slice's region.
    stack.push_back(region_of(picture.tile_cache->dirty_region));
    ++dirty_region_depth;
  }
  // Content just outside a dirty rect can still reach into it through a blur, so culling uses a
  // widened copy of the top region. For a tile cache, that top is the region pushed just above.
  if (inflation_factor > 0) {
    if (stack.empty()) fatal("bug: no dirty region to inflate");
    DirtyRegion inflated = stack.back().inflate(inflation_factor);
    stack.push_back(std::move(inflated));
    ++dirty_region_depth;
  }

  // A picture without a surface follows its parent, a tile cache follows its own flag, and other
  // surfaces deny subpixel text. A parent's denial overrides all of these.
  SubpixelMode mode = SubpixelMode::Allow;
  if (is_tile_cache) {
    mode = picture.tile_cache->deny_subpixel_text ? SubpixelMode::Deny : SubpixelMode::Allow;
  } else if (picture.raster_config) {
    mode = SubpixelMode::Deny;
  }
  if (parent_subpixel_mode == SubpixelMode::Deny) mode = SubpixelMode::Deny;

  PictureContext context{pic_index,
                         surface_index,
                         dirty_region_depth,
                         surface_node,
                         raster_node,
                         picture.uses_local_clip_rect,
                         !picture.raster_config,
                         mode};
  // The picture's list is empty while it is open; the caller owns the primitives and must hand
  // them back to `restore_context`.
  return OpenedPicture{context, std::move(state), std::exchange(picture.prim_list, {})};
}

void restore_context(PicturePrimitive& picture, SurfaceIndex parent_surface_index,
                     PrimitiveList prim_list, const PictureContext& context, PictureState state,
                     PictureFrameState& frame_state) {
  std::vector<DirtyRegion>& stack = frame_state.dirty_region_stack;
  // Pops as many regions as `take_context` pushed, from none to two. Since the stack is shared,
  // nested pictures must be closed before the one around them.
  for (uint64_t i = 0; i < context.dirty_region_depth; ++i) {
    if (stack.empty()) fatal("bug: the dirty region stack is empty");
    stack.pop_back();
  }
  const RenderTaskId parent_port =
      surface_tasks(surface_at(frame_state.surfaces, parent_surface_index), parent_surface_index)
          .port;
  picture.num_render_tasks = frame_state.render_tasks[parent_port].children.size();
  picture.prim_list = std::move(prim_list);
  picture.state = std::move(state);
}

bool prepare_for_render(PicturePrimitive& picture, const ClipScrollTree& spatial_tree,
                        GpuCache& gpu_cache, DataStores& data_stores) {
  if (!picture.state) fatal("bug: no state present!");
  // The state is moved out and cleared, so each `restore_context` allows one call; a second call
  // without it is fatal.
  const PictureState state = std::move(*picture.state);
  picture.state.reset();

  if (state.splitter) {
    auto* in = picture.three_d_context.as_in();
    if (!in || !in->root_data) fatal("Expected to find 3D context root");
    std::vector<SortedPlaneChild>& ordered = *in->root_data;
    // Planes of an earlier frame must go first, because the callback below only appends.
    ordered.clear();
    order_split_planes(
        *state.splitter, picture.prim_list, spatial_tree, gpu_cache,
        [&ordered](PlaneSplitAnchor anchor, SpatialNodeIndex node, GpuCacheAddress address) {
          ordered.push_back(SortedPlaneChild{anchor, node, address});
        });
  }

  // Without a surface there is no composite mode, hence no GPU data to write.
  if (!picture.raster_config) return true;
  const PictureCompositeMode& mode = picture.raster_config->composite_mode;
  if (const auto* filter = std::get_if<PictureCompositeMode::Filter>(&mode.value)) {
    update_filter_gpu_data(filter->filter, picture.exact_local_rect, picture.extra_block_handles,
                           gpu_cache);
  } else if (const auto* transfer =
                 std::get_if<PictureCompositeMode::ComponentTransferFilter>(&mode.value)) {
    // Blends, blits, SVG filters and tile caches match neither branch and write nothing here.
    data_stores.filter_data[transfer->handle].update(gpu_cache);
  }
  return true;
}

void print_picture_cache(const TileCacheInstance& cache, PrintTreePrinter& pt) {
  pt.new_level("Slice " + std::to_string(cache.slice));
  pt.add_item("fract_offset: " + debug_string(cache.fract_offset));
  pt.add_item("background_color: " + debug_string(cache.background_color));
  const geom::Rect<int32_t, geom::UnknownUnit>& range = cache.tile_rect;
  // Walks the tile rect row by row with its far edges excluded: an origin of (-1, 0) and a size of
  // 3 by 2 visits x -1 to 1 and y 0 to 1, six tiles. Each offset must have a tile, or printing is
  // fatal.
  for (int32_t y = range.origin.y; y < range.origin.y + range.size.height; ++y) {
    for (int32_t x = range.origin.x; x < range.origin.x + range.size.width; ++x) {
      const auto found = cache.tiles.find(TileOffset{x, y});
      if (found == cache.tiles.end()) fatal("no entry found for key");
      const Tile& tile = found->second;
      pt.new_level("Tile " + debug_string(tile.id));
      pt.add_item("rect: " + debug_string(tile.local_rect));
      pt.add_item("fract_offset: " + debug_string(tile.fract_offset));
      pt.add_item("background_color: " + debug_string(tile.background_color));
      pt.add_item("invalidation_reason: " + debug_string(tile.invalidation_reason));
      const TileDescriptor& d = tile.current_descriptor;
      // Two levels open in a row: "prims" closes after its loop, while "current_descriptor" stays
      // open around the dependency lists that follow. Each `new_level` needs its own `end_level`,
      // or later tiles print too deep.
      pt.new_level("current_descriptor");
      pt.new_level("prims");
      for (const PrimitiveDescriptor& prim : d.prims) {
        pt.new_level("prim uid=" + std::to_string(prim.prim_uid.value));
        pt.add_item("origin: " + number_text(prim.origin.x) + "," + number_text(prim.origin.y));
        const geom::PictureRect& clip = prim.prim_clip_rect;
        pt.add_item("clip: origin=" + number_text(clip.origin.x) + "," +
                    number_text(clip.origin.y) + " size=" + number_text(clip.size.width) + "x" +
                    number_text(clip.size.height));
        pt.add_item("deps: t=" + std::to_string(prim.transform_dep_count) +
                    " i=" + std::to_string(prim.image_dep_count) +
                    " o=" + std::to_string(prim.opacity_binding_dep_count) +
                    " c=" + std::to_string(prim.clip_dep_count));
        pt.end_level();
      }
      pt.end_level();
      // An empty dependency list is left out of the output, heading included, whereas the "prims"
      // level is printed even with no primitives.
      if (!d.clips.empty()) {
        pt.new_level("clips");
        for (const InternUid& uid : d.clips) {
          pt.new_level("clip uid=" + std::to_string(uid.value));
          pt.end_level();
        }
        pt.end_level();
      }
      if (!d.images.empty()) {
        pt.new_level("images");
        for (const ImageDependency& image : d.images) {
          pt.new_level("key=" + debug_string(image.key));
          pt.add_item("generation=" + debug_string(image.generation));
          pt.end_level();
        }
        pt.end_level();
      }
      if (!d.opacity_bindings.empty()) {
        pt.new_level("opacity_bindings");
        for (const OpacityDependency& binding : d.opacity_bindings) {
          pt.new_level("binding=" + debug_string(binding.value));
          pt.end_level();
        }
        pt.end_level();
      }
      if (!d.transforms.empty()) {
        pt.new_level("transforms");
        for (const SpatialNodeIndex& node : d.transforms) {
          pt.new_level("spatial_node=" + debug_string(node));
          pt.end_level();
        }
        pt.end_level();
      }
      pt.end_level();  // current_descriptor
      pt.end_level();  // Tile
    }
  }
  pt.end_level();  // Slice
}

}  // namespace vexil
