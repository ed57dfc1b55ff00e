#include "vexil/src/internal_types.h"

#include "base/fatal.h"

#include <algorithm>

namespace vexil {

void debug_fmt(DebugOut& out, Swizzle swizzle) {
  switch (swizzle) {
    case Swizzle::Rgba: out.write("Rgba"); return;
    case Swizzle::Bgra: out.write("Bgra"); return;
  }
  out.write(fmt::format("Swizzle({})", static_cast<unsigned>(swizzle)));
}

TextureAllocation* TextureUpdateList::pending_entry(CacheTextureId id) {
  auto it = std::find_if(allocations.begin(), allocations.end(),
                         [&](const TextureAllocation& a) { return a.id == id; });
  return it == allocations.end() ? nullptr : &*it;
}

void TextureUpdateList::push_alloc(CacheTextureId id, const TextureAllocInfo& info) {
  allocations.push_back({id, TextureAllocationKind::Alloc, info});
}

void TextureUpdateList::push_realloc(CacheTextureId id, const TextureAllocInfo& info) {
  if (TextureAllocation* entry = pending_entry(id)) {
    if (entry->kind == TextureAllocationKind::Free) fatal("Reallocating freed texture");
    entry->info = info;
    return;
  }
  if (cancelled_allocs.contains(id)) fatal("Reallocating freed texture");
  allocations.push_back({id, TextureAllocationKind::Realloc, info});
}

void TextureUpdateList::push_reset(CacheTextureId id, const TextureAllocInfo& info) {
  if (TextureAllocation* entry = pending_entry(id)) {
    switch (entry->kind) {
      case TextureAllocationKind::Free: fatal("Resetting freed texture");
      case TextureAllocationKind::Realloc: entry->kind = TextureAllocationKind::Reset; break;
      case TextureAllocationKind::Alloc:
      case TextureAllocationKind::Reset: break;
    }
    entry->info = info;
    return;
  }
  if (cancelled_allocs.contains(id)) fatal("Resetting freed texture");
  allocations.push_back({id, TextureAllocationKind::Reset, info});
}

void TextureUpdateList::push_free(CacheTextureId id) {
  updates.erase(id);

  auto it = std::find_if(allocations.begin(), allocations.end(),
                         [&](const TextureAllocation& a) { return a.id == id; });
  if (it != allocations.end()) {
    TextureAllocationKind kind = it->kind;
    allocations.erase(it);
    switch (kind) {
      case TextureAllocationKind::Alloc:
        // The renderer never hears of this texture.
        cancelled_allocs.insert(id);
        return;
      case TextureAllocationKind::Free: fatal("Double free");
      case TextureAllocationKind::Realloc:
      case TextureAllocationKind::Reset: break;
    }
  } else if (cancelled_allocs.contains(id)) {
    fatal("Double free");
  }
  allocations.push_back({id, TextureAllocationKind::Free, {}});
}

void TextureUpdateList::push_update(CacheTextureId id, TextureCacheUpdate update) {
  updates[id].push_back(std::move(update));
}

void TextureUpdateList::push_debug_clear(CacheTextureId id, geom::DeviceIntPoint origin,
                                         int32_t width, int32_t height, int32_t layer_index) {
  push_update(id, TextureCacheUpdate{
                      .source = UploadSource{UploadSource::DebugClear{}},
                      .rect = geom::DeviceIntRect{origin, {width, height}},
                      .stride = std::nullopt,
                      .offset = 0,
                      .layer_index = layer_index,
                      .format_override = std::nullopt,
                  });
}

}  // namespace vexil
