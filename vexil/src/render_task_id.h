// The index of a render task in its frame's render-task graph. Kept free of heavy includes so that
// batch keys, targets and the renderer can name a task without including the graph.
#pragma once

#include <compare>
#include <cstdint>

#include "base/debug_form.h"
#include "base/hash.h"

namespace vexil {

struct RenderTaskId {
  uint32_t index = 0;

  constexpr bool operator==(const RenderTaskId&) const = default;
  constexpr auto operator<=>(const RenderTaskId&) const = default;
  VX_HASH_FIELDS(index)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "RenderTaskId").field(index).finish(); }
};

}  // namespace vexil
