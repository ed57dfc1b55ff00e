// The frame's input to the compositor: the picture-cache tiles to put on screen, split by how
// they are drawn, one descriptor per slice, and the occluders by which tiles hidden behind opaque
// content of slices in front are skipped. Also the native-surface operations that picture caching
// queues for an operating-system compositor.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "geom/units.h"
#include "vexil/src/compositor_kind.h"
#include "vexil/src/surface_texture.h"
#include "vexil/src/tile_cache.h"
#include "vexil_api/src/color.h"

namespace vexil {

// A request to the native compositor (tags 0 to 3), carried out by the renderer.
struct NativeSurfaceOperation {
  struct CreateSurface {
    NativeSurfaceId id;
    geom::DeviceIntSize tile_size;
    bool is_opaque = false;
    constexpr bool operator==(const CreateSurface&) const = default;
  };
  struct DestroySurface {
    NativeSurfaceId id;
    constexpr bool operator==(const DestroySurface&) const = default;
  };
  struct CreateTile {
    NativeTileId id;
    constexpr bool operator==(const CreateTile&) const = default;
  };
  struct DestroyTile {
    NativeTileId id;
    constexpr bool operator==(const DestroyTile&) const = default;
  };
  std::variant<CreateSurface, DestroySurface, CreateTile, DestroyTile> value;

  bool operator==(const NativeSurfaceOperation&) const = default;
};

// The next value of the process-wide native-surface counter (its first value is 0).
NativeSurfaceId next_native_surface_id();

// What a composite tile is drawn from (tags 0 texture, 1 colour, 2 clear).
struct CompositeTileSurface {
  struct Texture {
    ResolvedSurfaceTexture surface;
    bool operator==(const Texture&) const = default;
  };
  struct Color {
    api::ColorF color;
    bool operator==(const Color&) const = default;
  };
  struct Clear {
    constexpr bool operator==(const Clear&) const = default;
  };
  std::variant<Texture, Color, Clear> value;

  bool operator==(const CompositeTileSurface&) const = default;
};

struct CompositeTile {
  CompositeTileSurface surface;
  TileId tile_id;
  geom::DeviceRect rect;  // whole pixels
  geom::DeviceRect clip_rect;
  geom::DeviceRect dirty_rect;  // whole pixels
  int32_t z_id = 0;
};

// One slice that has tiles on screen this frame.
struct CompositeSurfaceDescriptor {
  uint64_t slice = 0;
  std::optional<NativeSurfaceId> native_surface_id;
  geom::DeviceVector device_position;
  geom::DeviceRect clip_rect;

  bool operator==(const CompositeSurfaceDescriptor&) const = default;
};

struct Occluder {
  uint64_t z_id = 0;
  geom::DeviceIntRect device_rect;
};

struct CompositeState {
  std::vector<CompositeTile> opaque_tiles;
  std::vector<CompositeTile> alpha_tiles;
  std::vector<CompositeTile> clear_tiles;
  CompositorKind compositor_kind = CompositorKind::draw(0);
  std::vector<Occluder> occluders;
  // In push order.
  std::vector<CompositeSurfaceDescriptor> descriptors;
  bool picture_caching_is_enabled = false;
  float global_device_pixel_scale = 1.0f;
  // Cleared when a slice moved relative to the root: the compositor must redraw everything.
  bool dirty_rects_are_valid = true;

  // Fatal with the native kind and picture caching off.
  static CompositeState new_(CompositorKind compositor_kind, bool picture_caching_is_enabled,
                             float global_device_pixel_scale);

  // Adds an occluder: `rect` in device pixels, each edge rounded.
  void register_occluder(uint64_t z_id, const geom::WorldRect& rect);
  // Whether the occluders of a greater z id together cover the whole device rect of `rect`.
  bool is_tile_occluded(uint64_t z_id, const geom::WorldRect& rect) const;
  // Turns the visible tiles of one slice into composite tiles, and adds the slice's descriptor
  // when at least one tile was pushed.
  void push_surface(const TileCacheInstance& tile_cache, const geom::DeviceRect& device_clip_rect,
                    int32_t z_id, float global_device_pixel_scale,
                    SurfaceTextureDescriptor::TextureCacheLookup texture_cache);
  // With the native kind, queues the destruction of the native tiles of `tiles` and forgets them.
  void destroy_native_tiles(TileMap& tiles,
                            std::vector<NativeSurfaceOperation>& native_surface_updates) const;
};

// A world rect in device pixels with each edge rounded; fatal outside the i32 range.
geom::DeviceIntRect world_rect_to_device_pixels(const geom::WorldRect& rect, float scale);

}  // namespace vexil
