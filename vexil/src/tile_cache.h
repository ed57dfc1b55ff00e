// The picture cache of one content slice: fixed-size tiles that keep their content from frame to
// frame, what each tile depends on, and the per-frame steps that work out which tiles changed.
// Scene building creates a `TileCacheInstance` per slice; the frame side drives it once per frame
// with `pre_update`, `update_prim_dependencies` per visible primitive and `post_update`. At a scene
// swap its tiles move into `RetainedTiles` and the next scene's cache of the same slice adopts
// them.
#pragma once

#include <absl/functional/function_ref.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/clip_key.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/intern.h"
#include "vexil/src/space.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_index.h"
#include "vexil/src/surface_texture.h"
#include "vexil/src/texture_cache_handle.h"
#include "vexil/src/tile_node.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/ids.h"

namespace vexil {

struct CompositeState;
struct FrameBuilderConfig;
struct NativeSurfaceOperation;
struct SceneProperties;

// A tile's number, unique in the process.
struct TileId {
  uint64_t value = 0;

  // The next value of the process-wide counter (its first value is 0).
  static TileId next();

  constexpr bool operator==(const TileId&) const = default;
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "TileId").field(value).finish(); }
};

// A tile's position in the slice's grid, in whole tiles. Ordered row by row (y, then x), the order
// in which tiles are visited, drawn and composited.
struct TileOffset {
  int32_t x = 0;
  int32_t y = 0;

  constexpr bool operator==(const TileOffset&) const = default;
  constexpr bool operator<(const TileOffset& o) const { return y != o.y ? y < o.y : x < o.x; }
  VX_HASH_FIELDS(x, y)
};

// Where a texture tile surface lives.
struct SurfaceTextureDescriptor {
  struct TextureCache {
    TextureCacheHandle handle;
  };
  struct Native {
    // None until the tile is allocated on the native surface.
    std::optional<NativeTileId> id;
  };
  std::variant<TextureCache, Native> value;

  // A texture-cache entry's placement; expected to be fatal for an evicted handle.
  using TextureCacheLookup =
      absl::FunctionRef<ResolvedSurfaceTexture::TextureCache(const TextureCacheHandle&)>;

  // The texture to composite from. A native descriptor without a tile is fatal.
  ResolvedSurfaceTexture resolve(TextureCacheLookup texture_cache,
                                 geom::DeviceIntSize tile_size) const;
  // The allocated native tile of a native descriptor.
  std::optional<NativeTileId> native_tile() const {
    if (const Native* n = std::get_if<Native>(&value)) return n->id;
    return std::nullopt;
  }
};

// What a tile composites from (tags 0 texture, 1 colour, 2 clear).
struct TileSurface {
  struct Texture {
    SurfaceTextureDescriptor descriptor;
    // Which dirty rect of the slice the tile's drawing belongs to.
    uint16_t visibility_mask = 0;
  };
  struct Color {
    api::ColorF color;
  };
  struct Clear {};
  std::variant<Texture, Color, Clear> value;

  const Texture* as_texture() const { return std::get_if<Texture>(&value); }
  Texture* as_texture() { return std::get_if<Texture>(&value); }
  // "Texture", "Color" or "Clear".
  const char* kind_name() const;
};

struct Tile {
  TileDescriptor current_descriptor;
  TileDescriptor prev_descriptor;
  std::optional<TileSurface> surface;
  TileId id;
  TileNode root = TileNode::new_leaf();
  geom::WorldRect world_rect;
  geom::PictureRect local_rect;
  // local rect ∩ the picture's local rect ∩ its local clip rect.
  geom::PictureRect clipped_rect;
  geom::PictureVector fract_offset;
  // The part that must be redrawn, in picture space; the world form is set when it is drawn.
  geom::PictureRect dirty_rect;
  geom::WorldRect world_dirty_rect;
  std::optional<api::ColorF> background_color;
  bool is_valid = false;
  bool is_visible = false;
  bool is_opaque = false;
  std::optional<InvalidationReason> invalidation_reason;

  // A fresh tile with the next tile id.
  static Tile new_();

  // Marks the whole tile for redrawing; the first reason recorded stays.
  void invalidate(InvalidationReason reason);
};

// The content a slice's backdrop is known to have.
struct BackdropInfo {
  enum class Kind : uint8_t { Color, Clear, Image };
  geom::PictureRect rect;
  Kind kind = Kind::Color;
  api::ColorF color{0.0f, 0.0f, 0.0f, 1.0f};
};

// Up to 16 world rects of a slice that are redrawn this frame, each named by one bit of a mask
// (the shape of the dirty regions that the picture context pass pushes).
struct TileCacheDirtyRegion {
  struct Entry {
    geom::WorldRect world_rect;
    uint16_t visibility_mask = 0;
  };
  std::vector<Entry> dirty_rects;
  geom::WorldRect combined;

  void clear() {
    dirty_rects.clear();
    combined = geom::WorldRect::zero();
  }
};

// A clip a primitive is clipped by, and the node it is defined in.
struct ClipDependency {
  InternUid clip_uid;
  SpatialNodeIndex spatial_node_index;
};

// The part of a primitive's clip-chain instance the tile cache reads.
struct PrimClipInfo {
  // The primitive's clip rect in its surface's picture space.
  geom::PictureRect pic_clip_rect;
  bool needs_mask = false;
  std::span<const ClipDependency> clips;
};

// What a primitive of each kind depends on besides its clips and spatial node, as the caller
// reads it from the primitive's template and per-instance data.
struct PrimDependencyKind {
  struct Other {};
  // A picture with an opacity filter as its requested composite mode carries that filter's value.
  struct Picture {
    std::optional<OpacityDependency> opacity_filter;
  };
  struct Rectangle {
    api::ColorF color;
    // With an opacity-binding entry: its bindings (the colour's alpha is then not trusted).
    bool has_opacity_binding = false;
    std::span<const OpacityDependency> opacity_bindings;
  };
  struct Image {
    ImageDependency image;
    // The template exists and its descriptor is opaque.
    bool is_opaque = false;
    bool has_opacity_binding = false;
    std::span<const OpacityDependency> opacity_bindings;
  };
  struct ImageBorder {
    ImageDependency image;
  };
  struct YuvImage {
    std::array<ImageDependency, 3> planes;
  };
  struct TextRun {
    // The run's font render mode is subpixel.
    bool subpixel = false;
  };
  struct Clear {};

  std::variant<Other, Picture, Rectangle, Image, ImageBorder, YuvImage, TextRun, Clear> value;
};

// One visible primitive as the visibility pass hands it to its slice.
struct PrimDependencyInput {
  // The uid of the primitive's interned data.
  InternUid prim_uid;
  SpatialNodeIndex spatial_node_index;
  // In the primitive's local space.
  geom::LayoutRect local_prim_rect;
  // None when the primitive has no clip chain this frame.
  const PrimClipInfo* clip_chain = nullptr;
  PrimDependencyKind kind;
  // The surface the primitive is drawn into, and that surface's spatial node.
  SurfaceIndex surface_index;
  SpatialNodeIndex surface_spatial_node_index;
};

// What the frame supplies to the tile cache's frame steps.
struct TileCacheFrameContext {
  const ClipScrollTree& spatial_tree;
  geom::WorldRect global_screen_world_rect;
  float global_device_pixel_scale = 1.0f;
  // Float properties resolve opacity bindings.
  const SceneProperties& scene_properties;
  // The tile-size override, the compositor kind and the testing flag.
  const FrameBuilderConfig& config;
};

struct RetainedTiles;

// What the tile cache's frame steps change outside the cache.
struct TileCacheFrameState {
  RetainedTiles& retained_tiles;
  // The compositor kind, the occluders and the dirty-rects-valid flag.
  CompositeState& composite_state;
  // The resource cache's pending native-surface operations.
  std::vector<NativeSurfaceOperation>& native_surface_updates;
  // With the testing flag: each slice's dirty-region world rects, as recorded by `post_update`.
  std::vector<std::vector<geom::WorldRect>>* recorded_dirty_regions = nullptr;
};

// Tiles by offset. Its iteration order is not the grid's: whatever reaches output walks the tile
// range row by row or sorts by offset.
using TileMap = HashMap<TileOffset, Tile>;

// The state of one slice that a cache of the next scene adopts.
struct RetainedTileState {
  TileMap tiles;
  HashMap<SpatialNodeIndex, SpatialNodeDependency> spatial_nodes;
  HashMap<api::PropertyBindingId, OpacityBindingInfo> opacity_bindings;
  WorldMapping root_transform;
  geom::DeviceIntSize current_tile_size;
  std::optional<NativeSurfaceId> native_surface_id;
  bool native_surface_is_opaque = true;
  // Spare storage: the next cache takes it over when it is larger than its own maps and not far
  // larger than needed.
  TileMap old_tiles;
  HashMap<api::PropertyBindingId, OpacityBindingInfo> old_opacity_bindings;
  PrimitiveCompareCache compare_cache;
};

struct RetainedTiles {
  // By slice number.
  HashMap<uint64_t, RetainedTileState> caches;

  // Joins two sets, at most one of which may hold slices (fatal otherwise).
  void merge(RetainedTiles other);
};

// Log records of the picture caches for the last few frames, one slot per frame in a ring.
struct TileCacheLogger {
  std::vector<std::vector<std::string>> frames;
  size_t current_frame = 0;

  // A ring of `frame_count` slots; with none, records are dropped.
  static TileCacheLogger new_(size_t frame_count);
  void add(std::string record);
  // Once per frame: moves on to the next slot (emptying it) when the current one holds records.
  void advance();
};

// The picture cache of one content slice.
struct TileCacheInstance {
  // Also the z id under which the slice's backdrop is registered as an occluder.
  uint64_t slice = 0;
  SpatialNodeIndex spatial_node_index;  // the slice's scroll root
  std::optional<api::ColorF> background_color;
  // Clips that every primitive of the slice has; drawn once for the whole slice.
  std::vector<ClipDataHandle> shared_clips;
  ClipChainId shared_clip_chain = ClipChainId::NONE;

  TileMap tiles;
  // Holds last frame's tiles while `pre_update` reuses them; empty between frames, with its
  // storage kept.
  TileMap old_tiles;
  HashMap<api::PropertyBindingId, OpacityBindingInfo> opacity_bindings;
  HashMap<api::PropertyBindingId, OpacityBindingInfo> old_opacity_bindings;
  HashMap<SpatialNodeIndex, SpatialNodeDependency> spatial_nodes;
  HashMap<SpatialNodeIndex, SpatialNodeDependency> old_spatial_nodes;
  HashSet<SpatialNodeIndex> used_spatial_nodes;
  TileCacheDirtyRegion dirty_region;
  // Visible tiles holding primitives, row by row; rebuilt by `post_update`.
  std::vector<TileOffset> tiles_to_draw;
  SurfaceIndex surface_index;
  PrimitiveCompareCache compare_cache;
  std::optional<NativeSurfaceId> native_surface_id;
  bool native_surface_is_opaque = true;
  // Device pixels; 0x0 until the first frame picks a size.
  geom::DeviceIntSize current_tile_size{0, 0};
  std::optional<geom::DeviceIntSize> tile_size_override;
  // 0: the tile size is evaluated at the next frame.
  uint64_t frames_until_size_eval = 0;
  geom::PictureRect local_rect;
  geom::PictureRect local_clip_rect;
  SpaceMapper<geom::LayoutPixel, geom::PicturePixel> map_local_to_surface;
  SpaceMapper<geom::PicturePixel, geom::PicturePixel> map_child_pic_to_surface;
  // Visible tile range: origin (x0, y0), size (x1 − x0, y1 − y0).
  geom::Rect<int32_t, geom::UnknownUnit> tile_rect;
  geom::Box2D<int32_t, geom::UnknownUnit> tile_bounds;
  geom::PictureSize local_tile_size;
  geom::PictureVector fract_offset;
  geom::DeviceVector device_position;
  BackdropInfo backdrop;
  bool deny_subpixel_text = false;
  // The mapping from the slice's node into the world (the document's pan included), as last seen.
  WorldMapping root_transform;

  // A cache with no tiles yet.
  static TileCacheInstance new_(uint64_t slice, SpatialNodeIndex spatial_node_index,
                                std::optional<api::ColorF> background_color,
                                std::vector<ClipDataHandle> shared_clips,
                                ClipChainId shared_clip_chain) {
    TileCacheInstance cache;
    cache.slice = slice;
    cache.spatial_node_index = spatial_node_index;
    cache.background_color = background_color;
    cache.shared_clips = std::move(shared_clips);
    cache.shared_clip_chain = shared_clip_chain;
    cache.dirty_region.dirty_rects.reserve(16);
    return cache;
  }

  // The background colour makes every tile opaque.
  bool is_opaque() const { return background_color && background_color->a >= 1.0f; }

  // Starts the slice's frame: adopts its retained tiles, picks the tile size, lays out the tile
  // grid over the visible part of the picture and starts each visible tile's new descriptor.
  // `pic_rect` is the picture's local rect and `surface_index` its surface this frame. When the
  // cache's shared clip chain is valid, the caller makes it the active clips, builds one clip-chain
  // instance for `pic_rect` with the maximal clip rect and passes its picture clip rect as
  // `shared_clip_rect` (a zero rect when it clips the picture out). Returns the union of the
  // visible tiles' world rects.
  geom::WorldRect pre_update(const geom::PictureRect& pic_rect, SurfaceIndex surface_index,
                             std::optional<geom::PictureRect> shared_clip_rect,
                             const TileCacheFrameContext& frame_context,
                             TileCacheFrameState& frame_state);

  // Records what one visible primitive depends on in every visible tile its clip rect covers.
  // False, changing nothing, when it has no clip chain, cannot be mapped into picture space, has
  // an empty rect or covers no tile.
  bool update_prim_dependencies(const PrimDependencyInput& prim,
                                const ClipScrollTree& spatial_tree);

  // Ends the slice's frame after its last primitive: compares every visible tile with last frame,
  // sets dirty rects and surfaces, lists the tiles to draw and registers the backdrop as an
  // occluder. `image_generation` gives an image's current template generation (UINT32_MAX when
  // it has none).
  void post_update(const TileCacheFrameContext& frame_context, TileCacheFrameState& frame_state,
                   absl::FunctionRef<uint32_t(const api::ImageKey&)> image_generation);

  // Moves the cache's state into `retained` under its slice number, replacing a state kept for the
  // same slice; a cache without tiles keeps nothing.
  void retain_tiles(RetainedTiles& retained);
};

}  // namespace vexil
