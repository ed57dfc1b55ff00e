// Text on the driver: runs of DejaVu Sans sent through transactions and drawn by the engine,
// compared pixel by pixel with the bitmaps that the font back end rasterises for the same glyphs,
// placed where the glyph positions and the bitmaps' own offsets put them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "tests/support/fonts/test_fonts.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/vexil/renderer/support/end_to_end.h"
#include "vexil/src/platform/freetype/font.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil {
namespace {

// Grayscale coverage without smoothing, and glyphs on whole pixels.
constexpr api::FontInstanceOptions kPlainAlpha{api::FontRenderMode::Alpha, 0, {}, {}};

// The instance the engine rasterises for a run of `px` pixels in black at device scale 1.
FontInstance instance_of(api::FontKey font, api::FontInstanceKey key, float px) {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = key;
  base->font_key = font;
  base->size = static_cast<api::Px60>(std::lround(px * 60));
  base->render_mode = kPlainAlpha.render_mode;
  base->flags = kPlainAlpha.flags;
  FontInstance instance{base,
                        FontTransform::identity(),
                        kPlainAlpha.render_mode,
                        kPlainAlpha.flags,
                        api::ColorU::new_(0, 0, 0, 255),
                        base->size};
  FontContext::prepare_font(instance);
  return instance;
}

class TextEndToEnd : public test::EngineOnDriver {};

TEST_P(TextEndToEnd, RunsMatchTheBackEndsGlyphBitmapsAtTheGlyphPositions) {
  start_engine();
  const SharedBytes bytes = vx_test::read_font_file(vx_test::kDejaVuSans);
  const api::FontKey font = api().generate_font_key();
  auto made = FontContext::new_();
  ASSERT_TRUE(made.is_ok());
  std::unique_ptr<FontContext> back_end = std::move(made).value();
  back_end->add_font(font, api::FontTemplate{api::FontTemplate::Raw{bytes, 0}});

  struct Run {
    float px;
    std::u32string_view text;
    float baseline;
  };
  const Run runs[] = {{12, U"Hxg&", 20}, {20, U"Wag", 30}, {32, U"Rg", 40}};
  std::vector<api::FontInstanceKey> keys;
  for (size_t i = 0; i < std::size(runs); ++i) keys.push_back(api().generate_font_instance_key());

  uint32_t epoch = 1;
  for (size_t r = 0; r < std::size(runs); ++r) {
    const Run& run = runs[r];
    SCOPED_TRACE(run.px);
    const FontInstance instance = instance_of(font, keys[r], run.px);

    // The glyphs side by side from x 3, each at a whole pixel, advanced by its own advance.
    std::vector<api::GlyphInstance> glyphs;
    float x = 3;
    for (char32_t c : run.text) {
      const std::optional<uint32_t> index = back_end->get_glyph_index(font, c);
      ASSERT_TRUE(index);
      glyphs.push_back({*index, {x, run.baseline}});
      const std::optional<GlyphDimensions> dims =
          back_end->get_glyph_dimensions(instance, GlyphKey{*index});
      ASSERT_TRUE(dims);
      x += std::ceil(dims->advance);
    }
    ASSERT_LE(x, static_cast<float>(kWidth));

    // White under the run, darkened by each glyph's coverage in turn.
    std::vector<double> expected(static_cast<size_t>(kWidth * kHeight), 1.0);
    std::vector<bool> edge(expected.size(), false);
    for (const api::GlyphInstance& glyph : glyphs) {
      GlyphRasterResult raster = back_end->rasterize_glyph(instance, GlyphKey{glyph.index});
      const auto* bitmap = std::get_if<GlyphBitmap>(&raster);
      ASSERT_TRUE(bitmap);
      ASSERT_EQ(bitmap->format, GlyphFormat::Alpha);
      const int32_t left = static_cast<int32_t>(std::lround(glyph.point.x + bitmap->left));
      const int32_t top = static_cast<int32_t>(std::lround(glyph.point.y - bitmap->top));
      for (int32_t by = 0; by < bitmap->height; ++by) {
        for (int32_t bx = 0; bx < bitmap->width; ++bx) {
          const int32_t dx = left + bx, dy = top + by;
          ASSERT_TRUE(dx >= 0 && dx < kWidth && dy >= 0 && dy < kHeight);
          const uint8_t a = bitmap->bytes[static_cast<size_t>((by * bitmap->width + bx) * 4 + 3)];
          const size_t i = static_cast<size_t>(dy * kWidth + dx);
          expected[i] *= 1.0 - a / 255.0;
          // Partly covered pixels are the glyph's edges.
          if (a > 0 && a < 255) edge[i] = true;
        }
      }
    }

    api::DisplayListBuilder builder(kPipeline, {kWidth, kHeight});
    api::CommonItemProperties common;
    common.clip_id = api::ClipId::root(kPipeline);
    common.spatial_id = api::SpatialId::root_scroll_node(kPipeline);
    common.clip_rect = {{0, 0}, {kWidth, kHeight}};
    builder.push_text(common, {{0, 0}, {kWidth, kHeight}}, glyphs, keys[r], api::ColorF{0, 0, 0, 1},
                      std::nullopt);
    const api::ColorF white{1, 1, 1, 1};
    const Pixels pixels =
        r == 0
            ? render_list(
                  std::move(builder), white, nullptr,
                  [&](api::Transaction& txn) {
                    txn.add_raw_font(
                        font, std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size()), 0);
                    for (size_t k = 0; k < std::size(runs); ++k) {
                      txn.add_font_instance(keys[k], font,
                                            static_cast<api::Px60>(std::lround(runs[k].px * 60)),
                                            kPlainAlpha, std::nullopt, {});
                    }
                  })
            : render_again(std::move(builder), white, api::Epoch{++epoch});
    ASSERT_EQ(pixels.size(), expected.size());

    size_t compared = 0, dark = 0, wrong = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const size_t i = static_cast<size_t>(y * kWidth + x);
        if (edge[i]) continue;
        const std::array<double, 4>& p =
            pixels[static_cast<size_t>((kHeight - 1 - y) * kWidth + x)];
        const double want = expected[i] * 255.0;
        ++compared;
        if (want < 128) ++dark;
        for (int ch = 0; ch < 3; ++ch) {
          if (std::fabs(p[ch] - want) > 2.0) {
            if (++wrong <= 8) {
              ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << ch << ": " << p[ch]
                            << ", expected " << want;
            }
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    // Small text has few wholly covered pixels, larger text many.
    EXPECT_GT(dark, run.px >= 20 ? 20u : 1u) << "the run covers whole pixels";
    EXPECT_GT(compared, static_cast<size_t>(kWidth * kHeight) / 2);
  }
}

VX_INSTANTIATE_GL_FLAVOURS(TextEndToEnd);

}  // namespace
}  // namespace vexil
