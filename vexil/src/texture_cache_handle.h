// The handle by which users of the texture cache keep an entry from frame to frame, and the
// eviction rule of an entry. Kept light so that the frame side can hold handles without the
// texture cache itself.
#pragma once

#include <cstdint>

#include "vexil/src/freelist.h"

namespace vexil {

namespace texture_cache {
// Marker type of texture-cache entry handles.
struct CacheEntryMarker {};
}  // namespace texture_cache

// A weak handle to a texture-cache entry. The default handle names no entry.
using TextureCacheHandle = WeakHandle<texture_cache::CacheEntryMarker>;

enum class EvictionPolicy : uint8_t {
  Auto = 0,    // evicted by age
  Manual = 1,  // never evicted by age
  Eager = 2,   // evicted when not used in the document's previous frame
};

}  // namespace vexil
