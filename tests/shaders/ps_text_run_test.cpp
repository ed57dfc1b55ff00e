// The text-run program on the real driver: where a glyph lands after snapping by subpixel
// direction and raster scale, how each colour mode combines the glyph texel with the text and
// background colours, glyphs rasterised with their transform (exact corners, or a clamped
// bounding box cut back to the glyph), dual-source output and the clip mask.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/gl/shader_bench.h"

namespace vexil {
namespace {

using test::Texel;

constexpr int32_t kSize = 64;
constexpr int32_t kAtlas = 16;

// Texel (x, y) of layer 1 of the glyph atlas (layer 0 is a decoy); each alpha is unique within
// any 4 × 4 block.
std::array<uint8_t, 4> atlas_texel(int32_t x, int32_t y) {
  return {uint8_t(16 * x + 8), uint8_t(16 * y + 8), 90, uint8_t(255 - 40 * (x % 4) - 10 * (y % 4))};
}
Texel atlas_texel_f(int32_t x, int32_t y) {
  const auto t = atlas_texel(x, y);
  return {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
}

struct TextRun {
  // The glyph's stored offset (glyph 1 of the run, so the odd half of its block).
  std::array<float, 2> glyph_offset{0, 0};
  std::array<float, 2> text_offset{0, 0};
  geom::LayoutRect local_rect{{0, 0}, {64, 64}};
  geom::LayoutRect clip_rect{{-1000, -1000}, {3000, 3000}};
  // The glyph's UV rect (left, top, right, bottom), its bitmap's offset and raster scale.
  std::array<float, 4> uv_rect{2, 3, 6, 7};
  std::array<float, 2> bitmap_offset{1, -2};
  float glyph_scale = 1;
  float raster_scale = 1;
  ColorMode color_mode = ColorMode::ALPHA;
  uint8_t subpixel_direction = 0;
  api::ColorF color{1, 1, 1, 1};
  api::ColorF background{0, 0, 0, 0};
  geom::Transform3D<float> transform = geom::Transform3D<float>::identity();
  bool clipped = false;
};

class TextRunOnDriver : public test::ShaderBenchTest {
 protected:
  void SetUp() override {
    ShaderBenchTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> bytes(size_t(kAtlas * kAtlas * 4), 0);
    for (int32_t y = 0; y < kAtlas; ++y)
      for (int32_t x = 0; x < kAtlas; ++x)
        for (uint8_t b : atlas_texel(x, y)) bytes.push_back(b);
    bench().set_texture(test::kColor0Unit,
                        bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                             kAtlas, kAtlas, bytes, 2));
  }

  std::vector<Texel> draw(const TextRun& r, std::vector<std::string_view> features = {},
                          int32_t mode = 0) {
    test::GpuCacheBlocks blocks;
    const GpuCacheAddress run =
        blocks.push({GpuBlockData::from(r.color), GpuBlockData::from(r.background),
                     GpuBlockData{{100, 100, r.glyph_offset[0], r.glyph_offset[1]}}});
    const GpuCacheAddress glyph =
        blocks.push({GpuBlockData{r.uv_rect},
                     GpuBlockData{{1, r.bitmap_offset[0], r.bitmap_offset[1], r.glyph_scale}}});
    PrimitiveHeaders headers;
    const PrimitiveHeaderIndex index = headers.push(
        {r.local_rect, r.clip_rect, run, TransformId{0}}, 0,
        {int32_t(std::lround(r.text_offset[0] * 256)), int32_t(std::lround(r.text_offset[1] * 256)),
         int32_t(std::lround(r.raster_scale * 65535)), 0});
    const std::vector<test::RenderTaskRecord> tasks = {test::picture_task({0, 0, kSize, kSize}),
                                                       test::clip_task({0, 0, kSize, kSize}, 0)};
    const std::vector<geom::Transform3D<float>> transforms = {r.transform};
    bench().set_records(blocks, headers, tasks, transforms);
    const PrimitiveInstanceData instance =
        GlyphInstance{.prim_header_address = index,
                      .clip_address = r.clipped ? RenderTaskAddress{1} : CLIP_TASK_EMPTY,
                      .glyph_index_in_text_run = 1,
                      .color_mode = r.color_mode,
                      .subpixel_direction = r.subpixel_direction,
                      .resource_address = glyph}
            .to_instance();
    bench().draw(program("ps_text_run", std::move(features)), {&instance, 1}, mode);
    return bench().read(0, 0, kSize, kSize);
  }
};

TEST_P(TextRunOnDriver, GlyphsSnapToWholePixelsWithTheBiasOfTheirSubpixelDirection) {
  struct Case {
    const char* what;
    uint8_t direction;
    std::array<float, 2> offset;
    float glyph_scale;
    // Where the glyph's top-left texel lands, and how many pixels a texel covers.
    std::array<int32_t, 2> origin;
    int32_t texel_size;
  };
  // Origin = bitmap offset (1, -2) + snapped glyph offset + text offset (3, 1), each scaled back
  // by the glyph's raster scale.
  const Case cases[] = {
      {"horizontal: .9 rounds up, y rounds up from .5", 1, {10.9f, 20.5f}, 1, {15, 20}, 1},
      {"horizontal: .85 rounds down, y below .5 down", 1, {10.85f, 20.4f}, 1, {14, 19}, 1},
      {"none: rounds up from .5", 0, {10.5f, 20.49f}, 1, {15, 19}, 1},
      {"vertical: x by halves, y by eighths", 2, {10.6f, 20.85f}, 1, {15, 19}, 1},
      {"mixed: both by eighths", 3, {10.9f, 20.85f}, 1, {15, 19}, 1},
      // Rasterised at twice the size: snapped in glyph pixels, drawn at half their size.
      {"a glyph rasterised at scale 2", 0, {10.9f, 20.5f}, 2, {15, 17}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bench().clear();
    const std::vector<Texel> pixels = draw({.glyph_offset = k.offset,
                                            .text_offset = {3, 1},
                                            .glyph_scale = k.glyph_scale,
                                            .subpixel_direction = k.direction});
    const int32_t extent = 4 * k.texel_size;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const int32_t dx = x - k.origin[0], dy = y - k.origin[1];
        const bool inside = dx >= 0 && dx < extent && dy >= 0 && dy < extent;
        const float want =
            inside ? atlas_texel_f(2 + dx / k.texel_size, 3 + dy / k.texel_size)[3] : 0.0f;
        const Texel& got = pixels[size_t(y * kSize + x)];
        for (size_t ch = 0; ch < 4; ++ch) {
          ASSERT_NEAR(got[ch], want, 1e-5) << x << ", " << y << " channel " << ch;
        }
      }
    }
  }
}

TEST_P(TextRunOnDriver, EachColourModeCombinesTheGlyphTexelWithItsColours) {
  const api::ColorF color{0.4f, 0.3f, 0.2f, 0.6f};
  const api::ColorF background{0.1f, 0.5f, 0.9f, 1.0f};
  using M = ColorMode;
  struct Case {
    M mode;
    int32_t pass_mode;
    // The mask's rgb is texel rgb × x + texel alpha × y; the colour that multiplies it.
    std::array<float, 2> swizzle;
    api::ColorF multiplier;
  };
  const api::ColorF alpha_only{0.6f, 0.6f, 0.6f, 0.6f};
  const Case cases[] = {
      {M::ALPHA, 0, {0, 1}, color},
      {M::BITMAP, 0, {0, 1}, color},
      {M::SUBPX_BG_PASS2, 0, {1, 0}, color},
      {M::SUBPX_DUAL_SOURCE, 0, {1, 0}, color},
      {M::SUBPX_CONST_COLOR, 0, {1, 0}, alpha_only},
      {M::SUBPX_BG_PASS0, 0, {1, 0}, alpha_only},
      {M::COLOR_BITMAP, 0, {1, 0}, alpha_only},
      {M::SUBPX_BG_PASS1, 0, {-1, 1}, {0.06f, 0.3f, 0.54f, 0.6f}},
      {M::IMAGE, 0, {0, 0}, {1, 1, 1, 1}},
      {M::FROM_PASS, int32_t(M::SUBPX_BG_PASS1), {-1, 1}, {0.06f, 0.3f, 0.54f, 0.6f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.mode));
    bench().clear();
    const std::vector<Texel> pixels = draw(
        {.glyph_offset = {8, 8}, .color_mode = k.mode, .color = color, .background = background},
        {}, k.pass_mode);
    // The glyph lands at (9, 6).
    for (int32_t dy = 0; dy < 4; ++dy) {
      for (int32_t dx = 0; dx < 4; ++dx) {
        const Texel t = atlas_texel_f(2 + dx, 3 + dy);
        const std::array<float, 4> m = k.multiplier.to_array();
        const Texel& got = pixels[size_t((6 + dy) * kSize + 9 + dx)];
        for (size_t ch = 0; ch < 4; ++ch) {
          const float mask = ch == 3 ? t[3] : t[ch] * k.swizzle[0] + t[3] * k.swizzle[1];
          ASSERT_NEAR(got[ch], m[ch] * mask, 1e-5) << dx << ", " << dy << " channel " << ch;
        }
      }
    }
  }
}

// Rotated by 30° about (32, 32): the glyph was rasterised with the rotation, so its 8 × 8 bitmap
// lands axis-aligned at (28, 28) in device pixels.
TEST_P(TextRunOnDriver, ATransformedGlyphIsDrawnInDeviceSpaceAndCutBackToItsBitmap) {
  const double angle = std::numbers::pi / 6;
  const float c = float(std::cos(angle)), s = float(std::sin(angle));
  const TextRun base{.uv_rect = {4, 4, 12, 12},
                     .bitmap_offset = {-4, -4},
                     .transform = geom::Transform3D<float>::affine_2d(c, s, -s, c, 32, 32)};
  struct Case {
    const char* what;
    geom::LayoutRect clip;
    // Whether local y < 0 limits the glyph (a clip rect cutting its bounding box).
    bool cut;
  };
  const Case cases[] = {
      {"inside the clip: the exact corners", {{-1000, -1000}, {3000, 3000}}, false},
      {"a clip cutting the bounding box", {{-100, -100}, {200, 100}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TextRun run = base;
    run.clip_rect = k.clip;
    bench().clear();
    const std::vector<Texel> pixels = draw(run, {"GLYPH_TRANSFORM"});
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        // The pixel centre in local space.
        const double px = x + 0.5 - 32, py = y + 0.5 - 32;
        const double local_y = -s * px + c * py;
        if (k.cut && std::abs(local_y) < 0.05) continue;
        const bool in_bitmap = x >= 28 && x < 36 && y >= 28 && y < 36;
        const bool inside = in_bitmap && (!k.cut || local_y < 0);
        const float want = inside ? atlas_texel_f(4 + x - 28, 4 + y - 28)[3] : 0.0f;
        ASSERT_NEAR(pixels[size_t(y * kSize + x)][3], want, 1e-5) << x << ", " << y;
      }
    }
  }
}

TEST_P(TextRunOnDriver, DualSourceOutputScalesTheDestinationByTheCoverage) {
  const bool dual_source = device().supports_extension(is_es() ? "GL_EXT_blend_func_extended"
                                                               : "GL_ARB_blend_func_extended");
  ASSERT_TRUE(dual_source) << "every flavour of this driver blends with two sources";
  const api::ColorF color{0.4f, 0.3f, 0.2f, 0.6f};
  const Texel destination{0.5f, 0.6f, 0.7f, 0.8f};
  bench().clear(destination);
  gl::GlFunctionTable& g = gl();
  g.enable(gl::BLEND);
  g.blend_func(gl::ONE, gl::ONE_MINUS_SRC1_COLOR);
  const std::vector<Texel> pixels =
      draw({.glyph_offset = {8, 8}, .color_mode = ColorMode::SUBPX_DUAL_SOURCE, .color = color},
           {"DUAL_SOURCE_BLENDING"});
  g.disable(gl::BLEND);
  const std::array<float, 4> col = color.to_array();
  for (int32_t dy = 0; dy < 4; ++dy) {
    for (int32_t dx = 0; dx < 4; ++dx) {
      const Texel t = atlas_texel_f(2 + dx, 3 + dy);
      const Texel& got = pixels[size_t((6 + dy) * kSize + 9 + dx)];
      for (size_t ch = 0; ch < 4; ++ch) {
        ASSERT_NEAR(got[ch], col[ch] * t[ch] + destination[ch] * (1 - t[ch] * col[3]), 1e-5)
            << dx << ", " << dy << " channel " << ch;
      }
    }
  }
}

// Text has no opaque variant: even the plain program reads the clip mask.
TEST_P(TextRunOnDriver, TheClipMaskAppliesInEveryVariant) {
  std::vector<uint8_t> mask(size_t(kSize * kSize), 0);
  for (int32_t y = 0; y < kSize; ++y)
    for (int32_t x = 0; x < kSize; ++x) mask[size_t(y * kSize + x)] = x < 11 ? 51 : 255;
  bench().set_texture(
      test::kPrevPassAlphaUnit,
      bench().make_texture(api::TextureTarget::Array, api::ImageFormat::R8, kSize, kSize, mask));
  for (std::vector<std::string_view> features :
       {std::vector<std::string_view>{}, std::vector<std::string_view>{"GLYPH_TRANSFORM"}}) {
    bench().clear();
    const std::vector<Texel> pixels = draw({.glyph_offset = {8, 8}, .clipped = true}, features);
    for (int32_t dx = 0; dx < 4; ++dx) {
      const float want = atlas_texel_f(2 + dx, 3)[3] * (9 + dx < 11 ? 0.2f : 1.0f);
      EXPECT_NEAR(pixels[size_t(6 * kSize + 9 + dx)][3], want, 1e-5) << dx;
    }
  }
}

VX_INSTANTIATE_GL_FLAVOURS(TextRunOnDriver);

}  // namespace
}  // namespace vexil
