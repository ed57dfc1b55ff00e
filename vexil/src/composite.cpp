/*
 * Gathers what a compositor needs to draw cached picture tiles, with world rects converted to
 * whole device pixels. Occluders are registered first, and is_tile_occluded then tests a tile
 * against those registered so far, so all that matter must be in place before the query.
 * push_surface sorts the visible tiles of one tile cache into opaque, alpha and clear lists and
 * records one descriptor for the cache. destroy_native_tiles works on the tile map it is given and
 * only queues operations for the caller to carry out.
 */
#include "vexil/src/composite.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/fatal.h"
#include "base/numeric.h"
#include "base/small_vec.h"

namespace vexil {

namespace {

std::atomic<uint64_t> NEXT_NATIVE_SURFACE_ID{0};

int32_t round_to_i32(float v) { return f32_to_i32_or_fatal(round_half_away_from_zero(v)); }

geom::DeviceRect round_to_device(const geom::WorldRect& rect, float scale) {
  return world_rect_to_device_pixels(rect, scale).to_f32();
}

}  // namespace

NativeSurfaceId next_native_surface_id() {
  // fetch_add returns the value before the addition, so ids start at 0 and are unique across
  // threads. Relaxed order is enough because no other data is published through the counter.
  return {NEXT_NATIVE_SURFACE_ID.fetch_add(1, std::memory_order_relaxed)};
}

geom::DeviceIntRect world_rect_to_device_pixels(const geom::WorldRect& rect, float scale) {
  const int32_t x0 = round_to_i32(rect.origin.x * scale);
  const int32_t y0 = round_to_i32(rect.origin.y * scale);
  // The far edge is rounded, not the size. At scale 1, x = 0.4 with width 1.2 ends at 1.6 and
  // covers pixels 0 to 2, while rounding the width alone would give 1. A neighbour starting at 1.6
  // starts at pixel 2, so the two meet.
  const int32_t x1 = round_to_i32(rect.origin.x * scale + rect.size.width * scale);
  const int32_t y1 = round_to_i32(rect.origin.y * scale + rect.size.height * scale);
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}

CompositeState CompositeState::new_(CompositorKind compositor_kind, bool picture_caching_is_enabled,
                                    float global_device_pixel_scale) {
  if (compositor_kind.is_native() && !picture_caching_is_enabled) {
    fatal("Picture caching cannot be disabled in native compositor config");
  }
  CompositeState state;
  state.compositor_kind = compositor_kind;
  state.picture_caching_is_enabled = picture_caching_is_enabled;
  // Occluders and the tiles tested against them are both rounded with this stored scale, which
  // makes their edges comparable; push_surface uses the scale passed to it.
  state.global_device_pixel_scale = global_device_pixel_scale;
  return state;
}

void CompositeState::register_occluder(uint64_t z_id, const geom::WorldRect& rect) {
  occluders.push_back({z_id, world_rect_to_device_pixels(rect, global_device_pixel_scale)});
}

bool CompositeState::is_tile_occluded(uint64_t z_id, const geom::WorldRect& rect) const {
  const geom::DeviceIntRect tile = world_rect_to_device_pixels(rect, global_device_pixel_scale);
  const int32_t tx0 = tile.min_x();
  const int32_t ty0 = tile.min_y();
  const int32_t tx1 = tile.max_x();
  const int32_t ty1 = tile.max_y();

  struct Event {
    int32_t y;
    int32_t x0;
    int32_t x1;
    bool begin;
  };
  std::vector<Event> events;
  for (const Occluder& occluder : occluders) {
    // Only a strictly greater z_id hides the tile, so an occluder with the tile's own z_id does
    // not count.
    if (occluder.z_id <= z_id) continue;
    const geom::DeviceIntRect& o = occluder.device_rect;
    if (!(o.min_x() < tx1 && o.max_x() > tx0 && o.min_y() < ty1 && o.max_y() > ty0)) continue;
    // Clipping to the tile keeps the summed area from exceeding the tile's, which the final
    // comparison relies on.
    const int32_t cx0 = std::max(o.min_x(), tx0);
    const int32_t cx1 = std::min(o.max_x(), tx1);
    events.push_back({std::max(o.min_y(), ty0), cx0, cx1, true});
    events.push_back({std::min(o.max_y(), ty1), cx0, cx1, false});
  }
  // Order among events at the same y adds no area, but an occluder of zero height needs its begin
  // before its end, or its range would stay active. The stable sort keeps that push order.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.y < b.y; });

  // Sweep down the tile, adding the covered width of the active ranges per step.
  std::vector<std::pair<int32_t, int32_t>> active;
  int64_t area = 0;
  // The starting value has no effect, because no range is active before the first event.
  int32_t prev_y = 0;
  for (const Event& event : events) {
    const int32_t dy = event.y - prev_y;
    if (dy != 0 && !active.empty()) {
      std::sort(active.begin(), active.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      // Measures the union of the ranges, counting overlaps once. For 0 to 60 and 40 to 100 it
      // adds 60, then 100 - 60 = 40, giving 100; a range nested inside an earlier one adds 0. This
      // needs the sort by left edge above.
      int64_t width = 0;
      int32_t furthest = active.front().first;
      for (const auto& [x0, x1] : active) {
        width += std::max(0, x1 - std::max(x0, furthest));
        furthest = std::max(furthest, x1);
      }
      area += width * dy;
    }
    if (event.begin) {
      active.emplace_back(event.x0, event.x1);
    } else {
      // Occluders may share the same x range, so just one entry is removed; equal entries are
      // interchangeable.
      auto it = std::find(active.begin(), active.end(), std::make_pair(event.x0, event.x1));
      if (it != active.end()) active.erase(it);
    }
    prev_y = event.y;
  }
  // Whole pixels allow an exact test: a 100 by 100 tile is hidden only at 10000. A tile that
  // rounds to no pixels has area 0 and reports true even without occluders.
  return area == int64_t{tile.size.width} * tile.size.height;
}

void CompositeState::push_surface(const TileCacheInstance& tile_cache,
                                  const geom::DeviceRect& device_clip_rect, int32_t z_id,
                                  float global_device_pixel_scale,
                                  SurfaceTextureDescriptor::TextureCacheLookup texture_cache) {
  bool pushed = false;
  // The tiles keep the order of tiles_to_draw within each list. Each offset must exist in the map,
  // and each visible tile must have a surface; otherwise the call is fatal.
  for (const TileOffset& offset : tile_cache.tiles_to_draw) {
    auto it = tile_cache.tiles.find(offset);
    if (it == tile_cache.tiles.end()) fatal("no entry found for key");
    const Tile& tile = it->second;
    if (!tile.is_visible) continue;

    const geom::DeviceRect rect = round_to_device(tile.world_rect, global_device_pixel_scale);
    const geom::DeviceRect dirty_rect =
        round_to_device(tile.world_dirty_rect, global_device_pixel_scale);
    if (!tile.surface) fatal("no tile surface set!");

    std::vector<CompositeTile>* list = nullptr;
    CompositeTileSurface surface{CompositeTileSurface::Clear{}};
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, TileSurface::Texture>) {
            surface = {CompositeTileSurface::Texture{
                s.descriptor.resolve(texture_cache, tile_cache.current_tile_size)}};
            // One opaque flag is enough, either the tile's own or that of the whole cache.
            list = tile.is_opaque || tile_cache.is_opaque() ? &opaque_tiles : &alpha_tiles;
          } else if constexpr (std::is_same_v<S, TileSurface::Color>) {
            surface = {CompositeTileSurface::Color{s.color}};
            list = &opaque_tiles;
          } else {
            surface = {CompositeTileSurface::Clear{}};
            list = &clear_tiles;
          }
        },
        tile.surface->value);
    list->push_back(
        CompositeTile{std::move(surface), tile.id, rect, device_clip_rect, dirty_rect, z_id});
    pushed = true;
  }
  // A cache with no visible tile leaves no descriptor behind.
  if (pushed) {
    descriptors.push_back({tile_cache.slice, tile_cache.native_surface_id,
                           tile_cache.device_position, device_clip_rect});
  }
}

void CompositeState::destroy_native_tiles(
    TileMap& tiles, std::vector<NativeSurfaceOperation>& native_surface_updates) const {
  if (!compositor_kind.is_native()) return;
  // Queued row by row, whatever the map's own order.
  SmallVec<std::pair<TileOffset, SurfaceTextureDescriptor::Native*>, 16> allocated;
  for (auto& [offset, tile] : tiles) {
    if (!tile.surface) continue;
    TileSurface::Texture* texture = tile.surface->as_texture();
    if (!texture) continue;
    auto* native = std::get_if<SurfaceTextureDescriptor::Native>(&texture->descriptor.value);
    // A tile without an id has nothing to destroy and is passed over.
    if (!native || !native->id) continue;
    allocated.emplace_back(offset, native);
  }
  std::sort(allocated.begin(), allocated.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The collected pointers stay valid because the map is not restructured. The id is copied into
  // the operation before it is reset, and the reset keeps a second call from queuing the same tile
  // again.
  for (auto& [offset, native] : allocated) {
    native_surface_updates.push_back({NativeSurfaceOperation::DestroyTile{*native->id}});
    native->id.reset();
  }
}

}  // namespace vexil
