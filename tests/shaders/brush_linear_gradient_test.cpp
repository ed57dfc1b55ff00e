// The linear gradient brush on the real driver: the colour of each pixel against the offset along
// the line computed here, for clamped and repeated tables, tiles, segments, the anti-aliasing
// extrusion and both passes; and the ordered dithering of the gradient colours.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/gl/distance_reference.h"
#include "tests/support/gl/shader_bench.h"

namespace vexil {
namespace {

using test::ref_distance_aa;
using test::ref_distance_rect;
using test::Texel;
using Rect = geom::LayoutRect;
using F = BrushFlags;

constexpr int32_t kSize = 64;

// The table: blue below 0, a ramp over [0, 1), teal from 1 on.
const api::ColorF kBelow{0, 0, 1, 1};
const api::ColorF kAbove{0, 0.5f, 0.5f, 1};
api::ColorF ramp(float t) { return {t, 1 - t, 0.25f, 1}; }

// The table's colour at `offset`; a repeating table wraps it into [0, 1) first.
Texel table_color(double offset, bool repeat) {
  if (repeat) offset -= std::floor(offset);
  const api::ColorF c = offset < 0 ? kBelow : offset >= 1 ? kAbove : ramp(float(offset));
  return c.to_array();
}

struct Gradient {
  Rect local_rect{};
  std::array<float, 4> line{};  // start xy, end zw, relative to the local rect's origin
  bool repeat = false;
  std::array<float, 2> stretch{};
  std::optional<std::pair<Rect, std::array<float, 4>>> segment{};
  uint8_t brush_flags = 0;
  uint8_t edges = 0;
  uint32_t transform_id = 0;
};

class LinearGradientBrushOnDriver : public test::ShaderBenchTest {
 protected:
  std::vector<Texel> draw(const Gradient& g, std::vector<std::string_view> features) {
    test::GpuCacheBlocks blocks;
    // The extend mode as producers write enum values: tag + 0.5.
    const GpuCacheAddress address =
        blocks.push({GpuBlockData{g.line},
                     GpuBlockData{{g.repeat ? 1.5f : 0.5f, g.stretch[0], g.stretch[1], 0}}});
    if (g.segment) blocks.push(test::segment_blocks(g.segment->first, g.segment->second));
    const GpuCacheAddress table = blocks.push(test::gradient_table_blocks(kBelow, ramp, kAbove));
    PrimitiveHeaders headers;
    const PrimitiveHeaderIndex index = headers.push(
        {g.local_rect, {{-1000, -1000}, {3000, 3000}}, address, TransformId{g.transform_id}}, 0,
        {static_cast<int32_t>(table.as_int()), 0, 0, 0});
    bench().set_records(blocks, headers);
    BrushInstance instance{.prim_header_address = index,
                           .edge_flags = {g.edges},
                           .brush_flags = {g.brush_flags},
                           .brush_kind = BrushKind::LinearGradient};
    if (g.segment) instance.segment_index = 0;
    const PrimitiveInstanceData data = instance.to_instance();
    bench().clear();
    bench().draw(program("brush_linear_gradient", std::move(features)), {&data, 1});
    return bench().read(0, 0, kSize, kSize);
  }
};

TEST_P(LinearGradientBrushOnDriver, EachPixelTakesTheTableColourAtItsOffsetAlongTheLine) {
  struct Case {
    const char* what;
    std::vector<std::string_view> features;
    Gradient gradient;
    // The offset at a local position.
    std::function<double(double lx, double ly)> offset;
    std::array<double, 4> drawn;  // x0, y0, x1, y1
    bool soft = false;            // anti-aliased edges: coverage fades over half a pixel
    bool exact = false;           // offsets exactly on a step of the table are checked too
  };
  const std::vector<std::string_view> alpha = {"ALPHA_PASS"};
  const Case cases[] = {
      {"clamped along x",
       alpha,
       {.local_rect = {{4, 4}, {40, 20}}, .line = {0, 0, 32, 0}, .stretch = {40, 20}},
       [](double lx, double) { return (lx - 4) / 32; },
       {4, 4, 44, 24}},
      {"the opaque pass",
       {},
       {.local_rect = {{4, 4}, {40, 20}}, .line = {0, 0, 32, 0}, .stretch = {40, 20}},
       [](double lx, double) { return (lx - 4) / 32; },
       {4, 4, 44, 24}},
      {"repeated along a diagonal",
       alpha,
       {.local_rect = {{4, 4}, {40, 20}},
        .line = {2, 2, 22, 12},
        .repeat = true,
        .stretch = {40, 20}},
       [](double lx, double ly) { return ((lx - 6) * 20 + (ly - 6) * 10) / 500; },
       {4, 4, 44, 24}},
      // Pixel 8 lies at offset 1 exactly: the last entry when clamped, the first step repeated.
      {"offset 1 clamped",
       alpha,
       {.local_rect = {{0, 0}, {16, 8}}, .line = {0.5f, 0, 8.5f, 0}, .stretch = {16, 8}},
       [](double lx, double) { return (lx - 0.5) / 8; },
       {0, 0, 16, 8},
       false,
       true},
      {"offset 1 repeated",
       alpha,
       {.local_rect = {{0, 0}, {16, 8}},
        .line = {0.5f, 0, 8.5f, 0},
        .repeat = true,
        .stretch = {16, 8}},
       [](double lx, double) { return (lx - 0.5) / 8; },
       {0, 0, 16, 8},
       false,
       true},
      {"tiles of the stretch size",
       alpha,
       {.local_rect = {{4, 4}, {40, 20}}, .line = {0, 0, 10, 0}, .stretch = {10, 20}},
       [](double lx, double) { return std::fmod(lx - 4, 10) / 10; },
       {4, 4, 44, 24}},
      // Past the right edge the pattern keeps its far edge, offset 1, instead of wrapping to 0.
      {"the anti-aliasing extrusion does not wrap",
       alpha,
       {.local_rect = {{4, 4}, {40.25f, 20.25f}},
        .line = {0, 0, 40.25f, 0},
        .stretch = {40.25f, 20.25f},
        .edges = 15,
        .transform_id = 1u << 24},
       [](double lx, double) { return lx >= 44.25 ? 1 : (lx - 4) / 40.25; },
       {4, 4, 44.25, 24.25},
       true,
       true},
      // The left half shows the right half of the pattern.
      {"a segment showing part of the pattern",
       alpha,
       {.local_rect = {{4, 4}, {40, 20}},
        .line = {0, 0, 40, 0},
        .stretch = {40, 20},
        .segment = {{{{0, 0}, {20, 20}}, {0.5f, 0, 1, 1}}},
        .brush_flags = F::SEGMENT_RELATIVE},
       [](double lx, double) { return (lx - 4 + 20) / 40; },
       {4, 4, 24, 24}},
      {"a line of no length puts every pixel at offset 0",
       alpha,
       {.local_rect = {{4, 4}, {40, 20}}, .line = {10, 5, 10, 5}, .stretch = {40, 20}},
       [](double, double) { return 0; },
       {4, 4, 44, 24},
       false,
       true},
  };
  for (const Case& c : cases) {
    std::vector<Texel> pixels = draw(c.gradient, c.features);
    int32_t checked = 0;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const double lx = x + 0.5, ly = y + 0.5;
        double coverage =
            lx >= c.drawn[0] && lx < c.drawn[2] && ly >= c.drawn[1] && ly < c.drawn[3] ? 1 : 0;
        if (c.soft) coverage = ref_distance_aa(0.5, ref_distance_rect(lx, ly, c.drawn));
        const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
        const std::string where =
            std::string(c.what) + " at " + std::to_string(x) + ", " + std::to_string(y);
        if (coverage == 0) {
          ASSERT_EQ(p, (Texel{0, 0, 0, 0})) << where;
          continue;
        }
        const double offset = c.offset(lx, ly);
        // Rounding may put an offset on a step of the table on either side.
        if (!c.exact && std::abs(offset - std::round(offset)) < 1e-4) continue;
        const Texel expected = table_color(offset, c.gradient.repeat);
        for (size_t k = 0; k < 4; ++k) {
          ASSERT_NEAR(p[k], expected[k] * coverage, 2e-3) << where << ", channel " << k;
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 50) << c.what;
  }
}

TEST_P(LinearGradientBrushOnDriver, DitheringAddsTheOrderedNoiseOfTheFragmentsPlace) {
  // The matrix: every value 0..63 once, in an order of its own.
  std::vector<uint8_t> matrix(64);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x)
      matrix[static_cast<size_t>(y * 8 + x)] = uint8_t(8 * ((5 * y) % 8) + (3 * x) % 8);
  bench().set_texture(test::kDitherUnit, bench().make_texture(api::TextureTarget::Default,
                                                              api::ImageFormat::R8, 8, 8, matrix));
  const Gradient flat{
      .local_rect = {{0, 0}, {kSize, kSize}}, .line = {0, 0, kSize, 0}, .stretch = {kSize, kSize}};
  const std::vector<Texel> plain = draw(flat, {});
  const std::vector<Texel> dithered = draw(flat, {"DITHERING"});
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      const double v = matrix[static_cast<size_t>((y % 8) * 8 + x % 8)];
      const double noise = ((v + 0.5) / 64 - 0.5) / 256;
      const size_t i = static_cast<size_t>(y * kSize + x);
      for (size_t k = 0; k < 3; ++k)
        ASSERT_NEAR(dithered[i][k], plain[i][k] + noise, 1e-5) << x << ", " << y;
      ASSERT_EQ(dithered[i][3], plain[i][3]) << x << ", " << y;
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(LinearGradientBrushOnDriver);

}  // namespace vexil
