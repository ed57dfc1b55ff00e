/*
 * Keeps render-task entries in a free list of slots, with no pixels behind them. Callers hold weak
 * handles while owned_ keeps the owning ones, so an entry lives until `evict_unused` frees it. The
 * used flag links the calls: placing or requesting an entry sets it, and eviction clears it on the
 * survivors.
 */
#include "tests/support/task_texture_cache/fake_task_texture_cache.h"

#include "base/fatal.h"

namespace vx_test {

using namespace vexil;

bool FakeTaskTextureCache::is_allocated(const TextureCacheHandle& handle) const {
  return entries_.get(handle) != nullptr;
}

void FakeTaskTextureCache::request(const TextureCacheHandle& handle, GpuCache&) {
  requests += 1;
  if (Slot* slot = entries_.get(handle)) slot->used = true;
}

void FakeTaskTextureCache::update_render_task(TextureCacheHandle& handle,
                                              const api::ImageDescriptor& descriptor,
                                              std::array<float, 3> user_data, GpuCache&,
                                              const UvLayout& uv_rect_kind) {
  updates += 1;
  Slot slot{Entry{descriptor, user_data, uv_rect_kind}, true};
  // A live handle keeps its slot, so only the size in its placement can change.
  if (Slot* existing = entries_.get(handle)) {
    *existing = slot;
    return;
  }
  OwnedHandle<Marker> owned = entries_.insert(slot);
  handle = owned.weak();
  owned_.push_back(std::move(owned));
}

RenderTaskTextureCache::Placement FakeTaskTextureCache::placement(
    const TextureCacheHandle& handle) const {
  const Slot* slot = entries_.get(handle);
  if (!slot) fatal("BUG: was dropped from cache or not updated!");
  // Slot 3 gives texture id 4 and a rect starting at (30, 0).
  return Placement{CacheTextureId{handle.index + 1u}, 0,
                   geom::DeviceIntRect{{static_cast<int32_t>(10 * handle.index), 0},
                                       slot->entry.descriptor.size}};
}

void FakeTaskTextureCache::evict_unused() {
  std::vector<OwnedHandle<Marker>> kept;
  for (OwnedHandle<Marker>& owned : owned_) {
    Slot& slot = entries_.get(owned);
    if (slot.used) {
      // A survivor needs a new request or update before the next call.
      slot.used = false;
      kept.push_back(std::move(owned));
    } else {
      entries_.free(std::move(owned));
    }
  }
  owned_ = std::move(kept);
}

}  // namespace vx_test
