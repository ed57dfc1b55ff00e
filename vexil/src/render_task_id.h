// The index of a render task in its frame's render-task graph, and the handle of an entry of the
// render-task cache. Kept free of heavy includes so that batch keys, targets, frame-side records
// and the renderer can name a task or a cached drawing without including the graph or the cache.
#pragma once

#include <compare>
#include <cstdint>

#include "base/debug_form.h"
#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/freelist.h"

namespace vexil {

// Position in `RenderTaskGraph::tasks`. The shaders address a task by this index as u16.
struct RenderTaskId {
  uint32_t index = 0;

  constexpr bool operator==(const RenderTaskId&) const = default;
  constexpr auto operator<=>(const RenderTaskId&) const = default;
  VX_HASH_FIELDS(index)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "RenderTaskId").field(index).finish(); }
};

namespace render_task_cache {
// Marker type of render-task cache entry handles.
struct CacheEntryMarker {};
}  // namespace render_task_cache

// An entry of the render-task cache: its slot and the epoch the slot had when the entry was made.
// It goes stale once the entry is pruned.
using RenderTaskCacheEntryHandle = WeakHandle<render_task_cache::CacheEntryMarker>;

// What a producer keeps of its last request of one cached drawing: the size it asked for and the
// entry it got. While that entry lives and the size is the same, a request of the same key goes
// straight to it without searching the cache's map. A producer keeps one per key it asks for,
// and the rest of that key must not change between requests.
struct RenderTaskCacheHint {
  geom::DeviceIntSize size;
  RenderTaskCacheEntryHandle handle;  // the default handle names no entry
};

}  // namespace vexil
