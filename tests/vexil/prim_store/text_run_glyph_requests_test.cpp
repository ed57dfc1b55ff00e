/*
 * Takes one text run through a whole frame with real caches: a font is loaded, the run requests
 * its glyphs, the resource cache finishes them, and the glyphs are fetched back as batching would
 * do. The request step stores the font it settled on in the run and the glyph keys in the scratch
 * buffer, and the fetch has to use exactly that pair. The glyph cache itself files the glyphs
 * under a normalised form of that font, which the last checks look at.
 */
#include "vexil/src/prim_store/text_run_glyph_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "tests/support/fonts/test_fonts.h"
#include "tests/support/spatial_tree/spatial_tree_builder.h"
#include "vexil/src/profiler.h"
#include "vexil/src/worker_pool.h"

namespace vexil {
namespace {

const api::DocumentId kDoc = api::DocumentId::new_(api::IdNamespace{1}, 1);
const api::FontKey kFont = api::FontKey::new_(api::IdNamespace{1}, 1);
const api::FontInstanceKey kInstance = api::FontInstanceKey::new_(api::IdNamespace{1}, 2);

// Text runs request their glyphs from a real resource cache with DejaVu Sans, and batching finds
// them under the run's used font.
TEST(TextRunGlyphRequestsTest, GlyphsRequestedByARunAreFoundUnderItsUsedFont) {
  static std::shared_ptr<WorkerPool> pool =
      std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
  TextureCache texture_cache(4096, 32, {}, {512, 512},
                             {api::ImageFormat::RGBA8, api::ImageFormat::RGBA8}, std::nullopt);
  ResourceCache cache(std::move(texture_cache), std::move(GlyphRasterizer::new_(pool)).value(),
                      GlyphCache(6 * 1024 * 1024), nullptr);
  const SharedBytes bytes = vx_test::read_font_file(vx_test::kDejaVuSans);
  // The instance refers to the font by key, so the font is added first. Its size is in sixtieths
  // of a pixel: 20 * 60 is 20 px.
  std::vector<api::ResourceUpdate> updates{
      api::ResourceUpdate{api::ResourceUpdate::AddFont{
          kFont,
          api::FontSource{api::FontSource::Raw{{bytes.span().begin(), bytes.span().end()}, 0}}}},
      api::ResourceUpdate{
          api::ResourceUpdate::AddFontInstance{kInstance, kFont, 20 * 60, {}, {}, {}}}};
  ResourceProfileCounters counters;
  // This step works on the list in place and the next one consumes it, so the two cannot be
  // swapped.
  cache.pre_scene_building_update(updates, counters);
  cache.post_scene_building_update(std::move(updates), counters);

  // Dark text at a slight rotation: the font colour is normalised and the transform quantised
  // before the glyph cache sees them.
  const std::shared_ptr<const FontInstanceBase> base = cache.get_font_instance(kInstance);
  const FontInstance font{base,        FontTransform::identity(), api::FontRenderMode::Alpha,
                          base->flags, {20, 30, 40, 255},         base->size};
  std::vector<api::GlyphInstance> glyphs;
  for (char c : std::string_view("Text")) {
    // The size is read before the push, which places the four letters at x = 0, 10, 20 and 30.
    glyphs.push_back({cache.get_glyph_index(kFont, c).value(), {10.0f * glyphs.size(), 15}});
  }
  vx_test::SpatialTreeBuilder tree = vx_test::SpatialTreeBuilder::with_roots();
  tree.update();
  const float angle = 0.1f;
  const auto rotation = geom::LayoutToWorldTransform::affine_2d(
      std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0);

  GpuCache gpu;
  gpu.prepare_for_frames();
  const FrameStamp stamp{FrameId{1}, WallTime::from_unix_seconds(1), kDoc, GlobalFrameId{1}};
  // Both caches enter the frame with the same stamp before any glyph is requested.
  gpu.begin_frame(stamp);
  cache.begin_frame(stamp);
  TextRunPrimitive run{font, {}, {}, {}, api::RasterSpace::screen(), false};
  PrimitiveScratchBuffer scratch;
  ResourceCacheGlyphRequests requests(cache, gpu);
  request_resources(run, {}, font, glyphs, rotation,
                    TextRunSurface{1.0f, kRootSpatialNodeIndex, false}, kRootScrollNodeIndex,
                    api::RasterSpace::screen(), tree.tree, requests, scratch);
  // Waits for the requested glyphs to be ready; the fetch below relies on them being in the cache.
  cache.block_until_all_resources_added(gpu, counters);

  const std::span<const GlyphKey> keys = scratch.glyph_keys_in(run.glyph_keys_range);
  ASSERT_EQ(keys.size(), 4u);
  std::vector<int32_t> fetched;
  std::vector<GlyphFetch> buffer;
  // The callback receives glyphs in groups, so the indices are gathered across calls and must come
  // out complete and in text order.
  cache.fetch_glyphs(run.used_font, keys, buffer, gpu,
                     [&](const TextureSource&, GlyphFormat, std::span<const GlyphFetch> f) {
                       for (const GlyphFetch& g : f) fetched.push_back(g.index_in_text_run);
                     });
  EXPECT_EQ(fetched, (std::vector<int32_t>{0, 1, 2, 3}));

  // The cached font is the normalised one, not the run's.
  const FontInstance cached = glyph_cache_font(run.used_font);
  EXPECT_NE(cached.color, run.used_font.color);
  // Scales are rounded to steps of 1/1024: cos(0.1) is about 0.9950, times 1024 is about 1018.9,
  // which gives 1019 / 1024.
  EXPECT_EQ(cached.transform.scale_x, std::round(std::cos(angle) * 1024.0f) / 1024.0f);
  EXPECT_TRUE(cache.glyph_cache().find_glyph_key_cache(cached));

  cache.texture_cache().take_pending_updates();
  cache.end_frame(counters.texture_cache);
  GpuCacheProfileCounters gpu_counters;
  gpu.end_frame(gpu_counters);
}

}  // namespace
}  // namespace vexil
