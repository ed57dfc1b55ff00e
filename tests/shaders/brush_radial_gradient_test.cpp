// The radial gradient brush on the real driver: the colour of each pixel against the offset
// between the start and end radius computed here, for growing and shrinking radii, ellipses,
// clamped and repeated tables, tiles and both passes; equal radii draw nothing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/gl/shader_bench.h"

namespace vexil {
namespace {

using test::Texel;
using Rect = geom::LayoutRect;

constexpr int32_t kSize = 64;

// The table: blue below 0, a ramp over [0, 1), teal from 1 on.
const api::ColorF kBelow{0, 0, 1, 1};
const api::ColorF kAbove{0, 0.5f, 0.5f, 1};
api::ColorF ramp(float t) { return {t, 1 - t, 0.25f, 1}; }

Texel table_color(double offset, bool repeat) {
  if (repeat) offset -= std::floor(offset);
  const api::ColorF c = offset < 0 ? kBelow : offset >= 1 ? kAbove : ramp(float(offset));
  return c.to_array();
}

struct Gradient {
  Rect local_rect{};
  std::array<float, 2> center{};  // relative to the local rect's origin
  float start_radius = 0;
  float end_radius = 0;
  float ratio_xy = 1;  // x radius over y radius
  bool repeat = false;
  std::array<float, 2> stretch{};
};

class RadialGradientBrushOnDriver : public test::ShaderBenchTest {
 protected:
  std::vector<Texel> draw(const Gradient& g, std::vector<std::string_view> features) {
    test::GpuCacheBlocks blocks;
    // The extend mode as producers write enum values: tag + 0.5.
    const GpuCacheAddress address = blocks.push(
        {GpuBlockData{{g.center[0], g.center[1], g.start_radius, g.end_radius}},
         GpuBlockData{{g.ratio_xy, g.repeat ? 1.5f : 0.5f, g.stretch[0], g.stretch[1]}}});
    const GpuCacheAddress table = blocks.push(test::gradient_table_blocks(kBelow, ramp, kAbove));
    PrimitiveHeaders headers;
    const PrimitiveHeaderIndex index =
        headers.push({g.local_rect, {{-1000, -1000}, {3000, 3000}}, address, TransformId{0}}, 0,
                     {static_cast<int32_t>(table.as_int()), 0, 0, 0});
    bench().set_records(blocks, headers);
    const PrimitiveInstanceData data =
        BrushInstance{.prim_header_address = index, .brush_kind = BrushKind::RadialGradient}
            .to_instance();
    bench().clear();
    bench().draw(program("brush_radial_gradient", std::move(features)), {&data, 1});
    return bench().read(0, 0, kSize, kSize);
  }
};

TEST_P(RadialGradientBrushOnDriver, EachPixelTakesTheTableColourAtItsOffsetBetweenTheRadii) {
  struct Case {
    const char* what;
    std::vector<std::string_view> features;
    Gradient gradient;
    // The distance from the centre, in units of the x radius, of a position relative to the
    // local rect's origin; the offset follows from the radii.
    std::function<double(double px, double py)> distance;
  };
  const std::vector<std::string_view> alpha = {"ALPHA_PASS"};
  const Rect rect{{4, 6}, {48, 32}};
  auto from = [](double cx, double cy, double ratio = 1) {
    return [=](double px, double py) { return std::hypot(px - cx, (py - cy) * ratio); };
  };
  const Case cases[] = {
      {"a circle from the centre",
       alpha,
       {.local_rect = rect, .center = {24, 16}, .end_radius = 20, .stretch = {48, 32}},
       from(24, 16)},
      {"the opaque pass",
       {},
       {.local_rect = rect, .center = {24, 16}, .end_radius = 20, .stretch = {48, 32}},
       from(24, 16)},
      {"a ring between two radii",
       alpha,
       {.local_rect = rect,
        .center = {20, 14},
        .start_radius = 6,
        .end_radius = 22,
        .stretch = {48, 32}},
       from(20, 14)},
      {"a shrinking radius",
       alpha,
       {.local_rect = rect,
        .center = {24, 16},
        .start_radius = 20,
        .end_radius = 4,
        .stretch = {48, 32}},
       from(24, 16)},
      // The x radius is half the y radius.
      {"an ellipse",
       alpha,
       {.local_rect = rect,
        .center = {24, 16},
        .end_radius = 12,
        .ratio_xy = 0.5f,
        .stretch = {48, 32}},
       from(24, 16, 0.5)},
      {"repeated",
       alpha,
       {.local_rect = rect,
        .center = {24, 16},
        .end_radius = 7,
        .repeat = true,
        .stretch = {48, 32}},
       from(24, 16)},
      {"tiles of the stretch size",
       alpha,
       {.local_rect = rect, .center = {6, 4}, .end_radius = 9, .stretch = {12, 8}},
       [](double px, double py) {
         return std::hypot(std::fmod(px, 12) - 6, std::fmod(py, 8) - 4);
       }},
  };
  for (const Case& c : cases) {
    std::vector<Texel> pixels = draw(c.gradient, c.features);
    const Gradient& g = c.gradient;
    int32_t checked = 0;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const double lx = x + 0.5, ly = y + 0.5;
        const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
        const std::string where =
            std::string(c.what) + " at " + std::to_string(x) + ", " + std::to_string(y);
        if (lx < g.local_rect.min_x() || lx >= g.local_rect.max_x() || ly < g.local_rect.min_y() ||
            ly >= g.local_rect.max_y()) {
          ASSERT_EQ(p, (Texel{0, 0, 0, 0})) << where;
          continue;
        }
        const double d = c.distance(lx - g.local_rect.min_x(), ly - g.local_rect.min_y());
        const double offset = (d - g.start_radius) / (g.end_radius - g.start_radius);
        // Rounding may put an offset at either end of the table on either side.
        if (std::abs(offset - std::round(offset)) < 1e-3) continue;
        const Texel expected = table_color(offset, g.repeat);
        for (size_t k = 0; k < 4; ++k) {
          ASSERT_NEAR(p[k], expected[k], 2e-3) << where << ", channel " << k;
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 500) << c.what;
  }
}

TEST_P(RadialGradientBrushOnDriver, EqualRadiiDrawNothing) {
  for (float radius : {10.0f, 0.0f}) {
    for (std::vector<std::string_view> features :
         {std::vector<std::string_view>{}, std::vector<std::string_view>{"ALPHA_PASS"}}) {
      const Gradient g{.local_rect = {{4, 6}, {48, 32}},
                       .center = {24, 16},
                       .start_radius = radius,
                       .end_radius = radius,
                       .stretch = {48, 32}};
      std::vector<Texel> pixels = draw(g, features);
      for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(pixels[i], (Texel{0, 0, 0, 0})) << "radius " << radius << " at " << i;
      }
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(RadialGradientBrushOnDriver);

}  // namespace vexil
