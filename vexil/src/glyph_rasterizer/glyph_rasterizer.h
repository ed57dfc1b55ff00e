// The glyph rasterizer: turns the glyphs that text runs ask for into pixels for the texture
// cache. New glyphs of a request are rasterised at once on the calling thread (up to 7) or as one
// job on the worker pool (8 or more); `resolve_glyphs` waits for every outstanding request and
// stores the results, uploads in key order. It owns the font contexts, one per pool thread and a
// shared one, and keeps them in step when fonts are added and removed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_bitmap.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/platform/freetype/font.h"
#include "vexil/src/texture_sampling.h"
#include "vexil/src/worker_pool.h"
#include "vexil_api/src/channel.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/host_interfaces.h"
#include "vexil_api/src/image.h"

namespace vexil {

// Process-wide switch, set by the render backend from the debug flag `GLYPH_FLASHING`: every glyph
// rasterised while it is on is tinted towards a pseudo-random grey, so that fresh glyphs show.
inline std::atomic<bool> GLYPH_FLASHING{false};

struct GlyphJob {
  GlyphKey key;
  GlyphRasterResult result;
};

// What one request produced; travels on the glyph channel.
struct GlyphJobBatch {
  FontInstance font;
  std::vector<GlyphJob> jobs;
};

// How a rasterised glyph is put into the texture cache. The upload is always a new texture-cache
// entry for the whole image, sampled as a plain rectangle, evicted automatically and carrying the
// eviction notice of the glyph's key cache.
struct GlyphUpload {
  api::ImageDescriptor descriptor;  // width × height, BGRA8, no stride, offset 0
  TextureFilter filter = TextureFilter::Linear;
  SharedBytes bytes;
  std::array<float, 3> user_data{};  // left, −top, scale
};

// One font instance's glyphs in the glyph cache, and the texture cache behind them, as the
// rasterizer uses them.
class GlyphKeyCacheAccess {
 public:
  virtual ~GlyphKeyCacheAccess() = default;
  // True when the glyph needs no rasterising: it is Blank or Pending, or Cached with a texture
  // entry that is still valid, which this keeps alive for the frame (its last-used stamp and UV
  // blocks refreshed). False for a missing glyph or one whose texture entry was evicted.
  virtual bool keep_if_known(GlyphKey key) = 0;
  // Enters the glyph as Pending; the key cache's byte count must then be recounted.
  virtual void mark_pending(GlyphKey key) = 0;
  // Uploads the glyph and enters it as Cached with its texture-cache handle and format.
  virtual void store_cached(GlyphKey key, GlyphUpload upload, GlyphFormat format) = 0;
  // Enters the glyph as Blank: it has no pixels and is not asked for again.
  virtual void mark_blank(GlyphKey key) = 0;
};

class GlyphCacheAccess {
 public:
  virtual ~GlyphCacheAccess() = default;
  // The key cache of the instance, created empty when missing; its last use becomes the current
  // frame.
  virtual GlyphKeyCacheAccess& key_cache_for_font(const FontInstance& font) = 0;
};

// The font contexts, each behind its own mutex: one per pool thread, used by that thread, and a
// shared one for every other thread. Shared by the rasterizer and its jobs; used while the
// rasterizer's pool exists.
class FontContexts : public std::enable_shared_from_this<FontContexts> {
  // Lets only the rasterizer make the contexts, through std::make_shared.
  struct Token {
    explicit Token() = default;
  };
  friend class GlyphRasterizer;

 public:
  FontContexts(Token, WorkerPool& workers) : workers_(&workers) {}
  // A context held under its mutex.
  class Locked {
   public:
    FontContext* operator->() const { return context_; }
    FontContext& operator*() const { return *context_; }

   private:
    friend class FontContexts;
    Locked(std::mutex& mutex, FontContext* context) : lock_(mutex), context_(context) {}
    std::unique_lock<std::mutex> lock_;
    FontContext* context_;
  };

  // With an index, that worker's context (the index must be below `num_worker_contexts`);
  // without, the shared one.
  Locked lock_context(std::optional<size_t> worker_index);
  // The context of the calling thread: its own on a pool thread, else the shared one.
  Locked lock_current_context();
  size_t num_worker_contexts() const { return worker_contexts_.size(); }
  WorkerPool& workers() const { return *workers_; }

  // Applies `f` to every context, the shared one first and then the workers' in index order, in
  // a job on the pool. Returns once that job holds every context's lock, so that any glyph job
  // queued afterwards finds `f` applied to its context before it can use it.
  void async_for_each(std::function<void(FontContext&)> f);

 private:
  struct Slot {
    std::mutex mutex;
    std::unique_ptr<FontContext> context;
  };

  // Locks every context in the fixed order, tells `locked` and applies `f` to each in turn.
  static void for_each_locked(FontContexts& contexts, const std::function<void(FontContext&)>& f,
                              const std::function<void()>& locked);

  std::vector<std::unique_ptr<Slot>> worker_contexts_;
  Slot shared_context_;
  // Not owned: the rasterizer owns the pool, and jobs only run while it exists. Jobs keep the
  // contexts alive, never the pool, so a pool is never dropped by one of its own workers.
  WorkerPool* workers_;
};

class GlyphRasterizer {
  // Lets only `new_` call the constructor, through std::make_unique.
  struct Token {
    explicit Token() = default;
  };

 public:
  GlyphRasterizer(Token, std::shared_ptr<WorkerPool> workers,
                  std::shared_ptr<FontContexts> contexts, api::ChannelPair<GlyphJobBatch> channel);
  // Creates the shared font context and one per pool thread; the first failure is returned.
  static Result<std::unique_ptr<GlyphRasterizer>, std::string> new_(
      std::shared_ptr<WorkerPool> workers);

  // Makes the font known to every font context, replacing what the key held, and cancels a
  // queued deletion of the key; returns once every context is locked for it.
  void add_font(const api::FontKey& key, const api::FontTemplate& font);
  // Queued, and removed from every context at the end of the next `resolve_glyphs`.
  void delete_font(const api::FontKey& key);
  void delete_font_instance(const FontInstance& font);

  // Asks for the glyphs of `keys` that are not yet known to the glyph cache.
  void request_glyphs(GlyphCacheAccess& glyph_cache, const FontInstance& font,
                      std::span<const GlyphKey> keys);
  // Waits for every request made since the last call and stores its glyphs, then flushes the
  // deletion queues to every context.
  void resolve_glyphs(GlyphCacheAccess& glyph_cache);

  // Answered by the shared context.
  std::optional<GlyphDimensions> get_glyph_dimensions(const FontInstance& font, GlyphKey key);
  std::optional<uint32_t> get_glyph_index(const api::FontKey& key, uint32_t character);

  const std::shared_ptr<FontContexts>& font_contexts() const { return font_contexts_; }
  const std::shared_ptr<WorkerPool>& workers() const { return workers_; }

 private:
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<FontContexts> font_contexts_;
  size_t pending_glyph_requests_ = 0;  // touched only by the owning thread
  api::Receiver<GlyphJobBatch> glyph_rx_;
  std::shared_ptr<const api::Sender<GlyphJobBatch>> glyph_tx_;
  std::vector<api::FontKey> fonts_to_remove_;
  std::vector<FontInstance> font_instances_to_remove_;
};

// Requests of this many new glyphs or more are rasterised on the pool.
inline constexpr size_t kMinGlyphsForPool = 8;

// Bitmap glyphs drawn at half their size or less are halved until they are not: the per-channel
// rounded average of each 2ⁿ × 2ⁿ block, with left, top and the drawing scale adjusted.
void downscale_bitmap_glyph(GlyphBitmap& bitmap, const FontTransform& transform);

// Tints every byte b towards r: (b × (256 − r)) / 256 + r.
void flash_glyph(GlyphBitmap& bitmap, uint8_t r);

}  // namespace vexil
