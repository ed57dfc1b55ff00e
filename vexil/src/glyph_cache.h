// The glyph cache: for every font instance in use, which glyphs have been rasterised and where
// their pixels live in the texture cache. It keeps the bytes of cached glyph pixels under a budget
// by dropping the glyphs of the least recently used instances first, handing their texture
// entries back to the texture cache. Lives in the resource cache on the render-backend thread:
// the glyph rasterizer fills it (through `BoundGlyphCache`), glyph fetching for batching reads it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>

#include "base/hash.h"
#include "vexil/src/frame_id.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_format.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/resource_class_cache.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/texture_cache_handle.h"

namespace vexil {

struct GlyphCacheEntry {
  // Rasterised, with pixels in the texture cache.
  struct Cached {
    TextureCacheHandle texture_cache_handle;
    GlyphFormat format = GlyphFormat::Alpha;
  };
  // The glyph has no pixels.
  struct Blank {};
  // Rasterisation was requested; the result is not stored yet.
  struct Pending {};

  std::variant<Cached, Blank, Pending> value;

  // The byte tag: 0–5 the format of a cached glyph, 6 blank, 7 pending.
  uint8_t tag() const;
};

// The glyphs of one font instance.
struct GlyphKeyCache {
  // `bytes_used` holds this while the count must be redone: glyphs were added since it was made.
  static constexpr uint64_t kRecountBytes = std::numeric_limits<uint64_t>::max();

  ResourceClassCache<GlyphKey, GlyphCacheEntry> glyphs;
  // Raised by the texture cache when it evicts an entry of one of these glyphs.
  EvictionNotice eviction_notice;
  // On the process-wide clock, as the texture cache ages glyph entries: the least recently used
  // order holds across documents.
  GlobalFrameId last_frame_used;
  uint64_t bytes_used = 0;

  // Hands every live texture entry back to the texture cache (it goes at the next expiry), drops
  // every glyph and returns the bytes they held.
  uint64_t clear_glyphs(TextureCache& texture_cache);
  // Drops cached glyphs until more than `bytes_to_free` bytes are freed, keeping blank ones, ones
  // whose texture entry was evicted (left to `clear_evicted`) and, with `keep_recent`, ones whose
  // texture entry was used in `current_frame` or the frame before. Pending glyphs go, freeing
  // nothing. Returns the bytes freed.
  uint64_t prune_glyphs(bool keep_recent, uint64_t bytes_to_free, TextureCache& texture_cache,
                        GlobalFrameId current_frame);
  // After an eviction or an addition: drops the glyphs whose texture entry was evicted and the
  // blank ones (so that they are asked for again), and recounts the bytes.
  void clear_evicted(const TextureCache& texture_cache);
  // Bytes of a glyph's texture entry at its format; 0 for an evicted one.
  static uint64_t glyph_size(const TextureCache& texture_cache, const TextureCacheHandle& handle);
};

class GlyphCache {
 public:
  explicit GlyphCache(uint64_t max_bytes_used) : max_bytes_used_(max_bytes_used) {}

  // The instance's key cache, created empty when missing; its last use becomes the current frame.
  GlyphKeyCache& get_glyph_key_cache_for_font_mut(const FontInstance& font);
  // Fatal "BUG: Unable to find glyph key cache!" for an instance that never asked for glyphs.
  const GlyphKeyCache& get_glyph_key_cache_for_font(const FontInstance& font) const;
  const GlyphKeyCache* find_glyph_key_cache(const FontInstance& font) const;

  // Forgets every glyph of every instance.
  void clear();
  // Empties the key caches of the instances `drop` picks, handing their texture entries back,
  // and removes them.
  void clear_fonts(absl::FunctionRef<bool(const FontInstance&)> drop, TextureCache& texture_cache);

  // Recounts the instances that saw evictions, prunes the least recently used ones while the
  // bytes in use reach the budget, and removes the key caches left without glyphs, queueing their
  // instances for deletion in every font context.
  void begin_frame(const FrameStamp& stamp, TextureCache& texture_cache,
                   GlyphRasterizer& glyph_rasterizer);

  // The process-wide number of the frame begun last (any document's).
  GlobalFrameId current_frame() const { return current_frame_; }
  uint64_t bytes_used() const { return bytes_used_; }
  uint64_t max_bytes_used() const { return max_bytes_used_; }
  size_t key_cache_count() const { return glyph_key_caches_.size(); }

 private:
  // Boxed: `BoundGlyphCache` hands out references that outlive later insertions.
  HashMap<FontInstance, std::unique_ptr<GlyphKeyCache>> glyph_key_caches_;
  GlobalFrameId current_frame_;
  uint64_t bytes_used_ = 0;
  uint64_t max_bytes_used_;
};

// The glyph cache as the rasterizer fills it during one request or resolution, with the texture
// and GPU caches that its glyphs live in. Short-lived: made for one call.
class BoundGlyphCache final : public GlyphCacheAccess {
 public:
  BoundGlyphCache(GlyphCache& glyph_cache, TextureCache& texture_cache, GpuCache& gpu_cache)
      : glyph_cache_(glyph_cache), texture_cache_(texture_cache), gpu_cache_(gpu_cache) {}

  GlyphKeyCacheAccess& key_cache_for_font(const FontInstance& font) override;

 private:
  class BoundKeyCache final : public GlyphKeyCacheAccess {
   public:
    BoundKeyCache(GlyphKeyCache& cache, TextureCache& texture_cache, GpuCache& gpu_cache)
        : cache_(cache), texture_cache_(texture_cache), gpu_cache_(gpu_cache) {}

    bool keep_if_known(GlyphKey key) override;
    void mark_pending(GlyphKey key) override;
    void store_cached(GlyphKey key, GlyphUpload upload, GlyphFormat format) override;
    void mark_blank(GlyphKey key) override;
    const GlyphKeyCache* cache() const { return &cache_; }

   private:
    GlyphKeyCache& cache_;
    TextureCache& texture_cache_;
    GpuCache& gpu_cache_;
  };

  GlyphCache& glyph_cache_;
  TextureCache& texture_cache_;
  GpuCache& gpu_cache_;
  // One per key cache reached, looked up by the cache it binds (a call reaches only a few).
  std::vector<std::unique_ptr<BoundKeyCache>> bound_;
};

}  // namespace vexil
