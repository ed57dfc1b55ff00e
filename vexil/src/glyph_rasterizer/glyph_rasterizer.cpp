/*
 * Turns requested glyph keys into bitmaps and hands them to the glyph cache. `request_glyphs`
 * marks unknown keys Pending and rasterises them, here or in a pool job; either way one batch goes
 * into the channel. `resolve_glyphs` receives as many batches as the pending count says and stores
 * each glyph as cached or blank. Font changes reach the contexts through `async_for_each`, and
 * removals wait until the channel is drained, so that glyphs requested earlier still find their
 * font.
 */
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"

namespace vexil {
namespace {

constexpr std::string_view kTarget = "vexil::glyph_rasterizer";

// The glyph-flashing tint of this thread: the low byte of state × 22695477 + 1, once per glyph.
uint8_t next_flash_tint() {
  thread_local uint32_t state = 0;
  // The state starts at 0 on each thread, so a thread's first two tints are 1 and 54.
  state = state * 22695477u + 1u;
  return static_cast<uint8_t>(state);
}

// One glyph, on the calling thread's own context.
GlyphJob rasterize_one(FontContexts& contexts, const FontInstance& font, GlyphKey key) {
  // The context's lock ends with this lambda, so tinting and downscaling below hold up no other
  // user of the context.
  GlyphRasterResult result = [&] {
    FontContexts::Locked context = contexts.lock_current_context();
    return context->rasterize_glyph(font, key);
  }();
  if (auto* bitmap = std::get_if<GlyphBitmap>(&result)) {
    VX_ASSERT(bitmap->bytes.size() ==
              static_cast<size_t>(bitmap->width) * static_cast<size_t>(bitmap->height) * 4);
    VX_ASSERT(bitmap->left == std::floor(bitmap->left) && bitmap->top == std::floor(bitmap->top));
    if (GLYPH_FLASHING.load(std::memory_order_relaxed)) flash_glyph(*bitmap, next_flash_tint());
    if (bitmap->format == GlyphFormat::Bitmap || bitmap->format == GlyphFormat::ColorBitmap)
      downscale_bitmap_glyph(*bitmap, font.transform);
  }
  return GlyphJob{key, std::move(result)};
}

}  // namespace

// ---- Font contexts ----

FontContexts::Locked FontContexts::lock_context(std::optional<size_t> worker_index) {
  if (!worker_index) return Locked(shared_context_.mutex, shared_context_.context.get());
  VX_ASSERT(*worker_index < worker_contexts_.size());
  Slot& slot = *worker_contexts_[*worker_index];
  return Locked(slot.mutex, slot.context.get());
}

FontContexts::Locked FontContexts::lock_current_context() {
  return lock_context(workers_->current_thread_index());
}

void FontContexts::for_each_locked(FontContexts& contexts,
                                   const std::function<void(FontContext&)>& f,
                                   const std::function<void()>& locked) {
  // The fixed order, shared first and then the workers by index, is the only place that holds
  // several context locks.
  std::vector<Slot*> slots;
  slots.reserve(contexts.worker_contexts_.size() + 1);
  slots.push_back(&contexts.shared_context_);
  for (auto& slot : contexts.worker_contexts_) slots.push_back(slot.get());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(slots.size());
  for (Slot* slot : slots) locks.emplace_back(slot->mutex);
  // All locks are taken before the caller is told, so work it starts afterwards cannot get a
  // context ahead of this change.
  locked();
  for (size_t i = 0; i < slots.size(); ++i) {
    f(*slots[i]->context);
    locks[i].unlock();
  }
}

// The caller must hold no context lock: the job needs them all before it reports back, so both
// would wait forever.
void FontContexts::async_for_each(std::function<void(FontContext&)> f) {
  // Each call has its own flag, so that two callers never wake on each other's job.
  struct Handshake {
    std::mutex mutex;
    std::condition_variable cond;
    bool locked = false;
  };
  // Shared because the job notifies after releasing the mutex: the caller may already have seen
  // the flag and returned by then, and a handshake on its stack would be gone.
  auto handshake = std::make_shared<Handshake>();
  auto tell_locked = [handshake] {
    {
      std::lock_guard lock(handshake->mutex);
      handshake->locked = true;
    }
    handshake->cond.notify_all();
  };
  // On a pool thread the job could wait behind this very thread; it is run here instead.
  if (workers_->current_thread_index()) {
    for_each_locked(*this, f, tell_locked);
    return;
  }
  std::unique_lock lock(handshake->mutex);
  workers_->spawn([self = shared_from_this(), f = std::move(f), tell_locked] {
    for_each_locked(*self, f, tell_locked);
  });
  handshake->cond.wait(lock, [&] { return handshake->locked; });
}

// ---- Bitmap treatment ----

void flash_glyph(GlyphBitmap& bitmap, uint8_t r) {
  // All four channels are tinted, alpha included. The result fits a byte: with r = 54, a byte of 0
  // becomes 54 and 255 becomes 201 + 54 = 255.
  for (uint8_t& b : bitmap.bytes.span()) b = static_cast<uint8_t>((b * (256 - r)) / 256 + r);
}

void downscale_bitmap_glyph(GlyphBitmap& bitmap, const FontTransform& transform) {
  const FontTransformScale scale = compute_scale(transform);
  const float m = std::max(scale.x, scale.y);
  uint32_t n = 0;
  // Doubling the scale makes up for each halving of the pixels. With scale 1 and m = 0.2 the
  // product goes 0.2, 0.4, 0.8, so n is 2 and blocks are 4 × 4. A zero or NaN product ends the
  // loop at once.
  while (bitmap.scale * m > 0 && bitmap.scale * m <= 0.5f && n < 30) {
    bitmap.scale *= 2;
    ++n;
  }
  if (n == 0) return;
  const int64_t block = int64_t{1} << n;
  const int64_t old_w = bitmap.width;
  const int64_t old_h = bitmap.height;
  // Rounded up so that partial blocks at the right and bottom edges keep their pixels: with blocks
  // of 4, 10 × 7 becomes 3 × 2.
  const int64_t new_w = (old_w + block - 1) / block;
  const int64_t new_h = (old_h + block - 1) / block;
  ByteBuf out(static_cast<size_t>(new_w * new_h * 4));
  for (int64_t y = 0; y < new_h; ++y) {
    for (int64_t x = 0; x < new_w; ++x) {
      uint64_t sum[4] = {0, 0, 0, 0};
      uint64_t count = 0;
      for (int64_t sy = y * block; sy < std::min(old_h, (y + 1) * block); ++sy) {
        for (int64_t sx = x * block; sx < std::min(old_w, (x + 1) * block); ++sx) {
          const uint8_t* p = &bitmap.bytes[static_cast<size_t>((sy * old_w + sx) * 4)];
          for (int ch = 0; ch < 4; ++ch) sum[ch] += p[ch];
          // Edge blocks average just the pixels they cover; as the new size is rounded up, each
          // block covers at least one, so the division below never sees a count of 0.
          ++count;
        }
      }
      uint8_t* q = &out[static_cast<size_t>((y * new_w + x) * 4)];
      for (int ch = 0; ch < 4; ++ch) q[ch] = static_cast<uint8_t>((sum[ch] + count / 2) / count);
    }
  }
  bitmap.bytes = std::move(out);
  bitmap.width = static_cast<int32_t>(new_w);
  bitmap.height = static_cast<int32_t>(new_h);
  // Offsets are in bitmap pixels, so they shrink as the scale grows: left −6 at scale 1 becomes
  // −1.5 at scale 4, the same distance when multiplied out.
  bitmap.left /= static_cast<float>(block);
  bitmap.top /= static_cast<float>(block);
}

// ---- The rasterizer ----

GlyphRasterizer::GlyphRasterizer(Token, std::shared_ptr<WorkerPool> workers,
                                 std::shared_ptr<FontContexts> contexts,
                                 api::ChannelPair<GlyphJobBatch> channel)
    : workers_(std::move(workers)),
      font_contexts_(std::move(contexts)),
      glyph_rx_(std::move(channel.receiver)),
      glyph_tx_(std::make_shared<const api::Sender<GlyphJobBatch>>(std::move(channel.sender))) {}

Result<std::unique_ptr<GlyphRasterizer>, std::string> GlyphRasterizer::new_(
    std::shared_ptr<WorkerPool> workers) {
  using R = Result<std::unique_ptr<GlyphRasterizer>, std::string>;
  auto channel = api::channel<GlyphJobBatch>();
  auto contexts = std::make_shared<FontContexts>(FontContexts::Token{}, *workers);
  auto shared = FontContext::new_();
  if (shared.is_err()) return R::err(shared.error());
  contexts->shared_context_.context = std::move(shared).value();
  for (size_t i = 0; i < workers->num_threads(); ++i) {
    auto context = FontContext::new_();
    if (context.is_err()) return R::err(context.error());
    auto slot = std::make_unique<FontContexts::Slot>();
    slot->context = std::move(context).value();
    contexts->worker_contexts_.push_back(std::move(slot));
  }
  return R::ok(std::make_unique<GlyphRasterizer>(Token{}, std::move(workers), std::move(contexts),
                                                 std::move(channel)));
}

void GlyphRasterizer::add_font(const api::FontKey& key, const api::FontTemplate& font) {
  // A deletion of the key still queued would otherwise take the new font out again.
  std::erase(fonts_to_remove_, key);
  font_contexts_->async_for_each(
      [key, font](FontContext& context) { context.add_font(key, font); });
}

void GlyphRasterizer::delete_font(const api::FontKey& key) { fonts_to_remove_.push_back(key); }

void GlyphRasterizer::delete_font_instance(const FontInstance& font) {
  font_instances_to_remove_.push_back(font);
}

void GlyphRasterizer::request_glyphs(GlyphCacheAccess& glyph_cache, const FontInstance& font,
                                     std::span<const GlyphKey> keys) {
  bool font_loaded = false;
  if (font.base) {
    // This scope must end before rasterising: on a non-pool thread `rasterize_one` locks the same
    // mutex, which is not recursive. Taking the lock also waits for an `add_font` job still at
    // work on the shared context, so a font just added is seen here.
    FontContexts::Locked shared = font_contexts_->lock_context(std::nullopt);
    font_loaded = shared->has_font(font.base->font_key);
  }

  GlyphKeyCacheAccess& key_cache = glyph_cache.key_cache_for_font(font);
  std::vector<GlyphKey> new_glyphs;
  for (const GlyphKey key : keys) {
    if (key_cache.keep_if_known(key)) continue;
    new_glyphs.push_back(key);
    // Marked at once, so that a key repeated in the same request is found Pending and rasterised
    // once.
    key_cache.mark_pending(key);
  }
  if (new_glyphs.empty()) return;

  if (!font_loaded) {
    // The font was never added, or could not be loaded: its glyphs draw nothing, and being
    // Blank they are not asked for again.
    VX_WARN(kTarget, "{} glyphs requested of font {}, which is not loaded; they draw nothing",
            new_glyphs.size(),
            font.base ? debug_string(font.base->font_key) : std::string("(none)"));
    for (const GlyphKey key : new_glyphs) key_cache.mark_blank(key);
    return;
  }

  // Counts requests, not glyphs: each must send exactly one batch, or `resolve_glyphs` would wait
  // for one that does not come.
  ++pending_glyph_requests_;
  if (new_glyphs.size() >= kMinGlyphsForPool) {
    workers_->spawn([workers = workers_.get(), contexts = font_contexts_, tx = glyph_tx_, font,
                     keys = std::move(new_glyphs)] {
      GlyphJobBatch batch{font,
                          workers->parallel_map(std::span<const GlyphKey>(keys), [&](GlyphKey key) {
                            return rasterize_one(*contexts, font, key);
                          })};
      // A rasterizer that went away no longer waits for it.
      (void)tx->send(std::move(batch));
    });
    return;
  }
  // Small batches are finished here but still go through the channel, so their glyphs stay Pending
  // until `resolve_glyphs` stores them like the others.
  GlyphJobBatch batch{font, {}};
  batch.jobs.reserve(new_glyphs.size());
  for (const GlyphKey key : new_glyphs)
    batch.jobs.push_back(rasterize_one(*font_contexts_, font, key));
  (void)glyph_tx_->send(std::move(batch));
}

void GlyphRasterizer::resolve_glyphs(GlyphCacheAccess& glyph_cache) {
  while (pending_glyph_requests_ > 0) {
    --pending_glyph_requests_;
    auto received = glyph_rx_.recv();
    if (received.is_err()) fatal("BUG: Should be glyphs pending!");
    GlyphJobBatch batch = std::move(received).value();
    // Uploads follow key order, whatever order the jobs finished in.
    std::stable_sort(batch.jobs.begin(), batch.jobs.end(),
                     [](const GlyphJob& a, const GlyphJob& b) { return a.key < b.key; });
    // Batches are taken as they arrive, so key order holds within one batch but not across
    // several.
    GlyphKeyCacheAccess& key_cache = glyph_cache.key_cache_for_font(batch.font);
    for (GlyphJob& job : batch.jobs) {
      auto* bitmap = std::get_if<GlyphBitmap>(&job.result);
      // Failed and empty glyphs are stored as Blank, since a Pending entry left behind would count
      // as known and not be requested again.
      if (bitmap == nullptr || bitmap->width <= 0 || bitmap->height <= 0) {
        key_cache.mark_blank(job.key);
        continue;
      }
      // The top counts upward from the baseline while device y points down, hence the sign: a top
      // of 12 is passed as −12.
      GlyphUpload upload{
          api::ImageDescriptor::new_(bitmap->width, bitmap->height, api::ImageFormat::BGRA8, 0),
          TextureFilter::Linear,
          SharedBytes(std::move(bitmap->bytes)),
          {bitmap->left, -bitmap->top, bitmap->scale},
      };
      key_cache.store_cached(job.key, std::move(upload), bitmap->format);
    }
  }

  if (fonts_to_remove_.empty() && font_instances_to_remove_.empty()) return;
  font_contexts_->async_for_each(
      [fonts = std::move(fonts_to_remove_),
       instances = std::move(font_instances_to_remove_)](FontContext& context) {
        for (const api::FontKey& key : fonts) context.delete_font(key);
        for (const FontInstance& instance : instances) context.delete_font_instance(instance);
      });
  // Moving from a vector leaves its contents unspecified, so both are cleared to start the next
  // queues empty.
  fonts_to_remove_.clear();
  font_instances_to_remove_.clear();
}

std::optional<GlyphDimensions> GlyphRasterizer::get_glyph_dimensions(const FontInstance& font,
                                                                     GlyphKey key) {
  FontContexts::Locked shared = font_contexts_->lock_context(std::nullopt);
  return shared->get_glyph_dimensions(font, key);
}

std::optional<uint32_t> GlyphRasterizer::get_glyph_index(const api::FontKey& key,
                                                         uint32_t character) {
  // Uses the shared context even on a pool thread, holding its lock until the answer is computed.
  FontContexts::Locked shared = font_contexts_->lock_context(std::nullopt);
  return shared->get_glyph_index(key, character);
}

}  // namespace vexil
