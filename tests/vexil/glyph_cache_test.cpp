#include "vexil/src/glyph_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "tests/support/death/exact_text.h"
#include "vexil/src/profiler.h"
#include "vexil/src/worker_pool.h"

namespace vexil {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// A 256 × 256 BGRA glyph: a quarter of a MiB.
constexpr int32_t kSide = 256;
constexpr uint64_t kGlyphBytes = kSide * kSide * 4;
const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
constexpr WallTime kT0 = WallTime::from_unix_seconds(1'000'000);

FontInstance font_instance(uint32_t id) {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = api::FontInstanceKey::new_(api::IdNamespace{1}, id);
  base->font_key = api::FontKey::new_(api::IdNamespace{1}, 1);
  base->size = 16 * 60;
  return FontInstance{base, {}, api::FontRenderMode::Alpha, 0, api::ColorU{}, base->size};
}

// A glyph cache over a real texture cache, driven frame by frame; glyphs are stored as the
// rasterizer stores them, with made-up pixels of any size.
class GlyphCacheTest : public testing::Test {
 protected:
  void begin() {
    frame += 1;
    begin_frame_of(kDoc, FrameId{frame});
  }
  // A frame of `doc` with its own frame number, taking the next process-wide number.
  void begin_frame_of(api::DocumentId doc, FrameId doc_frame) {
    global_frame += 1;
    // 16 ms a frame: far from the texture cache's own expiry by age.
    stamp = FrameStamp{doc_frame, kT0 + std::chrono::milliseconds(16 * global_frame), doc,
                       GlobalFrameId{global_frame}};
    gpu.prepare_for_frames();
    gpu.begin_frame(stamp);
    textures.begin_frame(stamp);
    glyphs.begin_frame(stamp, textures, *rasterizer);
  }
  void end() {
    textures.end_frame(texture_counters);
    gpu.end_frame(gpu_counters);
    gpu.extract_updates();
    gpu.after_frames();
    textures.take_pending_updates();
  }

  void store(const FontInstance& font, uint32_t glyph, int32_t width = kSide,
             int32_t height = kSide) {
    BoundGlyphCache bound(glyphs, textures, gpu);
    GlyphKeyCacheAccess& cache = bound.key_cache_for_font(font);
    cache.mark_pending(GlyphKey{glyph});
    cache.store_cached(
        GlyphKey{glyph},
        GlyphUpload{api::ImageDescriptor::new_(width, height, api::ImageFormat::BGRA8, 0),
                    TextureFilter::Linear,
                    SharedBytes(ByteBuf(static_cast<size_t>(width) * height * 4)),
                    {0, 0, 1}},
        GlyphFormat::Alpha);
  }
  // What a text run drawing these glyphs asks of the cache: they stay alive this frame.
  void use(const FontInstance& font, uint32_t first, uint32_t count) {
    BoundGlyphCache bound(glyphs, textures, gpu);
    GlyphKeyCacheAccess& cache = bound.key_cache_for_font(font);
    for (uint32_t g = first; g < first + count; ++g) ASSERT_TRUE(cache.keep_if_known(GlyphKey{g}));
  }

  const CacheEntry* texture_entry(const FontInstance& font, uint32_t glyph) const {
    const GlyphCacheEntry* entry =
        glyphs.get_glyph_key_cache_for_font(font).glyphs.try_get(GlyphKey{glyph});
    if (!entry) return nullptr;
    return textures.entry(std::get<GlyphCacheEntry::Cached>(entry->value).texture_cache_handle);
  }
  // The entries of dropped glyphs wait for the texture cache's next expiry.
  bool handed_back(const TextureCacheHandle& handle) const {
    const CacheEntry* entry = textures.entry(handle);
    return entry && entry->last_access == FrameStamp{} &&
           entry->eviction_policy == EvictionPolicy::Auto;
  }
  std::vector<TextureCacheHandle> handles_of(const FontInstance& font) const {
    std::vector<TextureCacheHandle> out;
    for (const auto& [key, entry] : glyphs.get_glyph_key_cache_for_font(font).glyphs)
      if (const auto* cached = std::get_if<GlyphCacheEntry::Cached>(&entry.value))
        out.push_back(cached->texture_cache_handle);
    return out;
  }

  std::shared_ptr<WorkerPool> pool =
      std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
  std::unique_ptr<GlyphRasterizer> rasterizer = std::move(GlyphRasterizer::new_(pool)).value();
  TextureCache textures{
      4096, 32, {}, {512, 512}, {api::ImageFormat::BGRA8, api::ImageFormat::BGRA8}, std::nullopt};
  GpuCache gpu;
  GlyphCache glyphs{6 * kMiB};
  FrameStamp stamp;
  uint64_t frame = 0;
  uint64_t global_frame = 0;
  TextureCacheProfileCounters texture_counters;
  GpuCacheProfileCounters gpu_counters;
};

TEST_F(GlyphCacheTest, AnInstanceInUseLosesOnlyGlyphsUnusedForTwoFramesUntilJustOverTheExcess) {
  const FontInstance font = font_instance(1);
  begin();
  for (uint32_t g = 0; g < 28; ++g) store(font, g);  // 7 MiB
  end();
  begin();  // the frame after: every glyph is recent
  EXPECT_EQ(glyphs.bytes_used(), 7 * kMiB);
  use(font, 0, 8);
  end();
  const std::vector<TextureCacheHandle> handles = handles_of(font);

  begin();
  // 1 MiB over: five glyphs of a quarter MiB go, none of the eight used last frame.
  EXPECT_EQ(glyphs.bytes_used(), 7 * kMiB - 5 * kGlyphBytes);
  const GlyphKeyCache& cache = glyphs.get_glyph_key_cache_for_font(font);
  EXPECT_EQ(cache.glyphs.size(), 23u);
  EXPECT_EQ(cache.bytes_used, glyphs.bytes_used());
  for (uint32_t g = 0; g < 8; ++g) EXPECT_NE(texture_entry(font, g), nullptr) << g;
  size_t dropped = 0;
  for (uint32_t g = 8; g < 28; ++g) {
    if (texture_entry(font, g) == nullptr) ++dropped;
  }
  EXPECT_EQ(dropped, 5u);
  size_t handed = 0;
  for (const TextureCacheHandle& handle : handles) handed += handed_back(handle) ? 1 : 0;
  EXPECT_EQ(handed, 5u);
  end();
}

TEST_F(GlyphCacheTest, AnInstanceUnusedForLongWithNoMoreThanTheExcessIsClearedAndRemoved) {
  const FontInstance old_font = font_instance(1);
  const FontInstance busy_font = font_instance(2);
  begin();
  store(old_font, 1);
  store(old_font, 2);  // half a MiB
  end();
  begin();
  for (uint32_t g = 0; g < 24; ++g) store(busy_font, g);  // 6 MiB
  end();
  const std::vector<TextureCacheHandle> old_handles = handles_of(old_font);

  begin();
  // 6.5 MiB against 6: the old instance holds exactly the excess and goes whole; the busy one
  // keeps every glyph, all used last frame.
  EXPECT_EQ(glyphs.find_glyph_key_cache(old_font), nullptr);
  EXPECT_EQ(glyphs.key_cache_count(), 1u);
  EXPECT_EQ(glyphs.get_glyph_key_cache_for_font(busy_font).glyphs.size(), 24u);
  EXPECT_EQ(glyphs.bytes_used(), 6 * kMiB);
  for (const TextureCacheHandle& handle : old_handles) EXPECT_TRUE(handed_back(handle));
  end();
}

TEST_F(GlyphCacheTest, TwoDocumentsAgeTheirInstancesOnTheProcessWideClock) {
  // Document A is far into its own frames, document B at its first; B's instance was used last.
  const api::DocumentId doc_b = api::DocumentId::new_(api::IdNamespace{1}, 2);
  const FontInstance a_font = font_instance(1);
  const FontInstance b_font = font_instance(2);
  begin_frame_of(kDoc, FrameId{100});
  for (uint32_t g = 0; g < 12; ++g) store(a_font, g);  // 3 MiB
  end();
  begin_frame_of(doc_b, FrameId{1});
  for (uint32_t g = 0; g < 16; ++g) store(b_font, g);  // 4 MiB
  end();
  global_frame += 5;  // neither instance is recent any more

  begin_frame_of(doc_b, FrameId{2});
  // 1 MiB over: the excess comes out of A's instance, the older one, and B's keeps every glyph.
  EXPECT_EQ(glyphs.bytes_used(), 7 * kMiB - 5 * kGlyphBytes);
  EXPECT_EQ(glyphs.get_glyph_key_cache_for_font(a_font).glyphs.size(), 7u);
  EXPECT_EQ(glyphs.get_glyph_key_cache_for_font(b_font).glyphs.size(), 16u);
  end();
}

TEST_F(GlyphCacheTest, AnEvictedTextureEntryTakesItsGlyphOutAtTheNextFrameStart) {
  const FontInstance font = font_instance(1);
  begin();
  store(font, 1, 600, 10);  // too wide for the shared arrays: a texture of its own
  store(font, 2, 16, 16);
  {
    BoundGlyphCache bound(glyphs, textures, gpu);
    GlyphKeyCacheAccess& cache = bound.key_cache_for_font(font);
    cache.mark_pending(GlyphKey{3});
    cache.mark_blank(GlyphKey{3});
    cache.mark_pending(GlyphKey{4});
  }
  end();
  begin();
  // Recounted after the additions: the blank glyph is dropped so that it is asked for again, the
  // pending one stays and counts nothing.
  const GlyphKeyCache& cache = glyphs.get_glyph_key_cache_for_font(font);
  EXPECT_EQ(glyphs.bytes_used(), 600 * 10 * 4 + 16 * 16 * 4);
  EXPECT_EQ(cache.glyphs.try_get(GlyphKey{3}), nullptr);
  EXPECT_NE(cache.glyphs.try_get(GlyphKey{4}), nullptr);
  textures.clear_kind(EntryKind::Standalone);
  end();

  begin();
  EXPECT_EQ(cache.glyphs.try_get(GlyphKey{1}), nullptr);
  EXPECT_NE(cache.glyphs.try_get(GlyphKey{2}), nullptr);
  EXPECT_EQ(glyphs.bytes_used(), 16 * 16 * 4);
  end();
}

TEST_F(GlyphCacheTest, OnlyTheMutableLookupMakesAKeyCache) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FontInstance font = font_instance(1);
  EXPECT_DEATH(glyphs.get_glyph_key_cache_for_font(font),
               vx_test::exact("BUG: Unable to find glyph key cache!"));
  begin();
  GlyphKeyCache& made = glyphs.get_glyph_key_cache_for_font_mut(font);
  EXPECT_TRUE(made.glyphs.empty());
  EXPECT_EQ(made.last_frame_used, GlobalFrameId{1});
  EXPECT_EQ(&glyphs.get_glyph_key_cache_for_font(font), &made);
  end();
  // Without glyphs it goes at the next frame start.
  begin();
  EXPECT_EQ(glyphs.key_cache_count(), 0u);
  end();
}

}  // namespace
}  // namespace vexil
