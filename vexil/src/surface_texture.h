// Where a picture-cache tile is drawn: a slice of a texture-cache texture, or a tile of a native
// compositor surface. Kept light so that render tasks and the composite state can share it.
#pragma once

#include <cstdint>
#include <variant>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/texture_sampling.h"

namespace vexil {

// A native compositor surface, numbered by a process-wide counter.
struct NativeSurfaceId {
  uint64_t value = 0;

  constexpr bool operator==(const NativeSurfaceId&) const = default;
  VX_HASH_FIELDS(value)
};

// One tile of a native surface, by its tile coordinates.
struct NativeTileId {
  NativeSurfaceId surface_id;
  int32_t x = 0;
  int32_t y = 0;

  constexpr bool operator==(const NativeTileId&) const = default;
  VX_HASH_FIELDS(surface_id, x, y)
};

// A tile's surface once its descriptor is resolved for this frame.
struct ResolvedSurfaceTexture {
  struct TextureCache {
    CacheTextureId texture;
    Swizzle swizzle = Swizzle::Rgba;
    int32_t layer = 0;

    constexpr bool operator==(const TextureCache&) const = default;
  };
  struct Native {
    NativeTileId id;
    geom::DeviceIntSize size;

    constexpr bool operator==(const Native&) const = default;
  };

  std::variant<TextureCache, Native> value;

  // The texture layer a task drawing into it uses: 0 for a native tile.
  int32_t layer() const {
    if (const auto* t = std::get_if<TextureCache>(&value)) return t->layer;
    return 0;
  }

  bool operator==(const ResolvedSurfaceTexture&) const = default;
};

}  // namespace vexil
