// Glyph rasterisation: one glyph on a font context per render mode, requests of 100 new glyphs
// resolved through pools of several sizes, and the pool's parallel map alone.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"

namespace vexil {
namespace {

const api::FontKey kFont = api::FontKey::new_(api::IdNamespace{1}, 1);

// The file is read on the first call only; later calls share the same bytes.
api::FontTemplate dejavu() {
  // fonts-dejavu-core, installed by the bootstrap.
  static const SharedBytes bytes = [] {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    return SharedBytes::copy_of(data);
  }();
  return api::FontTemplate{api::FontTemplate::Raw{bytes, 0}};
}

FontInstance make_font(float px, api::FontRenderMode mode, uint32_t instance_id) {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = api::FontInstanceKey::new_(api::IdNamespace{1}, instance_id);
  base->font_key = kFont;
  // Px60 counts sixtieths of a pixel: 16 px becomes 960.
  base->size = static_cast<api::Px60>(px * 60);
  base->render_mode = mode;
  base->flags = api::kFontInstanceFontSmoothing;
  FontInstance font{base, {}, mode, base->flags, api::ColorU::new_(0, 0, 0, 255), base->size};
  FontContext::prepare_font(font);
  return font;
}

// Keeps nothing: every request finds its glyphs new.
class NullGlyphCache : public GlyphCacheAccess, public GlyphKeyCacheAccess {
 public:
  // One object plays both roles, so the same answers hold for every font.
  GlyphKeyCacheAccess& key_cache_for_font(const FontInstance&) override { return *this; }
  // Denying every key keeps later iterations as costly as the first; a cache that remembered its
  // glyphs would leave them nothing to rasterise.
  bool keep_if_known(GlyphKey) override { return false; }
  void mark_pending(GlyphKey) override {}
  // The upload is dropped, but the compiler must treat its bytes as used.
  void store_cached(GlyphKey, GlyphUpload upload, GlyphFormat) override {
    benchmark::DoNotOptimize(upload.bytes.data());
  }
  void mark_blank(GlyphKey) override {}
};

void BM_RasterizeGlyph(benchmark::State& state) {
  auto context = std::move(FontContext::new_()).value();
  context->add_font(kFont, dejavu());
  const auto mode = static_cast<api::FontRenderMode>(state.range(0));
  const FontInstance font = make_font(static_cast<float>(state.range(1)), mode, 1);
  // Looked up before the loop, so only rasterising is timed.
  const GlyphKey key{context->get_glyph_index(kFont, 'g').value()};
  for (auto _ : state) {
    GlyphRasterResult r = context->rasterize_glyph(font, key);
    benchmark::DoNotOptimize(r);
  }
}
// Mono, Alpha (smoothed), Subpixel at 16 and 48 px.
BENCHMARK(BM_RasterizeGlyph)->ArgsProduct({{0, 1, 2}, {16, 48}});

void BM_Resolve100Glyphs(benchmark::State& state) {
  WorkerPoolOptions options;
  options.num_threads = static_cast<size_t>(state.range(0));
  // Built outside the loop, which keeps thread start-up out of the timing.
  auto pool = std::move(WorkerPool::build(std::move(options))).value();
  auto rasterizer = std::move(GlyphRasterizer::new_(pool)).value();
  rasterizer->add_font(kFont, dejavu());
  std::vector<GlyphKey> keys;
  // Walks the code points up from 'A' and skips those for which the font has no glyph, until 100
  // keys are collected.
  for (uint32_t c = 'A'; keys.size() < 100; ++c)
    if (auto g = rasterizer->get_glyph_index(kFont, c)) keys.push_back(GlyphKey{*g});
  const FontInstance font = make_font(16, api::FontRenderMode::Subpixel, 1);
  NullGlyphCache cache;
  for (auto _ : state) {
    // Timed as a pair: handing over the keys and collecting the results.
    rasterizer->request_glyphs(cache, font, keys);
    rasterizer->resolve_glyphs(cache);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
// Wall time, because the default CPU clock follows the main thread and would miss the rasterising
// done on pool threads.
BENCHMARK(BM_Resolve100Glyphs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// The pool alone: a map of 100 items of about 25 µs (range 1 = 1) or 500 µs (20) of arithmetic
// each, called from outside the pool.
void BM_ParallelMap(benchmark::State& state) {
  WorkerPoolOptions options;
  options.num_threads = static_cast<size_t>(state.range(0));
  auto pool = std::move(WorkerPool::build(std::move(options))).value();
  // Range 1 gives 5,000 steps per item and range 20 gives 100,000, the twentyfold rise from 25 to
  // 500 µs.
  const int steps = static_cast<int>(5000 * state.range(1));
  std::vector<int> items(100);
  for (auto _ : state) {
    auto out = pool->parallel_map(std::span<const int>(items), [&](int v) {
      double x = v;
      // Each step needs the previous x, so the steps must run one after another, and returning x
      // keeps the loop from being removed.
      for (int i = 0; i < steps; ++i) x = x * 1.0000001 + 1;
      return x;
    });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ParallelMap)->ArgsProduct({{1, 2, 4, 8}, {1, 20}})->UseRealTime();

}  // namespace
}  // namespace vexil
