// The index of a picture in a scene's primitive store. Kept free of heavy includes so that keys
// and frame-side records can name a picture without including the store.
#pragma once

#include <compare>
#include <cstddef>

#include "base/debug_form.h"
#include "base/hash.h"

namespace vexil {

// Position in `PrimitiveStore::pictures`; Picture instances carry it.
struct PictureIndex {
  size_t value = 0;

  constexpr bool operator==(const PictureIndex&) const = default;
  constexpr auto operator<=>(const PictureIndex&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "PictureIndex").field(value).finish(); }
};

}  // namespace vexil
