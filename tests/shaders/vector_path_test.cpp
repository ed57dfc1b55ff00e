// The vector-path programs, pf_vector_stencil and pf_vector_cover, which the renderer does not
// build: on this driver they link against their instance layouts, the stencil quads cover each
// segment from its top down to its path's bottom with coverage signed by direction and read
// from the area table where the segment crosses the pixel, and the cover turns the stencil into
// grey coverage or five-tap LCD-filtered coverage.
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

#include "base/result.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/shader_bench.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {
namespace {

using test::Texel;

struct Point {
  float x, y;
};

struct StencilInstance {
  Point from, ctrl, to;
  Point from_normal, ctrl_normal, to_normal;
  uint16_t path_id;
  uint16_t pad;
};
static_assert(sizeof(StencilInstance) == 52);

struct CoverInstance {
  std::array<int32_t, 4> target_rect;  // origin, size
  std::array<int32_t, 2> stencil_origin;
  uint16_t subpixel;
  uint16_t pad;
};
static_assert(sizeof(CoverInstance) == 28);

constexpr int32_t kTargetWidth = 32;
constexpr int32_t kTargetHeight = 10;

template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T>& records) {
  return {reinterpret_cast<const uint8_t*>(records.data()), records.size() * sizeof(T)};
}

class VectorPathOnDriver : public test::ShaderBenchTest {
 protected:
  VectorPathOnDriver() : ShaderBenchTest(kTargetWidth, kTargetHeight) {}
  void TearDown() override {
    for (gl::Texture& texture : textures_) device().delete_texture(std::move(texture));
    ShaderBenchTest::TearDown();
  }

  // The built-in program without features, linked with its layout; null after a failure.
  Program* build(std::string_view name, VertexArrayKind kind) {
    return linked(name, vertex_descriptor(kind));
  }

  // A one-layer RGBA32F texture array of `width` texels per row, nearest filtered, on `unit`.
  void bind_array(size_t unit, int32_t width, const std::vector<Texel>& texels) {
    const auto height = static_cast<int32_t>(texels.size()) / width;
    Result<gl::Texture, TextureError> created =
        device().create_texture(api::TextureTarget::Array, api::ImageFormat::RGBAF32, width, height,
                                TextureFilter::Nearest, std::nullopt, 1);
    ASSERT_TRUE(created.is_ok()) << created.error().message;
    textures_.push_back(std::move(created).value());
    device().upload_texture_immediate(
        textures_.back(),
        {reinterpret_cast<const uint8_t*>(texels.data()), texels.size() * sizeof(Texel)});
    device().bind_texture(unit, textures_.back(), Swizzle::Rgba);
  }

  std::vector<gl::Texture> textures_;
};

TEST_P(VectorPathOnDriver, StencilCoversEachSegmentDownToItsPathBottomWithSignedAreas) {
  Program* program = build("pf_vector_stencil", VertexArrayKind::VectorStencil);
  ASSERT_NE(program, nullptr);

  // Path records, three texels each: the 2x2 transform's columns; the translation; the rect
  // height in y and the embolden amount in zw.
  struct Path {
    std::array<float, 4> linear;
    Point translation;
    float height;
    Point embolden;
  };
  const Path paths[] = {
      {{1, 0, 0, 1}, {0, 0}, 9, {0, 0}},
      {{2, 0, 0, 2}, {22, 1}, 6, {0, 2}},
  };
  std::vector<Texel> records;
  for (const Path& p : paths) {
    records.push_back(p.linear);
    records.push_back({p.translation.x, p.translation.y, 0, 0});
    records.push_back({0, p.height, p.embolden.x, p.embolden.y});
  }
  bind_array(1, 3, records);

  // The area table holds its own coordinates, i + 16 j at texel (i, j), so a pixel's value
  // says where it looked up: i is the segment's height over the pixel centre plus 8, j the
  // slope times the covered width.
  std::vector<Texel> table;
  for (int32_t j = 0; j < 16; ++j) {
    for (int32_t i = 0; i < 16; ++i) {
      const auto v = static_cast<float>(i + 16 * j);
      table.push_back({v, v, v, v});
    }
  }
  bind_array(0, 16, table);

  // Segments in regions of their own: from, control and to point; for the check, their device
  // positions where the path moves them, and the path's bottom.
  struct Segment {
    std::array<Point, 3> points;
    Point normal;
    uint16_t path;
    std::optional<std::array<Point, 3>> device;
    float bottom;
  };
  const Segment segments[] = {
      // Straight, the control point halfway: rightwards, leftwards, with ends inside pixels,
      // sloped, and vertical (no quad at all).
      {{{{1, 2}, {2.5f, 2}, {4, 2}}}, {0, 0}, 0, std::nullopt, 9},
      {{{{9, 1.25f}, {7.5f, 1.25f}, {6, 1.25f}}}, {0, 0}, 0, std::nullopt, 9},
      {{{{12.25f, 3.75f}, {13.375f, 3.75f}, {14.5f, 3.75f}}}, {0, 0}, 0, std::nullopt, 9},
      {{{{16.25f, 2}, {17.25f, 5.2f}, {18.25f, 8.4f}}}, {0, 0}, 0, std::nullopt, 9},
      {{{{20, 1}, {20, 4}, {20, 7}}}, {0, 0}, 0, std::nullopt, 9},
      // Moved against its normal by half the embolden amount, scaled by 2 and translated.
      {{{{0, 1.5f}, {1, 1.5f}, {2, 1.5f}}},
       {0, 1},
       1,
       std::array<Point, 3>{{{22, 2}, {24, 2}, {26, 2}}},
       7},
      // A curve, whose x does not follow its parameter linearly and whose slope grows past 3.
      {{{{27, 1}, {27.5f, 1}, {31, 6.5f}}}, {0, 0}, 0, std::nullopt, 9},
  };
  std::vector<StencilInstance> instances;
  for (const Segment& s : segments) {
    instances.push_back(
        {s.points[0], s.points[1], s.points[2], s.normal, s.normal, s.normal, s.path, 0});
  }
  bench().draw(*program, vertex_descriptor(VertexArrayKind::VectorStencil), 0, bytes_of(instances),
               instances.size());

  std::vector<double> expected(kTargetWidth * kTargetHeight, 0.0);
  for (const Segment& s : segments) {
    const auto [a, c, b] = s.device.value_or(s.points);
    if (a.x == b.x) continue;
    // The curve from its left end to its right end, and its derivative.
    const Point l = a.x < b.x ? a : b, r = a.x < b.x ? b : a;
    auto at = [&](double t, float Point::*axis) {
      return (1 - t) * (1 - t) * (l.*axis) + 2 * t * (1 - t) * (c.*axis) + t * t * (r.*axis);
    };
    auto slope_at = [&](double t, float Point::*axis) {
      return 2 * (1 - t) * ((c.*axis) - (l.*axis)) + 2 * t * ((r.*axis) - (c.*axis));
    };
    const auto x0 = static_cast<int32_t>(std::floor(std::min({a.x, c.x, b.x})));
    const auto x1 = static_cast<int32_t>(std::ceil(std::max({a.x, c.x, b.x})));
    const auto y0 = static_cast<int32_t>(std::floor(std::min({a.y, c.y, b.y})));
    for (int32_t y = y0; y < static_cast<int32_t>(s.bottom); ++y) {
      for (int32_t x = x0; x < x1; ++x) {
        const double cx = x + 0.5, cy = y + 0.5;
        const double wa = std::clamp(a.x - cx, -0.5, 0.5), wb = std::clamp(b.x - cx, -0.5, 0.5);
        const double width = wa - wb;
        // Where the curve crosses the middle of the covered width, by bisection.
        const double mid_x = cx + (wa + wb) / 2;
        double lo = 0, hi = 1;
        for (int i = 0; i < 60; ++i) {
          const double t = (lo + hi) / 2;
          if (at(t, &Point::x) < mid_x) {
            lo = t;
          } else {
            hi = t;
          }
        }
        const double height = at(lo, &Point::y) - cy;
        const double slope = slope_at(lo, &Point::y) / slope_at(lo, &Point::x);
        const double lookup = std::floor(height + 8) + 16 * std::floor(std::abs(slope * width));
        expected[static_cast<size_t>(y * kTargetWidth + x)] = lookup * width;
      }
    }
  }
  const std::vector<Texel> pixels = bench().read(0, 0, kTargetWidth, kTargetHeight);
  for (int32_t y = 0; y < kTargetHeight; ++y) {
    for (int32_t x = 0; x < kTargetWidth; ++x) {
      const size_t i = static_cast<size_t>(y * kTargetWidth + x);
      for (size_t c = 0; c < 4; ++c)
        EXPECT_NEAR(pixels[i][c], expected[i], 1e-4) << "pixel " << x << ", " << y;
    }
  }
}

TEST_P(VectorPathOnDriver, CoverGivesTheStencilMagnitudeOrItsFiveTapLcdFilter) {
  Program* program = build("pf_vector_cover", VertexArrayKind::VectorCover);
  ASSERT_NE(program, nullptr);

  // Two rows of signed coverage, 32 texels each, with neighbours that differ.
  constexpr int32_t kStencilWidth = 32;
  std::vector<Texel> stencil;
  std::vector<double> s;
  for (int32_t k = 0; k < 2 * kStencilWidth; ++k) {
    const double v = ((k * 7) % 11 - 5) / 5.0 * (k % 2 ? 1 : -0.5);
    s.push_back(v);
    stencil.push_back({static_cast<float>(v), 0, 0, 0});
  }
  bind_array(0, kStencilWidth, stencil);
  auto at = [&](int32_t x, int32_t y) {
    return std::abs(s[static_cast<size_t>(y * kStencilWidth + x)]);
  };

  const std::vector<CoverInstance> instances = {
      {{0, 0, 8, 2}, {2, 0}, 0, 0},   // grey
      {{10, 0, 6, 2}, {4, 0}, 1, 0},  // subpixel: three stencil texels per pixel
  };
  bench().draw(*program, vertex_descriptor(VertexArrayKind::VectorCover), 0, bytes_of(instances),
               instances.size());
  const std::vector<Texel> pixels = bench().read(0, 0, kTargetWidth, 2);

  auto lcd = [](double a, double b, double c, double d, double e) {
    return (8 * a + 77 * b + 86 * c + 77 * d + 8 * e) / 255;
  };
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 8; ++x) {
      const double grey = at(x + 2, y);
      const Texel& p = pixels[static_cast<size_t>(y * kTargetWidth + x)];
      for (size_t c = 0; c < 4; ++c)
        EXPECT_NEAR(p[c], grey, 1e-6) << "grey pixel " << x << ", " << y;
    }
    for (int32_t k = 0; k < 6; ++k) {
      // The pixel's centre falls on the middle one of its three stencil texels.
      const int32_t m = 4 + 3 * k + 1;
      const std::array<double, 4> expected = {
          lcd(at(m - 3, y), at(m - 2, y), at(m - 1, y), at(m, y), at(m + 1, y)),
          lcd(at(m - 2, y), at(m - 1, y), at(m, y), at(m + 1, y), at(m + 2, y)),
          lcd(at(m - 1, y), at(m, y), at(m + 1, y), at(m + 2, y), at(m + 3, y)), 1};
      const Texel& p = pixels[static_cast<size_t>(y * kTargetWidth + 10 + k)];
      for (size_t c = 0; c < 4; ++c)
        EXPECT_NEAR(p[c], expected[c], 1e-5) << "subpixel pixel " << k << ", " << y << " " << c;
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(VectorPathOnDriver);

}  // namespace vexil
