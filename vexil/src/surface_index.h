// The index of a surface in a frame's surface list. Kept free of heavy includes so that the frame
// passes can name a surface without including the pictures.
#pragma once

#include <compare>
#include <cstddef>

#include "base/debug_form.h"
#include "base/hash.h"

namespace vexil {

// Position in the frame's list of `SurfaceInfo`; 0 is the root surface of the frame.
struct SurfaceIndex {
  size_t value = 0;

  constexpr bool operator==(const SurfaceIndex&) const = default;
  constexpr auto operator<=>(const SurfaceIndex&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "SurfaceIndex").field(value).finish(); }
};

inline constexpr SurfaceIndex kRootSurfaceIndex{0};

}  // namespace vexil
