/*
 * Keeps track of rasterised glyphs per font instance, while their pixels live in the texture
 * cache, which can evict them independently. At the start of a frame the entries whose textures
 * are gone are dropped, the bytes held are summed and, at or above the limit, glyphs are freed
 * from the least recently used instances first. The rasterizer's view then asks whether a glyph is
 * known, marks it pending and stores a texture or a blank as the result. Marking a glyph pending
 * also invalidates its instance's byte count, which the next frame start works out again.
 */
#include "vexil/src/glyph_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "vexil_api/src/image.h"

namespace vexil {

// A cached entry's tag is its format's number, so formats must stay clear of 6 and 7 to remain
// distinguishable from blank and pending entries.
uint8_t GlyphCacheEntry::tag() const {
  if (const auto* cached = std::get_if<Cached>(&value)) return static_cast<uint8_t>(cached->format);
  return std::holds_alternative<Blank>(value) ? 6 : 7;
}

// ---- One instance's glyphs ----

uint64_t GlyphKeyCache::glyph_size(const TextureCache& texture_cache,
                                   const TextureCacheHandle& handle) {
  const CacheEntry* entry = texture_cache.entry(handle);
  if (!entry) return 0;
  // Negative sizes are clamped before widening, since they would turn into huge unsigned numbers.
  // A 10 by 12 glyph at 4 bytes per pixel counts 480.
  return static_cast<uint64_t>(api::bytes_per_pixel(entry->format)) *
         static_cast<uint64_t>(std::max(0, entry->size.width)) *
         static_cast<uint64_t>(std::max(0, entry->size.height));
}

uint64_t GlyphKeyCache::clear_glyphs(TextureCache& texture_cache) {
  uint64_t held = 0;
  for (const auto& [key, entry] : glyphs) {
    const auto* cached = std::get_if<GlyphCacheEntry::Cached>(&entry.value);
    if (!cached || !texture_cache.is_allocated(cached->texture_cache_handle)) continue;
    held += glyph_size(texture_cache, cached->texture_cache_handle);
    // The handle lives in the entry, so the texture has to be released before the map is cleared
    // below.
    texture_cache.mark_unused(cached->texture_cache_handle);
  }
  // A count still to be redone is no count: what the live entries held is what goes.
  if (bytes_used != kRecountBytes) held = bytes_used;
  glyphs.clear();
  bytes_used = 0;
  return held;
}

// Goes through the glyphs in the map's order, not by age, and returns the bytes freed so that the
// caller can lower its total.
uint64_t GlyphKeyCache::prune_glyphs(bool keep_recent, uint64_t bytes_to_free,
                                     TextureCache& texture_cache, GlobalFrameId current_frame) {
  uint64_t freed = 0;
  glyphs.retain([&](const GlyphKey&, const GlyphCacheEntry& entry) {
    // Strictly greater, because the total must fall below the limit and not just reach it: with an
    // excess of 0 one more glyph still has to go.
    if (freed > bytes_to_free) return true;
    if (std::holds_alternative<GlyphCacheEntry::Blank>(entry.value)) return true;
    if (std::holds_alternative<GlyphCacheEntry::Pending>(entry.value)) return false;
    const auto& cached = std::get<GlyphCacheEntry::Cached>(entry.value);
    const CacheEntry* texture = texture_cache.entry(cached.texture_cache_handle);
    if (!texture) return true;  // evicted: `clear_evicted` drops it
    // Keeps glyphs used in this frame or the one before: at frame 10, last access 9 stays and 8
    // may go.
    if (keep_recent && texture->last_access.global_frame_id + 1 >= current_frame) return true;
    freed += glyph_size(texture_cache, cached.texture_cache_handle);
    texture_cache.mark_unused(cached.texture_cache_handle);
    return false;
  });
  // The recount marker is not a number to subtract from, and the minimum keeps the unsigned count
  // from wrapping.
  if (bytes_used != kRecountBytes) bytes_used -= std::min(bytes_used, freed);
  return freed;
}

void GlyphKeyCache::clear_evicted(const TextureCache& texture_cache) {
  const bool evicted = eviction_notice.check();
  // Without an eviction or a pending recount the stored count still holds, and the walk is
  // skipped.
  if (!evicted && bytes_used != kRecountBytes) return;
  uint64_t counted = 0;
  glyphs.retain([&](const GlyphKey&, const GlyphCacheEntry& entry) {
    if (std::holds_alternative<GlyphCacheEntry::Pending>(entry.value)) return true;
    if (std::holds_alternative<GlyphCacheEntry::Blank>(entry.value)) return false;
    const auto& cached = std::get<GlyphCacheEntry::Cached>(entry.value);
    if (!texture_cache.is_allocated(cached.texture_cache_handle)) return false;
    counted += glyph_size(texture_cache, cached.texture_cache_handle);
    return true;
  });
  // Also replaces the recount marker, so the caller can add this up as a real count.
  bytes_used = counted;
}

// ---- The cache ----

GlyphKeyCache& GlyphCache::get_glyph_key_cache_for_font_mut(const FontInstance& font) {
  // The map slot starts as a null pointer for a new font. Holding the cache by pointer keeps its
  // address fixed when the map grows, which the references in the bound caches depend on.
  std::unique_ptr<GlyphKeyCache>& cache = glyph_key_caches_[font];
  if (!cache) cache = std::make_unique<GlyphKeyCache>();
  // This stamp decides the order and the mercy shown when begin_frame has to free memory; the
  // const lookups leave it alone.
  cache->last_frame_used = current_frame_;
  return *cache;
}

const GlyphKeyCache& GlyphCache::get_glyph_key_cache_for_font(const FontInstance& font) const {
  const GlyphKeyCache* cache = find_glyph_key_cache(font);
  if (!cache) fatal("BUG: Unable to find glyph key cache!");
  return *cache;
}

const GlyphKeyCache* GlyphCache::find_glyph_key_cache(const FontInstance& font) const {
  auto it = glyph_key_caches_.find(font);
  return it != glyph_key_caches_.end() ? it->second.get() : nullptr;
}

void GlyphCache::clear() {
  for (auto& [font, cache] : glyph_key_caches_) cache->glyphs.clear();
  glyph_key_caches_.clear();
  bytes_used_ = 0;
}

void GlyphCache::clear_fonts(absl::FunctionRef<bool(const FontInstance&)> drop,
                             TextureCache& texture_cache) {
  absl::erase_if(glyph_key_caches_, [&](auto& item) {
    if (!drop(item.first)) return false;
    const uint64_t held = item.second->clear_glyphs(texture_cache);
    // The total dates from the start of the frame, so an instance that gained glyphs since can
    // hold more than was counted; the minimum prevents a wrap below zero.
    bytes_used_ -= std::min(bytes_used_, held);
    return true;
  });
}

void GlyphCache::begin_frame(const FrameStamp& stamp, TextureCache& texture_cache,
                             GlyphRasterizer& glyph_rasterizer) {
  // Set first, because the age tests below and the stamps given out during the frame use it.
  current_frame_ = stamp.global_frame_id;

  bytes_used_ = 0;
  for (auto& [font, cache] : glyph_key_caches_) {
    // Has to run before bytes_used is read, or the recount marker would enter the sum.
    cache->clear_evicted(texture_cache);
    bytes_used_ += cache->bytes_used;
  }

  if (bytes_used_ >= max_bytes_used_) {
    // Least recently used first; instances used in the same frame keep the map's order.
    std::vector<GlyphKeyCache*> caches;
    caches.reserve(glyph_key_caches_.size());
    for (auto& [font, cache] : glyph_key_caches_) caches.push_back(cache.get());
    std::stable_sort(caches.begin(), caches.end(),
                     [](const GlyphKeyCache* a, const GlyphKeyCache* b) {
                       return a->last_frame_used < b->last_frame_used;
                     });
    for (GlyphKeyCache* cache : caches) {
      if (bytes_used_ < max_bytes_used_) break;
      const uint64_t excess = bytes_used_ - max_bytes_used_;
      const bool recent = cache->last_frame_used + 1 >= current_frame_;
      // An instance used in this or the previous frame loses only its older glyphs. An older one
      // is cleared whole if it holds no more than the excess: with a limit of 1000 and 1300 held,
      // one of 200 is cleared, and the next, holding 500, is pruned until more than 100 is freed.
      const uint64_t freed =
          recent || excess < cache->bytes_used
              ? cache->prune_glyphs(recent, excess, texture_cache, current_frame_)
              : cache->clear_glyphs(texture_cache);
      bytes_used_ -= std::min(bytes_used_, freed);
    }
  }

  // Runs last to collect the instances emptied by either step above, and the rasterizer lets go of
  // the same fonts.
  absl::erase_if(glyph_key_caches_, [&](const auto& item) {
    if (!item.second->glyphs.empty()) return false;
    glyph_rasterizer.delete_font_instance(item.first);
    return true;
  });
}

// ---- The rasterizer's view ----

GlyphKeyCacheAccess& BoundGlyphCache::key_cache_for_font(const FontInstance& font) {
  GlyphKeyCache& cache = glyph_cache_.get_glyph_key_cache_for_font_mut(font);
  for (const auto& bound : bound_)
    if (bound->cache() == &cache) return *bound;
  // Each cache is bound once, and the pointer keeps the returned reference valid when the vector
  // grows.
  bound_.push_back(std::make_unique<BoundKeyCache>(cache, texture_cache_, gpu_cache_));
  return *bound_.back();
}

// False means the glyph must be rasterised: it is either unknown or its texture was evicted.
bool BoundGlyphCache::BoundKeyCache::keep_if_known(GlyphKey key) {
  const GlyphCacheEntry* entry = cache_.glyphs.try_get(key);
  if (!entry) return false;
  const auto* cached = std::get_if<GlyphCacheEntry::Cached>(&entry->value);
  if (!cached) return true;  // Blank or Pending
  // `request` keeps a live entry for this frame and answers whether it is gone.
  return !texture_cache_.request(cached->texture_cache_handle, gpu_cache_);
}

void BoundGlyphCache::BoundKeyCache::mark_pending(GlyphKey key) {
  cache_.glyphs.insert(key, GlyphCacheEntry{GlyphCacheEntry::Pending{}});
  // The result's size is not known yet, so the count is marked for redoing at the next
  // begin_frame.
  cache_.bytes_used = GlyphKeyCache::kRecountBytes;
}

void BoundGlyphCache::BoundKeyCache::store_cached(GlyphKey key, GlyphUpload upload,
                                                  GlyphFormat format) {
  TextureCacheHandle handle;
  // Fills in the empty handle, so the entry can be inserted only afterwards. The instance's
  // eviction notice goes along for clear_evicted to check.
  texture_cache_.update(handle, upload.descriptor, upload.filter,
                        CachedImageData{CachedImageData::Raw{std::move(upload.bytes)}},
                        upload.user_data, api::DirtyRect::all(), gpu_cache_, cache_.eviction_notice,
                        UvLayout{}, EvictionPolicy::Auto);
  cache_.glyphs.insert(key, GlyphCacheEntry{GlyphCacheEntry::Cached{handle, format}});
}

void BoundGlyphCache::BoundKeyCache::mark_blank(GlyphKey key) {
  // A blank entry counts as known, so keep_if_known does not ask for the glyph again while it
  // stays.
  cache_.glyphs.insert(key, GlyphCacheEntry{GlyphCacheEntry::Blank{}});
}

}  // namespace vexil
