// The cache-task programs on the real driver: line-decoration tiles (solid, dashed, dotted and
// wavy, horizontal and vertical) as coverage masks, gradient tiles of four stops along either
// axis, separable Gaussian blurs of previous-pass targets against a discrete Gaussian, and scaled
// copies of texel rects.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/shader_bench.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {
namespace {

using test::Texel;

constexpr int32_t kSize = 64;

// LineDecorationInstance as its layout reads it.
struct LineInstance {
  std::array<float, 4> task_rect{};
  std::array<float, 2> local_size{};
  float wavy_line_thickness = 0;
  int32_t style = 0;
  int32_t orientation = 0;
};
static_assert(sizeof(LineInstance) == 36);

enum LineStyle : int32_t { kSolid = 0, kDotted = 1, kDashed = 2, kWavy = 3 };
enum Orientation : int32_t { kVertical = 0, kHorizontal = 1 };

// GradientInstance as its layout reads it.
struct GradientInstance {
  std::array<float, 4> task_rect{};
  std::array<float, 4> stops{};
  std::array<Texel, 4> colors{};
  float axis_select = 0;
  std::array<float, 2> start_stop{};
};
static_assert(sizeof(GradientInstance) == 108);

// BlurInstance as its layout reads it.
struct BlurInstance {
  uint16_t task = 0;
  uint16_t source_task = 0;
  int32_t direction = 0;
};
static_assert(sizeof(BlurInstance) == 8);

// ScalingInstance as its layout reads it.
struct ScaleInstance {
  std::array<float, 4> target_rect{};
  std::array<int32_t, 4> source_rect{};
  int32_t source_layer = 0;
};
static_assert(sizeof(ScaleInstance) == 36);

// Linear filtering of channel `c` of an image of `channels` bytes per texel at `uv` in texels.
double bilinear(const std::vector<uint8_t>& texels, int32_t width, int32_t channels, int32_t c,
                double u, double v) {
  const int32_t height = static_cast<int32_t>(texels.size()) / (width * channels);
  const double x = u - 0.5, y = v - 0.5;
  const int32_t ix = static_cast<int32_t>(std::floor(x)), iy = static_cast<int32_t>(std::floor(y));
  const double fx = x - ix, fy = y - iy;
  auto at = [&](int32_t tx, int32_t ty) {
    tx = std::clamp(tx, 0, width - 1);
    ty = std::clamp(ty, 0, height - 1);
    return texels[static_cast<size_t>((ty * width + tx) * channels + c)] / 255.0;
  };
  return (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
         (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
}

class CacheTasksOnDriver : public test::ShaderBenchTest {
 protected:
  CacheTasksOnDriver() : ShaderBenchTest(kSize, kSize) {}
  void SetUp() override {
    ShaderBenchTest::SetUp();
    device().gl().disable(gl::BLEND);
  }

  // Draws one instance on a target cleared to -1 and returns the pixels of `rect` (x, y, w, h),
  // row by row.
  template <typename Instance>
  std::vector<Texel> draw(Program& program, VertexArrayKind kind, const Instance& instance,
                          std::array<int32_t, 4> rect) {
    bench().clear({-1, -1, -1, -1});
    bench().draw(program, vertex_descriptor(kind), 0,
                 {reinterpret_cast<const uint8_t*>(&instance), sizeof(Instance)}, 1);
    return bench().read(rect[0], rect[1], rect[2], rect[3]);
  }

  // A line tile drawn at (3, 2) of the target, its first channel per pixel.
  std::vector<float> line_tile(LineStyle style, Orientation orientation, std::array<float, 2> size,
                               float thickness = 0) {
    if (line_ == nullptr) line_ = &program("cs_line_decoration");
    const LineInstance instance{{3, 2, size[0], size[1]}, size, thickness, style, orientation};
    const std::vector<Texel> pixels =
        draw(*line_, VertexArrayKind::LineDecoration, instance,
             {3, 2, static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1])});
    std::vector<float> coverage;
    for (const Texel& p : pixels) {
      // A coverage mask: the same value in every channel.
      EXPECT_TRUE(p[1] == p[0] && p[2] == p[0] && p[3] == p[0]);
      coverage.push_back(p[0]);
    }
    return coverage;
  }

  Program* line_ = nullptr;
};

TEST_P(CacheTasksOnDriver, SolidDashedAndDottedTilesCoverTheirPattern) {
  // Solid: everything.
  for (float c : line_tile(kSolid, kHorizontal, {16, 4})) ASSERT_EQ(c, 1.0f);

  // Dashed: one dash over the first half of the period, hard edged, along x or (vertical) y.
  const std::vector<float> dashed = line_tile(kDashed, kHorizontal, {8, 3});
  const std::vector<float> dashed_vertical = line_tile(kDashed, kVertical, {3, 8});
  for (int32_t a = 0; a < 8; ++a) {
    for (int32_t b = 0; b < 3; ++b) {
      const float expected = a < 4 ? 1.0f : 0.0f;
      ASSERT_EQ(dashed[static_cast<size_t>(b * 8 + a)], expected) << "horizontal at " << a;
      ASSERT_EQ(dashed_vertical[static_cast<size_t>(a * 3 + b)], expected) << "vertical at " << a;
    }
  }

  // Dotted: one dot as tall as the line, at the start of a period twice as long.
  const std::vector<float> dotted = line_tile(kDotted, kHorizontal, {16, 8});
  int32_t soft = 0;
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      const double d = std::hypot(x + 0.5 - 4, y + 0.5 - 4) - 4;
      const float c = dotted[static_cast<size_t>(y * 16 + x)];
      const std::string at = std::to_string(x) + ", " + std::to_string(y);
      if (d <= -0.5) {
        ASSERT_EQ(c, 1.0f) << at;
      } else if (d >= 0.5) {
        ASSERT_EQ(c, 0.0f) << at;
      } else {
        // Half a pixel either side of the circle: the cubic fit of the area under an edge.
        ASSERT_NEAR(c, 0.5 - d, 0.05) << at;
        ++soft;
      }
    }
  }
  EXPECT_GT(soft, 8);
}

TEST_P(CacheTasksOnDriver, WavyLinesRunBetweenTheirPlateausAndThinOnesHaveHardEdges) {
  // Thickness 4 in a tile 12 high: plateaus 6 long at y = 2 and y = 10 joined by 45-degree
  // slopes 8 long, a period of 28. Points on the line's middle and points a line's width or more
  // from it:
  struct Point {
    float x, y;
    bool on;
  };
  const Point points[] = {
      {1.5f, 2.5f, true},   {4.5f, 1.5f, true},   {9.5f, 5.5f, true},    {12.5f, 8.5f, true},
      {16.5f, 10.5f, true}, {19.5f, 9.5f, true},  {24.5f, 5.5f, true},   {3.5f, 10.5f, false},
      {3.5f, 7.5f, false},  {17.5f, 1.5f, false}, {17.5f, 5.5f, false},  {9.5f, 11.5f, false},
      {24.5f, 0.5f, false}, {10.5f, 0.5f, false}, {26.5f, 11.5f, false},
  };
  const std::vector<float> thick = line_tile(kWavy, kHorizontal, {28, 12}, 4);
  for (const Point& p : points) {
    EXPECT_EQ(thick[static_cast<size_t>(p.y) * 28 + static_cast<size_t>(p.x)], p.on ? 1.0f : 0.0f)
        << "at " << p.x << ", " << p.y;
  }
  EXPECT_TRUE(std::any_of(thick.begin(), thick.end(), [](float c) { return c > 0.1f && c < 0.9f; }))
      << "a thick wavy line is anti-aliased";

  // Drawn vertically, the same tile with its axes swapped.
  const std::vector<float> vertical = line_tile(kWavy, kVertical, {12, 28}, 4);
  for (size_t y = 0; y < 12; ++y)
    for (size_t x = 0; x < 28; ++x)
      ASSERT_EQ(vertical[x * 12 + y], thick[y * 28 + x]) << x << ", " << y;

  // Thickness 2 or less: every pixel is in or out, and the plateaus are still drawn.
  for (float thickness : {2.0f, 0.5f}) {
    const std::vector<float> thin = line_tile(kWavy, kHorizontal, {20, 8}, thickness);
    for (float c : thin) ASSERT_TRUE(c == 0.0f || c == 1.0f) << c;
    // A thickness below 1 draws as 1 pixel thick: the top plateau's middle sits on y = 0.5.
    const size_t plateau_row = thickness == 2 ? 1 : 0;
    EXPECT_EQ(thin[plateau_row * 20 + 0], 1.0f) << "thickness " << thickness;
  }
}

// The colour at `t` of stops at offsets `stops` (increasing), piecewise linear, clamped at both
// ends.
Texel piecewise(const std::array<float, 4>& stops, const std::array<Texel, 4>& colors, double t) {
  if (t <= stops[0]) return colors[0];
  for (size_t k = 1; k < 4; ++k) {
    if (t <= stops[k]) {
      const double f = (t - stops[k - 1]) / (stops[k] - stops[k - 1]);
      Texel c{};
      for (size_t i = 0; i < 4; ++i)
        c[i] = static_cast<float>(colors[k - 1][i] + (colors[k][i] - colors[k - 1][i]) * f);
      return c;
    }
  }
  return colors[3];
}

TEST_P(CacheTasksOnDriver, GradientTilesRunThroughTheirStopsAlongTheirAxis) {
  const std::array<Texel, 4> colors = {
      {{1, 0, 0, 1}, {0, 0.5f, 0, 0.5f}, {0, 0, 1, 1}, {1, 1, 1, 1}}};
  const std::array<float, 4> stops = {0, 0.25f, 0.5f, 1};
  Program& gradient = program("cs_gradient");
  for (const float axis : {0.0f, 1.0f}) {
    // 40 pixels along the axis, from position -0.25 to 1.25.
    const std::array<float, 4> rect =
        axis == 0 ? std::array<float, 4>{2, 3, 40, 4} : std::array<float, 4>{3, 2, 4, 40};
    const GradientInstance instance{rect, stops, colors, axis, {-0.25f, 1.25f}};
    const std::vector<Texel> pixels =
        draw(gradient, VertexArrayKind::Gradient, instance,
             {static_cast<int32_t>(rect[0]), static_cast<int32_t>(rect[1]),
              static_cast<int32_t>(rect[2]), static_cast<int32_t>(rect[3])});
    for (size_t i = 0; i < pixels.size(); ++i) {
      const size_t along = axis == 0 ? i % 40 : i / 4;
      const Texel expected = piecewise(stops, colors, -0.25 + 1.5 * (along + 0.5) / 40);
      for (size_t c = 0; c < 4; ++c)
        ASSERT_NEAR(pixels[i][c], expected[c], 1e-4) << "axis " << axis << " at " << along;
    }
  }

  // Two equal stops make an interval that contributes nothing: past it the gradient runs from
  // colour 1 to colour 3, and colour 2 never shows.
  const GradientInstance hard{{0, 0, 40, 1}, {0, 0.5f, 0.5f, 1}, colors, 0, {0, 1}};
  const std::vector<Texel> pixels = draw(gradient, VertexArrayKind::Gradient, hard, {0, 0, 40, 1});
  const std::array<Texel, 4> skipped = {colors[0], colors[1], colors[1], colors[3]};
  for (size_t i = 0; i < 40; ++i) {
    const Texel expected = piecewise({0, 0.5f, 0.5f, 1}, skipped, (i + 0.5) / 40);
    for (size_t c = 0; c < 4; ++c) ASSERT_NEAR(pixels[i][c], expected[c], 1e-4) << "at " << i;
  }
}

TEST_P(CacheTasksOnDriver, BlursMatchADiscreteGaussianAndNeverReadPastTheirRegion) {
  // Two-layer sources whose task sits in layer 1: 20 texels along the blur of which the first 16
  // are valid, the rest (and everything around the task) full texels that must not bleed in.
  constexpr int32_t kTexW = 32, kTexH = 24, kTaskX = 4, kTaskY = 2, kLength = 20, kRegion = 16,
                    kAcross = 3;
  struct Case {
    std::string what;
    bool color;
    float sigma;
    int32_t direction;  // 0 horizontal, 1 vertical
  };
  const Case cases[] = {{"alpha, sigma 2, horizontal", false, 2, 0},
                        {"alpha, sigma 1, vertical", false, 1, 1},
                        {"alpha, sigma 0 copies", false, 0, 0},
                        {"colour, sigma 2, vertical", true, 2, 1},
                        {"colour, sigma 1.3, horizontal", true, 1.3f, 0}};
  for (const Case& c : cases) {
    const int32_t channels = c.color ? 4 : 1;
    std::vector<uint8_t> layer(kTexW * kTexH * channels, 255);
    // Position `along` the blur and `across` it to a texel of the task.
    auto texel = [&](int32_t along, int32_t across) {
      const int32_t x = kTaskX + (c.direction == 0 ? along : across);
      const int32_t y = kTaskY + (c.direction == 0 ? across : along);
      return static_cast<size_t>((y * kTexW + x) * channels);
    };
    for (int32_t a = 0; a < kRegion; ++a)
      for (int32_t b = 0; b < kAcross; ++b)
        for (int32_t ch = 0; ch < channels; ++ch)
          layer[texel(a, b) + ch] = static_cast<uint8_t>((a * 53 + b * 31 + ch * 70) % 200 + 20);
    std::vector<uint8_t> bytes(layer.size(), 0);
    bytes.insert(bytes.end(), layer.begin(), layer.end());
    bench().set_texture(
        c.color ? test::kPrevPassColorUnit : test::kPrevPassAlphaUnit,
        bench().make_texture(api::TextureTarget::Array,
                             c.color ? api::ImageFormat::RGBA8 : api::ImageFormat::R8, kTexW, kTexH,
                             bytes, 2, TextureFilter::Linear));

    const std::array<float, 2> size = c.direction == 0 ? std::array<float, 2>{kLength, kAcross}
                                                       : std::array<float, 2>{kAcross, kLength};
    const std::array<float, 2> region = c.direction == 0 ? std::array<float, 2>{kRegion, kAcross}
                                                         : std::array<float, 2>{kAcross, kRegion};
    const std::vector<test::RenderTaskRecord> tasks = {
        {{5, 7, size[0], size[1]}, 0, {c.sigma, region[0], region[1]}},
        {{kTaskX, kTaskY, size[0], size[1]}, 1, {}}};
    bench().set_render_tasks(tasks);
    const BlurInstance instance{0, 1, c.direction};
    const std::vector<Texel> pixels =
        draw(program("cs_blur", {c.color ? "COLOR_TARGET" : "ALPHA_TARGET"}), VertexArrayKind::Blur,
             instance, {5, 7, static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1])});

    const int32_t support = static_cast<int32_t>(std::ceil(1.5 * c.sigma)) * 2;
    for (int32_t a = 0; a < kRegion; ++a) {
      for (int32_t b = 0; b < kAcross; ++b) {
        const size_t pixel = c.direction == 0 ? static_cast<size_t>(b * kLength + a)
                                              : static_cast<size_t>(a * kAcross + b);
        for (int32_t ch = 0; ch < 4; ++ch) {
          // The alpha variant writes its one value to every channel.
          const int32_t source_channel = c.color ? ch : 0;
          double sum = 0, total = 0;
          for (int32_t k = -support; k <= support; ++k) {
            const double w = c.sigma == 0 ? 1 : std::exp(-0.5 * k * k / (c.sigma * c.sigma));
            sum += w * layer[texel(std::clamp(a + k, 0, kRegion - 1), b) + source_channel] / 255.0;
            total += w;
          }
          ASSERT_NEAR(pixels[pixel][ch], sum / total, 0.01)
              << c.what << " at " << a << " across " << b << ", channel " << ch;
        }
      }
    }
  }
}

TEST_P(CacheTasksOnDriver, ScalingResamplesATexelRectWithoutReadingPastIt) {
  // The source rect (2, 1) + (4, 4) of layer 1 of an 8 x 8 texture array, framed by full texels,
  // drawn over (10, 12) + (16, 8): four pixels per texel across, two down.
  std::vector<uint8_t> layer(8 * 8 * 4, 255);
  for (int32_t y = 1; y < 5; ++y)
    for (int32_t x = 2; x < 6; ++x)
      for (int32_t ch = 0; ch < 4; ++ch)
        layer[static_cast<size_t>((y * 8 + x) * 4 + ch)] =
            static_cast<uint8_t>(30 * x + 17 * y + 40 * ch);
  std::vector<uint8_t> bytes(layer.size(), 0);
  bytes.insert(bytes.end(), layer.begin(), layer.end());
  bench().set_texture(0, bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8, 8,
                                              8, bytes, 2, TextureFilter::Linear));

  const ScaleInstance instance{{10, 12, 16, 8}, {2, 1, 4, 4}, 1};
  const std::vector<Texel> pixels =
      draw(program("cs_scale"), VertexArrayKind::Scale, instance, {8, 10, 20, 12});
  for (int32_t y = 0; y < 12; ++y) {
    for (int32_t x = 0; x < 20; ++x) {
      const int32_t tx = x + 8, ty = y + 10;
      const Texel& p = pixels[static_cast<size_t>(y * 20 + x)];
      const std::string at = std::to_string(tx) + ", " + std::to_string(ty);
      if (tx < 10 || tx >= 26 || ty < 12 || ty >= 20) {
        ASSERT_EQ(p, (Texel{-1, -1, -1, -1})) << "outside the target rect at " << at;
        continue;
      }
      const double u = std::clamp(2 + (tx - 10 + 0.5) / 4, 2.5, 5.5);
      const double v = std::clamp(1 + (ty - 12 + 0.5) / 2, 1.5, 4.5);
      for (int32_t ch = 0; ch < 4; ++ch)
        ASSERT_NEAR(p[ch], bilinear(layer, 8, 4, ch, u, v), 1.5 / 255) << at << ", channel " << ch;
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(CacheTasksOnDriver);

}  // namespace vexil
