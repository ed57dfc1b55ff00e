/*
 * Divides one slice of a page into a grid of tiles that outlive the frame, and works out which
 * parts of each tile must be redrawn. In a frame, `pre_update` lays out the grid,
 * `update_prim_dependencies` then records each primitive in the visible tiles it covers, and
 * `post_update` compares those records with the earlier ones and lists the tiles to draw. The
 * three must run in that order, because they hand on their results through members such as
 * `tiles`, `tile_bounds`, `backdrop` and `used_spatial_nodes`. Maps with an `old_` twin are
 * swapped rather than copied, so one side holds the earlier state. `retain_tiles` moves the tiles
 * out so that a later `pre_update` for the same slice can take them up again.
 */
#include "vexil/src/tile_cache.h"

#include <algorithm>
#include <cmath>

#include "base/fatal.h"
#include "base/numeric.h"
#include "vexil/src/composite.h"
#include "vexil/src/frame_builder_config.h"
#include "vexil/src/scene.h"

namespace vexil {

namespace {

// Tile ids come from this process-wide counter, so tiles of different slices never share an id.
// Relaxed order is enough, since `fetch_add` is atomic and nothing else is published through it.
std::atomic<uint64_t> NEXT_TILE_ID{0};

// Stands for "no clip": origin plus size spans -1e9 to 1e9 on both axes. Picture rects are stored
// as floats, so a far larger bound would gain nothing but lose precision in sums.
constexpr geom::PictureRect kMaxPictureRect{{-1e9f, -1e9f}, {2e9f, 2e9f}};
// A tile keeps its content while the slice's fractional offset moves by at most this much.
constexpr float kFractOffsetEpsilon = 0.01f;
// An opacity binding counts as changed from this difference on.
constexpr float kOpacityEpsilon = 1e-6f;
// A transform element counts as changed from this difference on.
constexpr float kTransformEpsilon = 0.001f;
// Frames between evaluations of the tile size.
constexpr uint64_t kTileSizeEvalFrames = 120;
// Rows of tiles kept above and below the screen.
constexpr float kTileRowsBeyondScreen = 3.0f;
// Inline room of the per-primitive dependency lists.
constexpr size_t kInlineImages = 8;
constexpr size_t kInlineOpacityBindings = 4;
constexpr size_t kInlineClips = 8;
constexpr size_t kInlineSpatialNodes = 4;

constexpr geom::DeviceIntSize kTileSizeDefault{1024, 512};
constexpr geom::DeviceIntSize kTileSizeScrollbarVertical{16, 512};
constexpr geom::DeviceIntSize kTileSizeScrollbarHorizontal{512, 16};

// Whether two mappings differ enough for content drawn through one to be stale under the other.
template <typename Dst>
bool mapping_changed(const CoordinateSpaceMapping<geom::LayoutPixel, Dst>& a,
                     const CoordinateSpaceMapping<geom::LayoutPixel, Dst>& b) {
  // Different kinds of mapping count as changed even where they would map points alike. This test
  // also guarantees that the accessors on `b` below match those on `a`.
  if (a.value.index() != b.value.index()) return true;
  if (const ScaleOffset* sa = a.as_scale_offset()) {
    const ScaleOffset* sb = b.as_scale_offset();
    // Scale and offset are compared exactly, so the smallest movement counts. Only full transforms
    // below get a tolerance.
    return sa->scale.x != sb->scale.x || sa->scale.y != sb->scale.y ||
           sa->offset.x != sb->offset.x || sa->offset.y != sb->offset.y;
  }
  if (const auto* ma = a.as_transform()) {
    const auto ea = ma->to_array();
    const auto eb = b.as_transform()->to_array();
    for (size_t i = 0; i < ea.size(); ++i) {
      if (std::abs(ea[i] - eb[i]) >= kTransformEpsilon) return true;
    }
  }
  // Reached when both sides hold the same remaining kind, which has no values to compare, or when
  // all transform elements lie within the tolerance.
  return false;
}

// Empties a map and keeps its storage for the next frame (`clear` gives a large table's storage
// back).
template <typename Map>
void empty_keeping_storage(Map& map) {
  map.erase(map.begin(), map.end());
}

// Adopts a spare map's storage when it is larger than `own`, unless it is far larger than needed.
template <typename Map>
void adopt_spare(Map& own, Map& spare, size_t ideal) {
  if (spare.capacity() <= own.capacity()) return;
  // With an ideal of 10 entries, a spare of capacity 30 or more is turned down and `own` is
  // reserved for 10 instead, so that one huge scene does not pin its storage for good. An ideal of
  // 0 always takes this path.
  if (spare.capacity() >= 3 * ideal) {
    own.clear();
    own.reserve(ideal);
    return;
  }
  // Only the storage is wanted. The entries must go before the move, or stale ones from the
  // previous scene would appear in `own`, whose own entries are dropped as well.
  empty_keeping_storage(spare);
  own = std::move(spare);
}

// Rects that don't overlap give the zero rect rather than nothing, so callers test the result with
// `is_empty` or by its size.
geom::PictureRect clip_to(const geom::PictureRect& rect, const geom::PictureRect& bounds) {
  return rect.intersection(bounds).value_or(geom::PictureRect::zero());
}

template <typename T, size_t N>
void truncate(SmallVec<T, N>& list) {
  if (list.size() > kMaxPrimDependencies) list.resize(kMaxPrimDependencies);
}

}  // namespace

TileId TileId::next() { return {NEXT_TILE_ID.fetch_add(1, std::memory_order_relaxed)}; }

// The names follow the position of the alternatives in the variant, so reordering them there means
// changing the cases here.
const char* TileSurface::kind_name() const {
  switch (value.index()) {
    case 0: return "Texture";
    case 1: return "Color";
    default: return "Clear";
  }
}

// Turns the stored descriptor into what the renderer can draw to. A texture-cache surface is
// looked up through its handle at the time of the call, while a native one must already have been
// given its tile id, or the process stops.
ResolvedSurfaceTexture SurfaceTextureDescriptor::resolve(TextureCacheLookup texture_cache,
                                                         geom::DeviceIntSize tile_size) const {
  if (const TextureCache* t = std::get_if<TextureCache>(&value)) {
    return {texture_cache(t->handle)};
  }
  const Native& native = std::get<Native>(value);
  if (!native.id) fatal("bug: native surface not allocated");
  return {ResolvedSurfaceTexture::Native{*native.id, tile_size}};
}

Tile Tile::new_() {
  Tile tile;
  tile.id = TileId::next();
  return tile;
}

// Marks the whole tile for redraw. `local_rect` must be up to date before the call, as it becomes
// the dirty rect. The first reason is kept, so a later cause in the same frame doesn't hide the
// one that started it.
void Tile::invalidate(InvalidationReason reason) {
  is_valid = false;
  dirty_rect = local_rect;
  if (!invalidation_reason) invalidation_reason = reason;
}

// At most one side may hold tiles. Two filled sets could hold entries for the same slice, and
// dropping one of them would lose the native surfaces it owns.
void RetainedTiles::merge(RetainedTiles other) {
  if (!(caches.empty() || other.caches.empty())) {
    fatal("assertion failed: self.caches.is_empty() || other.caches.is_empty()");
  }
  if (caches.empty()) caches = std::move(other.caches);
}

// Moves the state that must survive a scene change into `retained`, keyed by slice. The tile size
// travels with the tiles so that `pre_update` can tell whether they still fit. An instance without
// tiles leaves no entry.
void TileCacheInstance::retain_tiles(RetainedTiles& retained) {
  if (tiles.empty()) return;
  RetainedTileState state;
  state.tiles = std::move(tiles);
  state.spatial_nodes = std::move(spatial_nodes);
  state.opacity_bindings = std::move(opacity_bindings);
  state.root_transform = root_transform;
  state.current_tile_size = current_tile_size;
  state.native_surface_id = native_surface_id;
  state.native_surface_is_opaque = native_surface_is_opaque;
  state.old_tiles = std::move(old_tiles);
  state.old_opacity_bindings = std::move(old_opacity_bindings);
  state.compare_cache = std::move(compare_cache);
  tiles.clear();
  // The retained state now owns the native surface. Keeping the id here too would let two
  // instances ask for its destruction.
  native_surface_id.reset();
  retained.caches.insert_or_assign(slice, std::move(state));
}

TileCacheLogger TileCacheLogger::new_(size_t frame_count) {
  TileCacheLogger logger;
  logger.frames.resize(frame_count);
  return logger;
}

// A logger made with zero frames is switched off: it has no slot to write to, and `advance`
// returns early for the same reason.
void TileCacheLogger::add(std::string record) {
  if (frames.empty()) return;
  frames[current_frame].push_back(std::move(record));
}

void TileCacheLogger::advance() {
  // A frame without records keeps its slot, so idle frames don't push useful ones out of the ring.
  if (frames.empty() || frames[current_frame].empty()) return;
  // The slots form a ring: with 3 frames, slot 2 is followed by slot 0, and the oldest records
  // there are cleared before new ones arrive.
  current_frame = (current_frame + 1) % frames.size();
  frames[current_frame].clear();
}

// Prepares the slice for the primitives of a new frame and returns the union of the world rects of
// its visible tiles. Restoring retained tiles has to come before the tile-size step, which may
// discard them, and the fractional offset and tile size must be known before the grid is laid out.
geom::WorldRect TileCacheInstance::pre_update(const geom::PictureRect& pic_rect,
                                              SurfaceIndex new_surface_index,
                                              std::optional<geom::PictureRect> shared_clip_rect,
                                              const TileCacheFrameContext& frame_context,
                                              TileCacheFrameState& frame_state) {
  const ClipScrollTree& tree = frame_context.spatial_tree;
  const float scale = frame_context.global_device_pixel_scale;
  const geom::WorldRect& screen_rect = frame_context.global_screen_world_rect;

  // 1. Per-frame state.
  surface_index = new_surface_index;
  local_rect = pic_rect;
  // Starts unbounded and is narrowed only by a valid shared clip chain. Without the reset, last
  // frame's clip would go on cutting the tiles.
  local_clip_rect = kMaxPictureRect;
  backdrop = BackdropInfo{geom::PictureRect::zero(), BackdropInfo::Kind::Color, {0, 0, 0, 1}};
  deny_subpixel_text = false;
  map_local_to_surface =
      SpaceMapper<geom::LayoutPixel, geom::PicturePixel>::new_(spatial_node_index, pic_rect);
  map_child_pic_to_surface =
      SpaceMapper<geom::PicturePixel, geom::PicturePixel>::new_(spatial_node_index, pic_rect);
  const auto pic_to_world = SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, spatial_node_index, screen_rect, tree);

  // 2. Shared clips.
  if (shared_clip_chain != ClipChainId::INVALID && shared_clip_rect) {
    local_clip_rect = *shared_clip_rect;
  }

  // 3. Tiles carried over from the previous scene.
  if (auto it = frame_state.retained_tiles.caches.find(slice);
      it != frame_state.retained_tiles.caches.end()) {
    // The state is taken out of the shared map, so it can be adopted only once and its native
    // surface has a single owner.
    RetainedTileState state = std::move(it->second);
    frame_state.retained_tiles.caches.erase(it);
    if (tiles.empty()) {
      tiles = std::move(state.tiles);
    } else {
      // On the same offset the retained tile replaces the one already here.
      for (auto& [offset, tile] : state.tiles) tiles.insert_or_assign(offset, std::move(tile));
    }
    spatial_nodes = std::move(state.spatial_nodes);
    opacity_bindings = std::move(state.opacity_bindings);
    root_transform = state.root_transform;
    current_tile_size = state.current_tile_size;
    native_surface_id = state.native_surface_id;
    native_surface_is_opaque = state.native_surface_is_opaque;
    adopt_spare(old_tiles, state.old_tiles, tiles.size());
    adopt_spare(old_opacity_bindings, state.old_opacity_bindings, opacity_bindings.size());
    adopt_spare(compare_cache, state.compare_cache, state.compare_cache.size());
  }

  // 4. Tile size: at the first frame, when the override changes and every 120 frames.
  const std::optional<geom::DeviceIntSize>& override_size = frame_context.config.tile_size_override;
  if (frames_until_size_eval == 0 || override_size != tile_size_override) {
    geom::DeviceIntSize desired;
    if (override_size) {
      desired = *override_size;
    } else if (pic_rect.size.width <= 32.0f) {
      desired = kTileSizeScrollbarVertical;
    } else if (pic_rect.size.height <= 32.0f) {
      desired = kTileSizeScrollbarHorizontal;
    } else {
      desired = kTileSizeDefault;
    }
    // Tiles are kept when the evaluation arrives at the same size. Otherwise none can be reused,
    // since a tile offset then names a different area of the picture.
    if (desired != current_tile_size) {
      if (native_surface_id) {
        frame_state.native_surface_updates.push_back(
            {NativeSurfaceOperation::DestroySurface{*native_surface_id}});
        native_surface_id.reset();
      }
      // The surface's tiles go with it.
      tiles.clear();
      current_tile_size = desired;
    }
    frames_until_size_eval = kTileSizeEvalFrames;
    tile_size_override = override_size;
  } else {
    --frames_until_size_eval;
  }

  // 5. The slice's offset from whole device pixels.
  const std::optional<geom::WorldRect> world_origin =
      pic_to_world.map(geom::PictureRect{{0, 0}, {1, 1}});
  if (!world_origin) fatal("bug: unable to map origin to world space");
  // Snaps the slice's origin to a whole device pixel. The snapped point is then mapped back to
  // picture space to find how far the grid must shift.
  device_position = {round_half_away_from_zero(world_origin->origin.x * scale),
                     round_half_away_from_zero(world_origin->origin.y * scale)};
  const std::optional<geom::PictureRect> ref_point = pic_to_world.unmap(
      geom::WorldRect{{device_position.x / scale, device_position.y / scale}, {1, 1}});
  if (!ref_point) fatal("bug: unable to unmap ref world rect");
  // With a scale of 1 and the slice placed at x = 10.3, the device position is 10, which maps back
  // to -0.3. Adding -0.3 to each tile puts its edge at 10.3 - 0.3 = 10, a whole pixel, so tile
  // textures are not resampled when composited.
  fract_offset = {ref_point->origin.x - std::trunc(ref_point->origin.x),
                  ref_point->origin.y - std::trunc(ref_point->origin.y)};

  // 6. Opacity bindings.
  std::swap(opacity_bindings, old_opacity_bindings);
  // The swap has moved last frame's values to `old_opacity_bindings`, and this map is refilled
  // from the scene. Bindings gone from the scene therefore drop out by themselves.
  empty_keeping_storage(opacity_bindings);
  for (const auto& [id, value] : frame_context.scene_properties.float_properties) {
    auto old = old_opacity_bindings.find(id);
    // A binding not seen last frame counts as changed, because there is no earlier value to
    // compare it with.
    const bool changed =
        old == old_opacity_bindings.end() || std::abs(old->second.value - value) >= kOpacityEpsilon;
    opacity_bindings.insert_or_assign(id, OpacityBindingInfo{value, changed});
  }

  // 7. Tile size in picture space.
  const std::optional<geom::PictureRect> local_tile_rect =
      pic_to_world.unmap(geom::WorldRect{{0, 0},
                                         {static_cast<float>(current_tile_size.width) / scale,
                                          static_cast<float>(current_tile_size.height) / scale}});
  if (!local_tile_rect) fatal("bug: unable to get local tile rect");
  // The tile size is fixed in device pixels, so its size here depends on scale: at a scale of 2
  // and no other transform, 1024 device pixels cover 512 picture units.
  local_tile_size = local_tile_rect->size;

  // 8. The part of the picture on screen, with three rows of tiles beyond it either way.
  std::optional<geom::PictureRect> screen_in_pic = pic_to_world.unmap(screen_rect);
  if (!screen_in_pic) fatal("unable to unmap screen rect");
  const float margin = kTileRowsBeyondScreen * local_tile_size.height;
  // Grows the area upwards and, through twice the margin in height, downwards by the same amount.
  // For a tile height of 512 the margin is 1536 and the height grows by 3072. The width stays as
  // it is.
  screen_in_pic->origin.y -= margin;
  screen_in_pic->size.height += 2.0f * margin;
  const geom::PictureRect needed = clip_to(pic_rect, *screen_in_pic);

  // 9. Tile range.
  const int32_t x0 = saturating_f32_to_i32(std::floor(needed.min_x() / local_tile_size.width));
  // Minimum edges round down and maximum edges up, giving a half-open range. With tiles 1024 wide,
  // a needed span of 100 to 2100 gives 0 and 3, so columns 0, 1 and 2. An empty needed rect gives
  // an empty range.
  const int32_t x1 = saturating_f32_to_i32(std::ceil(needed.max_x() / local_tile_size.width));
  const int32_t y0 = saturating_f32_to_i32(std::floor(needed.min_y() / local_tile_size.height));
  const int32_t y1 = saturating_f32_to_i32(std::ceil(needed.max_y() / local_tile_size.height));
  tile_rect = {{x0, y0}, {x1 - x0, y1 - y0}};
  tile_bounds = {{x0, y0}, {x1, y1}};

  // 10. Reuse the tiles still in range, make the missing ones.
  std::swap(tiles, old_tiles);
  empty_keeping_storage(tiles);
  geom::WorldRect culling_rect = geom::WorldRect::zero();
  for (int32_t y = y0; y < y1; ++y) {
    for (int32_t x = x0; x < x1; ++x) {
      const TileOffset offset{x, y};
      Tile tile;
      // `extract` takes the tile out of the old map, so whatever stays behind after the loops is
      // exactly the set that left the range.
      if (auto node = old_tiles.extract(offset)) {
        tile = std::move(node.mapped());
      } else {
        tile = Tile::new_();
      }
      // Recomputed for reused tiles too, since the tile size and the fractional offset may differ
      // from last frame. It must be set before `invalidate`, which copies it into the dirty rect.
      tile.local_rect = {{static_cast<float>(x) * local_tile_size.width + fract_offset.x,
                          static_cast<float>(y) * local_tile_size.height + fract_offset.y},
                         local_tile_size};
      tile.clipped_rect = clip_to(clip_to(tile.local_rect, local_rect), local_clip_rect);
      const std::optional<geom::WorldRect> world_rect = pic_to_world.map(tile.local_rect);
      if (!world_rect) fatal("bug: map local tile rect");
      tile.world_rect = *world_rect;
      tile.is_visible = tile.world_rect.intersects(screen_rect);
      // A tile off screen skips all of this and keeps its descriptors, offset and background
      // colour. When it comes back, it is compared with the state it had when last visible.
      if (tile.is_visible) {
        if (std::abs(tile.fract_offset.x - fract_offset.x) > kFractOffsetEpsilon ||
            std::abs(tile.fract_offset.y - fract_offset.y) > kFractOffsetEpsilon) {
          tile.invalidate(InvalidationReason::of(InvalidationReason::Kind::FractionalOffset));
          // Stored only when the limit is passed, so small shifts add up against the offset the
          // tile was drawn with: 0.004, then 0.008, then 0.012 invalidates at the third step.
          tile.fract_offset = fract_offset;
        }
        if (tile.background_color != background_color) {
          tile.invalidate(InvalidationReason::of(InvalidationReason::Kind::BackgroundColor));
          tile.background_color = background_color;
        }
        // What the tile held when last visible becomes the side to compare against. The current
        // side is then emptied, because `update_prim_dependencies` only appends to it.
        std::swap(tile.prev_descriptor, tile.current_descriptor);
        tile.current_descriptor.clear();
        tile.root.clear(tile.local_rect);
        culling_rect = culling_rect.union_rect(tile.world_rect);
      }
      tiles.insert_or_assign(offset, std::move(tile));
    }
  }

  // 11. Tiles that left the range.
  frame_state.composite_state.destroy_native_tiles(old_tiles, frame_state.native_surface_updates);
  // Native tiles in the leftover map have just been queued for destruction, so the entries can go.
  empty_keeping_storage(old_tiles);

  return culling_rect;
}

// Records one primitive in each visible tile its clip rect touches, with all that its look depends
// on. It returns false when the primitive has no clip chain, can't be mapped, has no area or lies
// outside the grid. Primitives must arrive in drawing order, as the backdrop and the subpixel text
// decision build on those before.
bool TileCacheInstance::update_prim_dependencies(const PrimDependencyInput& prim,
                                                 const ClipScrollTree& tree) {
  // 1. The primitive's rect in picture space.
  if (!prim.clip_chain) return false;
  const PrimClipInfo& clip_chain = *prim.clip_chain;
  map_local_to_surface.set_target_spatial_node(prim.spatial_node_index, tree);
  const std::optional<geom::PictureRect> prim_rect = map_local_to_surface.map(prim.local_prim_rect);
  if (!prim_rect || prim_rect->size.width <= 0.0f || prim_rect->size.height <= 0.0f) return false;

  // 2. Its clip rect in the slice's picture space.
  const bool on_cache_surface = prim.surface_index == surface_index;
  geom::PictureRect prim_clip_rect = clip_chain.pic_clip_rect;
  // The clip rect of a primitive on a child surface is given in that surface's picture space, so
  // it must be mapped before it can be compared with the tile grid.
  if (!on_cache_surface) {
    map_child_pic_to_surface.set_target_spatial_node(prim.surface_spatial_node_index, tree);
    const std::optional<geom::PictureRect> mapped = map_child_pic_to_surface.map(prim_clip_rect);
    if (!mapped) fatal("bug: unable to map clip rect to picture cache space");
    prim_clip_rect = *mapped;
  }

  // 3. The tiles it covers.
  auto tile_index = [](float v, float size, int32_t lo, int32_t hi, auto rounding) {
    // Clamping to the grid makes rects outside it collapse. With tiles 1024 wide and bounds 0 to
    // 4, a span of -3000 to -2000 gives -3 and -1, both clamped to 0, and the empty range is
    // rejected below. A span of 1000 to 1100 gives 0 and 2, so columns 0 and 1.
    return std::clamp(saturating_f32_to_i32(rounding(v / size)), lo, hi);
  };
  auto floor = [](float v) { return std::floor(v); };
  auto ceil = [](float v) { return std::ceil(v); };
  const int32_t px0 = tile_index(prim_clip_rect.min_x(), local_tile_size.width, tile_bounds.min.x,
                                 tile_bounds.max.x, floor);
  const int32_t px1 = tile_index(prim_clip_rect.max_x(), local_tile_size.width, tile_bounds.min.x,
                                 tile_bounds.max.x, ceil);
  const int32_t py0 = tile_index(prim_clip_rect.min_y(), local_tile_size.height, tile_bounds.min.y,
                                 tile_bounds.max.y, floor);
  const int32_t py1 = tile_index(prim_clip_rect.max_y(), local_tile_size.height, tile_bounds.min.y,
                                 tile_bounds.max.y, ceil);
  if (px0 >= px1 || py0 >= py1) return false;

  // 5. Dependencies.
  SmallVec<ImageDependency, kInlineImages> images;
  SmallVec<OpacityDependency, kInlineOpacityBindings> opacity_bindings_deps;
  SmallVec<InternUid, kInlineClips> clips;
  SmallVec<SpatialNodeIndex, kInlineSpatialNodes> transforms;

  auto add_transform = [&](SpatialNodeIndex node) {
    // The slice's own node is left out: relative to itself it never moves, and a move of the whole
    // slice is handled in `post_update`.
    if (node == spatial_node_index) return;
    if (std::find(transforms.begin(), transforms.end(), node) == transforms.end()) {
      transforms.push_back(node);
    }
  };
  add_transform(prim.spatial_node_index);
  // The node of each clip counts as well, since a clip can move while the primitive stays still.
  for (const ClipDependency& clip : clip_chain.clips) {
    clips.push_back(clip.clip_uid);
    add_transform(clip.spatial_node_index);
  }

  std::optional<BackdropInfo> candidate;
  bool clamp_to_tile = false;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, PrimDependencyKind::Picture>) {
          if (kind.opacity_filter) opacity_bindings_deps.push_back(*kind.opacity_filter);
        } else if constexpr (std::is_same_v<K, PrimDependencyKind::Rectangle>) {
          // A solid rectangle looks the same wherever its origin lies, so its record can be cut to
          // the tile in step 7.
          clamp_to_tile = true;
          if (!kind.has_opacity_binding) {
            // Only a fully opaque colour without a bound opacity can serve as backdrop, as a
            // binding may make it see-through in a later frame.
            if (kind.color.a >= 1.0f) {
              candidate = BackdropInfo{prim_clip_rect, BackdropInfo::Kind::Color, kind.color};
            }
          } else {
            opacity_bindings_deps.insert(opacity_bindings_deps.end(), kind.opacity_bindings.begin(),
                                         kind.opacity_bindings.end());
          }
        } else if constexpr (std::is_same_v<K, PrimDependencyKind::Image>) {
          if (!kind.has_opacity_binding) {
            if (kind.is_opaque) {
              candidate = BackdropInfo{prim_clip_rect, BackdropInfo::Kind::Image, {0, 0, 0, 1}};
            }
          } else {
            opacity_bindings_deps.insert(opacity_bindings_deps.end(), kind.opacity_bindings.begin(),
                                         kind.opacity_bindings.end());
          }
          images.push_back(kind.image);
        } else if constexpr (std::is_same_v<K, PrimDependencyKind::ImageBorder>) {
          images.push_back(kind.image);
        } else if constexpr (std::is_same_v<K, PrimDependencyKind::YuvImage>) {
          images.insert(images.end(), kind.planes.begin(), kind.planes.end());
        } else if constexpr (std::is_same_v<K, PrimDependencyKind::TextRun>) {
          // Subpixel text needs an opaque background already drawn beneath it. The test uses the
          // backdrop gathered so far, so a rect drawn after the text doesn't help. Once denied, it
          // stays denied until the next `pre_update`.
          if (!deny_subpixel_text && !is_opaque() && kind.subpixel && on_cache_surface &&
              !prim_clip_rect.is_empty() && !backdrop.rect.contains_rect(prim_clip_rect)) {
            deny_subpixel_text = true;
          }
        } else if constexpr (std::is_same_v<K, PrimDependencyKind::Clear>) {
          candidate = BackdropInfo{prim_clip_rect, BackdropInfo::Kind::Clear, {0, 0, 0, 1}};
        }
      },
      prim.kind.value);

  if (candidate) {
    bool accepted;
    if (candidate->kind == BackdropInfo::Kind::Clear) {
      accepted = !clip_chain.needs_mask;
    } else {
      const bool same_coord_system = tree.node(prim.spatial_node_index).coordinate_system_id ==
                                     tree.node(spatial_node_index).coordinate_system_id;
      // A backdrop has to fill its rect exactly. A mask may cut holes in it, another coordinate
      // system may rotate it, and on a child surface effects may still change it.
      accepted = on_cache_surface && same_coord_system && !clip_chain.needs_mask;
    }
    // The backdrop only grows: a span of 0 to 1000 replaces one of 0 to 800, while one of 0 to 400
    // is ignored. An equal rect replaces it too, so the later, topmost one wins.
    if (accepted && (backdrop.rect.is_empty() || candidate->rect.contains_rect(backdrop.rect))) {
      backdrop = *candidate;
    }
  }

  // 6. Saturated lists.
  for (SpatialNodeIndex node : transforms) used_spatial_nodes.insert(node);
  // The nodes were added to `used_spatial_nodes` before this cut, so `post_update` evaluates all
  // of them. The cut must come before the lists are appended, so that the stored `uint8_t` counts
  // match the entries.
  truncate(images);
  truncate(opacity_bindings_deps);
  truncate(clips);
  truncate(transforms);

  // 7. Every visible tile it covers.
  for (int32_t y = py0; y < py1; ++y) {
    for (int32_t x = px0; x < px1; ++x) {
      auto it = tiles.find(TileOffset{x, y});
      // The range was clamped to `tile_bounds`, and `pre_update` made a tile for each offset
      // within them, so a gap means the two have come apart.
      if (it == tiles.end()) fatal("bug: no tile");
      Tile& tile = it->second;
      if (!tile.is_visible) continue;
      TileDescriptor& desc = tile.current_descriptor;
      desc.images.insert(desc.images.end(), images.begin(), images.end());
      desc.opacity_bindings.insert(desc.opacity_bindings.end(), opacity_bindings_deps.begin(),
                                   opacity_bindings_deps.end());
      desc.clips.insert(desc.clips.end(), clips.begin(), clips.end());
      desc.transforms.insert(desc.transforms.end(), transforms.begin(), transforms.end());

      geom::PicturePoint origin = prim_rect->origin;
      geom::PictureRect clip_rect = prim_clip_rect;
      if (clamp_to_tile) {
        // For a tile that a rectangle covers both before and after it grows from 3000 to 4000
        // wide, the clamped origin and clip rect come out the same, so the change outside the tile
        // doesn't show up in its record.
        clip_rect = clip_to(clip_rect, tile.local_rect);
        origin.x = std::clamp(origin.x, tile.local_rect.min_x(), tile.local_rect.max_x());
        origin.y = std::clamp(origin.y, tile.local_rect.min_y(), tile.local_rect.max_y());
      }
      const uint32_t index = static_cast<uint32_t>(desc.prims.size());
      // The descriptor's lists are flat and shared by its primitives. The counts say how many of
      // the entries just appended belong to this one, so lists and primitives must be appended
      // together and in the same order.
      desc.prims.push_back(PrimitiveDescriptor{
          prim.prim_uid, origin, clip_rect, static_cast<uint8_t>(transforms.size()),
          static_cast<uint8_t>(images.size()), static_cast<uint8_t>(opacity_bindings_deps.size()),
          static_cast<uint8_t>(clips.size())});
      tile.root.add_prim(index, clip_rect);
    }
  }
  return true;
}

// Decides what to redraw once all primitives are recorded. It first settles which nodes moved,
// because the comparison of the tiles reads that, then goes through the visible tiles, and last
// checks opacity, which is known only after all of them.
void TileCacheInstance::post_update(
    const TileCacheFrameContext& frame_context, TileCacheFrameState& frame_state,
    absl::FunctionRef<uint32_t(const api::ImageKey&)> image_generation) {
  const ClipScrollTree& tree = frame_context.spatial_tree;
  CompositeState& composite = frame_state.composite_state;
  const auto pic_to_world = SpaceMapper<geom::PicturePixel, geom::WorldPixel>::new_with_target(
      kRootSpatialNodeIndex, spatial_node_index, frame_context.global_screen_world_rect, tree);

  // 1.
  tiles_to_draw.clear();
  dirty_region.clear();

  // 2. The backdrop hides the slices behind it.
  if (!backdrop.rect.is_empty()) {
    // Only the part of the backdrop that the slice really shows may hide what lies behind it.
    const geom::PictureRect visible = clip_to(clip_to(backdrop.rect, local_rect), local_clip_rect);
    if (!visible.is_empty()) {
      const std::optional<geom::WorldRect> world = pic_to_world.map(visible);
      if (!world) fatal("bug: unable to map backdrop to world space");
      composite.register_occluder(slice, *world);
    }
  }

  // 3. A slice that moved in the world (a pan moves them all) makes the compositor's dirty rects
  // useless.
  const WorldMapping new_root_transform = tree.get_world_transform(spatial_node_index);
  if (mapping_changed(root_transform, new_root_transform)) {
    // Replaced only on a detected change, so a transform that drifts by less than the tolerance
    // per frame is still noticed once the sum reaches it.
    root_transform = new_root_transform;
    composite.dirty_rects_are_valid = false;
  }

  // 4. Which spatial nodes moved relative to the slice.
  std::swap(spatial_nodes, old_spatial_nodes);
  empty_keeping_storage(spatial_nodes);
  for (SpatialNodeIndex node : used_spatial_nodes) {
    // The relative transform is asked for from the higher index to the lower, as a parent comes
    // before its children in the tree. If the slice is node 5 and the dependency is node 3, the
    // result maps 5 to 3. The direction doesn't matter here, since only a change is looked for.
    const SpatialNodeIndex child = std::max(node, spatial_node_index);
    const SpatialNodeIndex parent = std::min(node, spatial_node_index);
    LayoutMapping mapping = tree.get_relative_transform(child, parent);
    auto old = old_spatial_nodes.find(node);
    const bool changed =
        old == old_spatial_nodes.end() || mapping_changed(old->second.mapping, mapping);
    spatial_nodes.insert_or_assign(node, SpatialNodeDependency{std::move(mapping), changed});
  }
  // Emptied for the next frame, when `update_prim_dependencies` collects the nodes afresh.
  used_spatial_nodes.clear();

  // 5. Every visible tile, row by row: the order of the tiles to draw fixes the order of their
  // draw tasks, their dirty-rect bits and the composite order. The map holds exactly the tiles of
  // the range that `pre_update` laid out.
  const bool is_native = composite.compositor_kind.is_native();
  const auto* native_kind = std::get_if<CompositorKind::Native>(&composite.compositor_kind.value);
  const bool native_full_updates = native_kind && native_kind->max_update_rects == 0;
  bool all_opaque = true;
  const int64_t range_width = std::max<int64_t>(int64_t{tile_bounds.max.x} - tile_bounds.min.x, 0);
  const int64_t range_count =
      range_width * std::max<int64_t>(int64_t{tile_bounds.max.y} - tile_bounds.min.y, 0);
  for (int64_t i = 0; i < range_count; ++i) {
    // Turns the running index into an offset, row by row. With a width of 3 and a minimum of (0,
    // 0), index 4 gives x = 4 % 3 = 1 and y = 4 / 3 = 1. An empty range never gets here, so there
    // is no division by zero.
    const TileOffset offset{tile_bounds.min.x + static_cast<int32_t>(i % range_width),
                            tile_bounds.min.y + static_cast<int32_t>(i / range_width)};
    auto found = tiles.find(offset);
    if (found == tiles.end()) fatal("bug: no tile");
    Tile& tile = found->second;
    if (!tile.is_visible) continue;
    // Cached comparisons belong to one tile's pair of descriptors and would be wrong for the next
    // tile.
    empty_keeping_storage(compare_cache);
    PrimitiveComparer comparer(tile.prev_descriptor, tile.current_descriptor, spatial_nodes,
                               opacity_bindings, image_generation);
    geom::PictureRect new_dirty = geom::PictureRect::zero();
    std::optional<InvalidationReason> reason;
    tile.root.update_dirty_rects(comparer, compare_cache, new_dirty, reason);
    if (new_dirty.size.width != 0.0f && new_dirty.size.height != 0.0f) {
      if (!reason) fatal("bug: no invalidation_reason");
      tile.is_valid = false;
      // Joined with what is already dirty, so an area left over from an earlier invalidation is
      // not lost.
      tile.dirty_rect = tile.dirty_rect.union_rect(new_dirty);
      if (!tile.invalidation_reason) tile.invalidation_reason = reason;
    }

    // A visible tile without primitives needs no surface. It gives up the one it has and is left
    // out of both the draw list and the opacity test.
    if (tile.current_descriptor.prims.empty()) {
      if (tile.surface) {
        if (const TileSurface::Texture* t = tile.surface->as_texture()) {
          if (auto id = t->descriptor.native_tile()) {
            frame_state.native_surface_updates.push_back(
                {NativeSurfaceOperation::DestroyTile{*id}});
          }
        }
        tile.surface.reset();
      }
      continue;
    }

    // A tile whose clipped rect is empty shows nothing, so it counts as opaque and doesn't make
    // the whole slice translucent.
    tile.is_opaque = tile.clipped_rect.is_empty() || backdrop.rect.contains_rect(tile.clipped_rect);
    if (native_full_updates) {
      // With no update rects allowed, the compositor can't take partial updates, so an invalid
      // tile is redrawn as a whole.
      if (!tile.is_valid) tile.dirty_rect = tile.local_rect;
    } else if (current_tile_size == kTileSizeDefault) {
      tile.root.maybe_merge_or_split(0, tile.current_descriptor.prims);
    }
    tile.dirty_rect = clip_to(tile.dirty_rect, tile.local_rect);

    // When the backdrop covers the tile and the tile holds one primitive, that primitive is the
    // backdrop, so a plain colour or clear can stand in for a texture. Image backdrops don't
    // qualify, and native compositors always get a texture surface.
    const bool solid = (backdrop.kind == BackdropInfo::Kind::Color ||
                        backdrop.kind == BackdropInfo::Kind::Clear) &&
                       tile.current_descriptor.prims.size() == 1 && !is_native && tile.is_opaque;
    if (solid) {
      tile.surface = backdrop.kind == BackdropInfo::Kind::Color
                         ? TileSurface{TileSurface::Color{backdrop.color}}
                         : TileSurface{TileSurface::Clear{}};
    } else if (!tile.surface || !tile.surface->as_texture()) {
      // Reached for a tile that has no surface or was a plain colour or clear until now. An
      // existing texture surface is left alone, which is what keeps its content from frame to
      // frame.
      SurfaceTextureDescriptor descriptor =
          is_native ? SurfaceTextureDescriptor{SurfaceTextureDescriptor::Native{}}
                    : SurfaceTextureDescriptor{SurfaceTextureDescriptor::TextureCache{}};
      tile.surface = TileSurface{TileSurface::Texture{std::move(descriptor), 0}};
    }
    tiles_to_draw.push_back(offset);
    all_opaque = all_opaque && tile.is_opaque;
  }

  // 6. A native surface is created opaque or not: a change of opacity rebuilds it.
  if (all_opaque != native_surface_is_opaque) {
    if (native_surface_id) {
      for (auto& [offset, tile] : tiles) {
        if (tile.surface) {
          if (TileSurface::Texture* t = tile.surface->as_texture()) {
            if (auto* native =
                    std::get_if<SurfaceTextureDescriptor::Native>(&t->descriptor.value)) {
              // Destroying the surface below also ends its tiles, so their ids are dropped here
              // and no separate `DestroyTile` is queued for them.
              native->id.reset();
            }
          }
        }
        // Tiles off screen are invalidated too, as their content went with the old surface.
        tile.invalidate(InvalidationReason::of(InvalidationReason::Kind::SurfaceOpacityChanged));
      }
      frame_state.native_surface_updates.push_back(
          {NativeSurfaceOperation::DestroySurface{*native_surface_id}});
      native_surface_id.reset();
    }
    // Tracked even when no surface exists yet, so that one created later starts with the right
    // opacity. With no tiles to draw the value is true.
    native_surface_is_opaque = all_opaque;
  }

  // With the testing flag: what this frame redraws, as world rects sorted by origin.
  if (frame_context.config.testing && frame_state.recorded_dirty_regions) {
    std::vector<geom::WorldRect> rects;
    for (const TileOffset& offset : tiles_to_draw) {
      const Tile& tile = tiles.at(offset);
      if (tile.is_valid || tile.dirty_rect.is_empty()) continue;
      if (auto world = pic_to_world.map(tile.dirty_rect)) rects.push_back(*world);
    }
    std::sort(rects.begin(), rects.end(), [](const geom::WorldRect& a, const geom::WorldRect& b) {
      // The sort key is the whole-number part of the origin, and negative values saturate to 0.
      // Origins at x = -20 and x = 0.7 therefore tie, and y decides between them.
      const uint32_t ax = saturating_float_to_int<uint32_t>(a.origin.x);
      const uint32_t bx = saturating_float_to_int<uint32_t>(b.origin.x);
      if (ax != bx) return ax < bx;
      return saturating_float_to_int<uint32_t>(a.origin.y) <
             saturating_float_to_int<uint32_t>(b.origin.y);
    });
    frame_state.recorded_dirty_regions->push_back(std::move(rects));
  }
}

}  // namespace vexil
