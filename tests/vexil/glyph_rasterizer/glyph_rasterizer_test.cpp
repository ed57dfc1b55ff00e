/*
 * Drives the rasterizer through its two-phase protocol: request_glyphs marks unknown glyphs and
 * draws them on the calling thread or on the pool, and resolve_glyphs then waits for the batches
 * and hands the bitmaps to the cache. A fake cache records every state and upload, and a gate can
 * hold all the workers so that a test can tell which thread did the drawing. Further tests cover
 * adding and deleting fonts in the shared and per-worker contexts. The last ones call the bitmap
 * treatments, tinting and downscaling, directly on small fixtures.
 */
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "tests/support/fonts/test_fonts.h"
#include "tests/support/threads/gate.h"

namespace vexil {
namespace {

using api::FontRenderMode;
using test::Gate;

// The glyph cache and the texture cache behind it, as plain maps: the state of each glyph per
// font instance, and every upload in the order it was made.
class FakeGlyphCache : public GlyphCacheAccess {
 public:
  // Evicted is set by a test by hand, to stand for a glyph whose texture has gone while its key is
  // still in the map.
  enum class State { Pending, Blank, Cached, Evicted };
  struct Upload {
    FontInstance font;
    GlyphKey key;
    GlyphUpload upload;
    GlyphFormat format;
  };
  // Stores through owner end up in one list shared by all fonts, so the upload order can be
  // checked across instances.
  struct KeyCache : GlyphKeyCacheAccess {
    FakeGlyphCache* owner = nullptr;
    FontInstance font;
    std::map<GlyphKey, State> glyphs;
    int kept_alive = 0;
    bool recount = false;

    // Pending and Blank glyphs count as known too, which keeps them from being requested twice,
    // but only a Cached one has a texture to keep alive and raises kept_alive. An evicted glyph
    // answers false, just like one that was never seen.
    bool keep_if_known(GlyphKey key) override {
      auto it = glyphs.find(key);
      if (it == glyphs.end() || it->second == State::Evicted) return false;
      if (it->second == State::Cached) ++kept_alive;
      return true;
    }
    void mark_pending(GlyphKey key) override {
      glyphs[key] = State::Pending;
      recount = true;
    }
    void store_cached(GlyphKey key, GlyphUpload upload, GlyphFormat format) override {
      glyphs[key] = State::Cached;
      owner->uploads.push_back({font, key, std::move(upload), format});
    }
    void mark_blank(GlyphKey key) override { glyphs[key] = State::Blank; }
  };

  // Finds the cache by font equality and makes it on first use. Each one lives behind its own
  // unique_ptr, so a reference a test holds stays valid when the vector grows.
  KeyCache& key_cache_for_font(const FontInstance& font) override {
    for (auto& cache : caches)
      if (cache->font == font) return *cache;
    caches.push_back(std::make_unique<KeyCache>());
    caches.back()->owner = this;
    caches.back()->font = font;
    return *caches.back();
  }

  std::vector<std::unique_ptr<KeyCache>> caches;
  std::vector<Upload> uploads;
};

api::FontKey font_key(uint32_t id) { return api::FontKey::new_(api::IdNamespace{1}, id); }

// Sizes are in sixtieths of a pixel, so 16 px becomes 960. The font goes through prepare_font
// before any test uses it as a cache key, so lookups and recorded uploads compare the prepared
// form.
FontInstance make_font(api::FontKey key, float px, FontRenderMode mode = FontRenderMode::Alpha,
                       uint32_t instance_id = 100) {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = api::FontInstanceKey::new_(api::IdNamespace{1}, instance_id);
  base->font_key = key;
  base->size = static_cast<api::Px60>(px * 60);
  base->render_mode = mode;
  FontInstance font{base, {}, mode, 0, api::ColorU::new_(0, 0, 0, 255), base->size};
  FontContext::prepare_font(font);
  return font;
}

// Gives each test a fresh pool of four workers, a rasterizer on it with one font already added,
// and an empty fake cache.
class GlyphRasterizerTest : public testing::Test {
 protected:
  static constexpr size_t kWorkers = 4;

  void SetUp() override {
    WorkerPoolOptions options;
    options.num_threads = kWorkers;
    options.thread_name = [](size_t i) { return "VXWorker#" + std::to_string(i); };
    pool = std::move(WorkerPool::build(std::move(options))).value();
    rasterizer = std::move(GlyphRasterizer::new_(pool)).value();
    rasterizer->add_font(dejavu, dejavu_template());
  }
  void TearDown() override {
    gate.open();  // in case a test left the workers held
  }

  static api::FontTemplate dejavu_template() {
    return api::FontTemplate{
        api::FontTemplate::Raw{vx_test::read_font_file(vx_test::kDejaVuSans), 0}};
  }

  // Glyph keys of the characters, as the shared context maps them.
  std::vector<GlyphKey> keys_of(std::string_view characters, api::FontKey key) {
    // Each key is the bare glyph index with no subpixel step. A character the font does not map
    // makes value() throw, so tests must pass characters the font has.
    std::vector<GlyphKey> keys;
    for (char c : characters) keys.push_back(GlyphKey{rasterizer->get_glyph_index(key, c).value()});
    return keys;
  }
  std::vector<GlyphKey> keys_of(std::string_view characters) { return keys_of(characters, dejavu); }

  // One waiting job per worker occupies the whole pool. The call returns only when all four are
  // waiting, so a job spawned afterwards cannot start until the gate opens.
  void hold_workers() {
    for (size_t i = 0; i < kWorkers; ++i) pool->spawn([this] { gate.wait(); });
    gate.wait_for_waiters(kWorkers);
  }

  // An empty context number means the shared context, and a number means that worker's own. The
  // lock is a temporary and is released before the size is returned.
  std::pair<uint32_t, uint32_t> scratch_size(std::optional<size_t> context) {
    return rasterizer->font_contexts()->lock_context(context)->bitmap_context_size(0);
  }
  bool any_worker_scratch_grew() {
    for (size_t i = 0; i < kWorkers; ++i)
      if (scratch_size(i) != std::pair<uint32_t, uint32_t>{32, 32}) return true;
    return false;
  }

  const api::FontKey dejavu = font_key(1);
  // Declared before the pool and the rasterizer, so it is destroyed after them: jobs on the
  // workers may still refer to it until the pool is gone.
  Gate gate;
  std::shared_ptr<WorkerPool> pool;
  std::unique_ptr<GlyphRasterizer> rasterizer;
  FakeGlyphCache cache;
};

constexpr std::pair<uint32_t, uint32_t> kInitialScratch{32, 32};

// Glyphs of 64 px need more than the initial 32 × 32 scratch buffer, so the context that drew
// them shows it.
TEST_F(GlyphRasterizerTest, SevenNewGlyphsAreRasterisedAtOnceOnTheCallingThread) {
  // The gate stays shut for the whole test body, so resolve_glyphs would hang here if any of the
  // seven glyphs had been left to the pool.
  hold_workers();
  rasterizer->request_glyphs(cache, make_font(dejavu, 64), keys_of("ABCDEFG"));
  // Done before the call returned, on the shared context, with every worker held.
  EXPECT_NE(scratch_size(std::nullopt), kInitialScratch);
  EXPECT_FALSE(any_worker_scratch_grew());
  rasterizer->resolve_glyphs(cache);
  EXPECT_EQ(cache.uploads.size(), 7u);
}

// One glyph more than in the test above moves the batch from the calling thread to the pool.
TEST_F(GlyphRasterizerTest, EightNewGlyphsAreRasterisedOnThePoolAndWaitedForInResolve) {
  hold_workers();
  rasterizer->request_glyphs(cache, make_font(dejavu, 64), keys_of("ABCDEFGH"));
  EXPECT_FALSE(any_worker_scratch_grew());
  EXPECT_TRUE(cache.uploads.empty());
  // The gate has to open before resolve_glyphs, which waits for the batch; the other way round the
  // test would deadlock.
  gate.open();
  rasterizer->resolve_glyphs(cache);
  EXPECT_EQ(cache.uploads.size(), 8u);
  // Which workers take the glyphs is not fixed, so it is enough that some worker's scratch buffer
  // grew, while the shared context's kept its initial size.
  EXPECT_TRUE(any_worker_scratch_grew());
  EXPECT_EQ(scratch_size(std::nullopt), kInitialScratch);
}

TEST_F(GlyphRasterizerTest, KnownGlyphsAreKeptAliveAndOnlyNewOrEvictedOnesRasterised) {
  const FontInstance font = make_font(dejavu, 16);
  const std::vector<GlyphKey> abc = keys_of("ABC");
  // The same glyph twice in one request, and again in the next one before resolving: Pending.
  rasterizer->request_glyphs(cache, font, std::vector<GlyphKey>{abc[0], abc[1], abc[0]});
  rasterizer->request_glyphs(cache, font, std::vector<GlyphKey>{abc[1]});
  auto& key_cache = cache.key_cache_for_font(font);
  EXPECT_TRUE(key_cache.recount);
  EXPECT_EQ(key_cache.glyphs[abc[0]], FakeGlyphCache::State::Pending);
  rasterizer->resolve_glyphs(cache);
  // Four keys were asked for over two requests, but only A and B were new at the time, hence two
  // uploads.
  ASSERT_EQ(cache.uploads.size(), 2u);

  // Now the three glyphs are in three different states: A is evicted and must be drawn again, B is
  // cached and only kept alive, and C is new. The earlier hits on pending glyphs did not raise
  // kept_alive.
  key_cache.glyphs[abc[0]] = FakeGlyphCache::State::Evicted;
  rasterizer->request_glyphs(cache, font, abc);
  rasterizer->resolve_glyphs(cache);
  EXPECT_EQ(key_cache.kept_alive, 1);   // B
  ASSERT_EQ(cache.uploads.size(), 4u);  // A again, and C
  EXPECT_EQ(cache.uploads[2].key, abc[0]);
  EXPECT_EQ(cache.uploads[3].key, abc[2]);
}

TEST_F(GlyphRasterizerTest, BatchesAreUploadedInArrivalOrderEachInUnsignedKeyOrder) {
  const FontInstance small = make_font(dejavu, 16, FontRenderMode::Alpha, 100);
  const FontInstance large = make_font(dejavu, 20, FontRenderMode::Alpha, 101);
  const std::vector<GlyphKey> glyphs = keys_of("ZYXWVUTSRQ");
  // Subpixel steps sit in the top bits: a key with bit 31 set sorts after every other.
  const GlyphKey with_offset{glyphs[9].value | 0x8000'0000u};
  // Six plain glyphs and the one with an offset make seven, few enough to be drawn on the calling
  // thread; the ten of the large font go to the pool. That makes 17 uploads. The offset key goes
  // in first, although it must come out last.
  std::vector<GlyphKey> inline_request(glyphs.begin(), glyphs.begin() + 6);
  inline_request.insert(inline_request.begin(), with_offset);
  rasterizer->request_glyphs(cache, small, inline_request);  // sent before the pool job starts
  rasterizer->request_glyphs(cache, large, glyphs);
  rasterizer->resolve_glyphs(cache);
  ASSERT_EQ(cache.uploads.size(), 17u);

  std::vector<GlyphKey> expected_small = inline_request;
  std::sort(expected_small.begin(), expected_small.end());
  std::vector<GlyphKey> expected_large = glyphs;
  std::sort(expected_large.begin(), expected_large.end());
  // Guards the expectation itself: if keys were compared as signed numbers, the one with bit 31
  // set would sort first, and the sorted lists could agree with a wrong upload order.
  EXPECT_EQ(expected_small.back(), with_offset);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(cache.uploads[i].font, small);
    EXPECT_EQ(cache.uploads[i].key, expected_small[i]);
  }
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(cache.uploads[7 + i].font, large);
    EXPECT_EQ(cache.uploads[7 + i].key, expected_large[i]);
  }
}

TEST_F(GlyphRasterizerTest, UploadsCarryTheGlyphPlacementAndEmptyGlyphsBecomeBlank) {
  const FontInstance font = make_font(dejavu, 16, FontRenderMode::Subpixel);
  const GlyphKey a = keys_of("A")[0];
  const GlyphKey space = keys_of(" ")[0];
  const GlyphKey missing{60000};
  // One glyph with pixels, one that is empty and one index that yields no bitmap: only the first
  // may produce an upload, and the other two must still leave the pending state.
  rasterizer->request_glyphs(cache, font, std::vector<GlyphKey>{a, space, missing});
  rasterizer->resolve_glyphs(cache);

  ASSERT_EQ(cache.uploads.size(), 1u);
  const auto dims = rasterizer->get_glyph_dimensions(font, a).value();
  const FakeGlyphCache::Upload& up = cache.uploads[0];
  EXPECT_EQ(up.key, a);
  EXPECT_EQ(up.format, GlyphFormat::Subpixel);
  EXPECT_EQ(up.upload.descriptor,
            api::ImageDescriptor::new_(dims.width, dims.height, api::ImageFormat::BGRA8, 0));
  EXPECT_EQ(up.upload.filter, TextureFilter::Linear);
  EXPECT_EQ(up.upload.bytes.size(), static_cast<size_t>(dims.width * dims.height * 4));
  // The placement is the left offset, the negated top offset and a scale of 1.
  EXPECT_EQ(up.upload.user_data, (std::array<float, 3>{float(dims.left), -float(dims.top), 1.0f}));
  auto& glyphs = cache.key_cache_for_font(font).glyphs;
  EXPECT_EQ(glyphs[a], FakeGlyphCache::State::Cached);
  EXPECT_EQ(glyphs[space], FakeGlyphCache::State::Blank);
  EXPECT_EQ(glyphs[missing], FakeGlyphCache::State::Blank);
}

TEST_F(GlyphRasterizerTest, GlyphsOfAFontThatIsNotLoadedAreBlankWithAWarning) {
  log::CaptureSink sink(log::Level::Warn);
  const FontInstance font = make_font(font_key(9), 16);
  std::vector<GlyphKey> keys;
  // Ten glyphs would be enough for a pool batch if the font were loaded.
  for (uint32_t g = 1; g <= 10; ++g) keys.push_back(GlyphKey{g});
  rasterizer->request_glyphs(cache, font, keys);
  // Nothing is pending: resolving does not wait.
  rasterizer->resolve_glyphs(cache);
  EXPECT_TRUE(cache.uploads.empty());
  for (const GlyphKey key : keys)
    EXPECT_EQ(cache.key_cache_for_font(font).glyphs[key], FakeGlyphCache::State::Blank);
  EXPECT_EQ(sink.messages("vexil::glyph_rasterizer"),
            std::vector<std::string>{"10 glyphs requested of font FontKey(IdNamespace(1), 9), "
                                     "which is not loaded; they draw nothing"});
  // Blank glyphs are not asked for again, so the warning does not repeat.
  rasterizer->request_glyphs(cache, font, keys);
  EXPECT_EQ(sink.messages("vexil::glyph_rasterizer").size(), 1u);
}

TEST_F(GlyphRasterizerTest, AFontAddedJustBeforeARequestIsKnownToEveryPoolThread) {
  const api::FontKey inter = font_key(2);
  // No resolve comes between adding the font and requesting 40 glyphs of it, so the pool threads
  // must already know the font when the batch reaches them.
  rasterizer->add_font(inter, api::FontTemplate{api::FontTemplate::Raw{
                                  vx_test::read_font_file(vx_test::kInterVariable), 0}});
  const FontInstance font = make_font(inter, 24);
  const std::vector<GlyphKey> keys = keys_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", inter);
  rasterizer->request_glyphs(cache, font, keys);
  rasterizer->resolve_glyphs(cache);
  EXPECT_EQ(cache.uploads.size(), keys.size());
  for (size_t i = 0; i < kWorkers; ++i)
    EXPECT_TRUE(rasterizer->font_contexts()->lock_context(i)->has_font(inter));
}

// Deletion is deferred: delete_font only records the key, and the font stays usable in the
// contexts until resolve_glyphs has finished with the batches that may need it.
TEST_F(GlyphRasterizerTest, DeletedFontsLeaveEveryContextAtTheEndOfResolve) {
  rasterizer->delete_font(dejavu);
  rasterizer->delete_font_instance(make_font(dejavu, 16));
  EXPECT_TRUE(rasterizer->font_contexts()->lock_context(std::nullopt)->has_font(dejavu));
  rasterizer->resolve_glyphs(cache);
  EXPECT_FALSE(rasterizer->font_contexts()->lock_context(std::nullopt)->has_font(dejavu));
  for (size_t i = 0; i < kWorkers; ++i)
    EXPECT_FALSE(rasterizer->font_contexts()->lock_context(i)->has_font(dejavu));
  EXPECT_EQ(rasterizer->get_glyph_index(dejavu, 'A'), std::nullopt);
}

// A hundred glyphs of two instances, spread over the pool; what the workers draw is what the
// shared context draws.
TEST_F(GlyphRasterizerTest, AHundredGlyphsOnThePoolMatchTheSharedContextsGlyphs) {
  const FontInstance alpha = make_font(dejavu, 18, FontRenderMode::Alpha);
  const FontInstance subpixel = make_font(dejavu, 18, FontRenderMode::Subpixel);
  std::vector<GlyphKey> keys;
  // Takes 50 consecutive characters, 'A' to 'r', each of which the font must map.
  for (uint32_t c = 'A'; keys.size() < 50; ++c)
    keys.push_back(GlyphKey{rasterizer->get_glyph_index(dejavu, c).value()});
  rasterizer->request_glyphs(cache, alpha, keys);
  rasterizer->request_glyphs(cache, subpixel, keys);
  rasterizer->resolve_glyphs(cache);
  // The same 50 keys are requested for both fonts. They differ as cache keys, so the second
  // request finds nothing known and the total is 100 rather than 50.
  ASSERT_EQ(cache.uploads.size(), 100u);

  auto shared = rasterizer->font_contexts()->lock_context(std::nullopt);
  for (const FakeGlyphCache::Upload& up : cache.uploads) {
    GlyphRasterResult r = shared->rasterize_glyph(up.font, up.key);
    ASSERT_TRUE(std::holds_alternative<GlyphBitmap>(r));
    const GlyphBitmap& b = std::get<GlyphBitmap>(r);
    // The std::equal below reads as many bytes from the second range as the first one holds, so
    // the sizes must be known to match before it runs.
    ASSERT_EQ(b.bytes.size(), up.upload.bytes.size());
    EXPECT_TRUE(
        std::equal(b.bytes.span().begin(), b.bytes.span().end(), up.upload.bytes.span().begin()));
  }
}

TEST_F(GlyphRasterizerTest, GlyphFlashingTintsEachGlyphByTheThreadsNextRandomByte) {
  const FontInstance font = make_font(dejavu, 16);
  const GlyphKey a = keys_of("A")[0];
  // Drawn before flashing is switched on, to have the untinted pixels to compare with.
  GlyphRasterResult plain =
      rasterizer->font_contexts()->lock_context(std::nullopt)->rasterize_glyph(font, a);
  ASSERT_TRUE(std::holds_alternative<GlyphBitmap>(plain));
  // A fresh thread's state starts at 0, so its first glyph gets the tint 0 × 22695477 + 1 = 1.
  GLYPH_FLASHING = true;
  std::thread([&] {
    // A single glyph is drawn on the calling thread, here the fresh one, so it is that thread's
    // random state that picks the tint.
    rasterizer->request_glyphs(cache, font, std::vector<GlyphKey>{a});
    rasterizer->resolve_glyphs(cache);
  }).join();
  // Reset before the assertions, since a failing ASSERT leaves the test at once and the global
  // flag would stay on for the tests that follow.
  GLYPH_FLASHING = false;
  ASSERT_EQ(cache.uploads.size(), 1u);
  const ByteBuf& before = std::get<GlyphBitmap>(plain).bytes;
  const SharedBytes& after = cache.uploads[0].upload.bytes;
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], (before[i] * 255) / 256 + 1) << i;
}

// With a single worker, a broadcast that queued a job and waited for it would block the only
// thread able to run that job, and the test would hang. The font must instead be in the worker's
// own context when add_font has returned.
TEST_F(GlyphRasterizerTest, ABroadcastFromAPoolThreadRunsAtOnce) {
  auto one = std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
  auto lone = std::move(GlyphRasterizer::new_(one)).value();
  std::mutex mutex;
  std::condition_variable done;
  bool added = false;
  one->spawn([&] {
    lone->add_font(dejavu, dejavu_template());
    std::lock_guard lock(mutex);
    added = true;
    // Notifying under the lock keeps the waiting thread from returning and destroying the
    // condition variable while it is still in use here.
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate covers the case where the worker finishes before this thread starts to wait.
  done.wait(lock, [&] { return added; });
  EXPECT_TRUE(lone->font_contexts()->lock_context(0)->has_font(dejavu));
}

TEST(GlyphBitmapTreatment, FlashingTintsEveryByte) {
  GlyphBitmap b;
  b.bytes = ByteBuf::copy_of(std::vector<uint8_t>{0, 128, 255, 10});
  flash_glyph(b, 100);
  // Each byte is scaled by (256 − tint) / 256 and the tint is added: 128 × 156 / 256 = 78, plus
  // 100 gives 178. The weights add up to 256, so 255 becomes 155 + 100 = 255 and does not wrap.
  EXPECT_EQ(std::vector<uint8_t>(b.bytes.span().begin(), b.bytes.span().end()),
            (std::vector<uint8_t>{100, 178, 255, 106}));
}

// Pixel (x, y) of a w × h fixture holds x + 10·y in all four channels.
GlyphBitmap ramp(int32_t w, int32_t h, float scale, GlyphFormat format = GlyphFormat::ColorBitmap) {
  // At the 9 × 5 size used below the largest value is 8 + 40 = 48, so no pixel wraps. The offsets
  // 8 and 12 divide evenly by 4, which keeps the expected placement exact.
  GlyphBitmap b;
  b.width = w;
  b.height = h;
  b.left = 8;
  b.top = 12;
  b.scale = scale;
  b.format = format;
  b.bytes = ByteBuf(static_cast<size_t>(w * h * 4));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int ch = 0; ch < 4; ++ch)
        b.bytes[(y * w + x) * 4 + ch] = static_cast<uint8_t>(x + 10 * y);
  return b;
}

TEST(GlyphBitmapTreatment, BitmapGlyphsDrawnAtHalfSizeOrLessAreHalvedUntilTheyAreNot) {
  struct Case {
    const char* what;
    float scale;
    FontTransform transform;
    float new_scale;
    int32_t width, height;
  } cases[] = {
      {"shrunk by 4", 0.2f, {}, 0.8f, 3, 2},
      {"left alone", 0.6f, {}, 0.6f, 9, 5},
      {"a scale of 2 leaves one halving", 0.2f, {2, 0, 0, 2}, 0.4f, 5, 3},
      {"no scale", 0.0f, {}, 0.0f, 9, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GlyphBitmap b = ramp(9, 5, c.scale);
    downscale_bitmap_glyph(b, c.transform);
    EXPECT_FLOAT_EQ(b.scale, c.new_scale);
    EXPECT_EQ(b.width, c.width);
    EXPECT_EQ(b.height, c.height);
    EXPECT_EQ(b.bytes.size(), static_cast<size_t>(c.width * c.height * 4));
  }
  // Blocks of 4 × 4, smaller at the right and bottom edges; rounded averages.
  GlyphBitmap b = ramp(9, 5, 0.2f);
  downscale_bitmap_glyph(b, {});
  // The right column averages a strip one pixel wide: x is 8 and the rows 0 to 3 average 15,
  // giving 23. The bottom row has y = 4 only, so its first block is 1.5 + 40 = 41.5, rounded to
  // 42. Dividing by the full 16 at the edges would darken them.
  const uint8_t expected[] = {17, 21, 23, 42, 46, 48};  // (264 + 8) / 16, …, the lone pixel 8 + 40
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.bytes[i * 4], expected[i]) << i;
  // The placement shrinks with the bitmap, 8 / 4 and 12 / 4, because it is measured in the
  // bitmap's own pixels and the scale has grown by the same factor.
  EXPECT_FLOAT_EQ(b.left, 2);
  EXPECT_FLOAT_EQ(b.top, 3);
}

}  // namespace
}  // namespace vexil
