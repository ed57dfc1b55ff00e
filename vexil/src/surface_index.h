// The index of a frame's off-screen surface. Kept free of heavy includes so that picture,
// primitive and render-task records can name a surface without including the surface list.
#pragma once

#include <cstddef>

#include "base/debug_form.h"
#include "base/hash.h"

namespace vexil {

// Position in the frame's surface list; 0 is the root surface.
struct SurfaceIndex {
  size_t value = 0;

  constexpr bool operator==(const SurfaceIndex&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "SurfaceIndex").field(value).finish(); }
};

inline constexpr SurfaceIndex ROOT_SURFACE_INDEX{0};

}  // namespace vexil
