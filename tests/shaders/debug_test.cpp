// The debug overlay programs, debug_color and debug_font, built from the built-in sources and
// run on the real driver with their own vertex layouts: vertices at fractional positions are
// snapped to whole pixels (visible in the interpolated colours and texture coordinates), plain
// colours are premultiplied by the shader and font colours are used as they come.
#include <gtest/gtest.h>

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
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {
namespace {

using test::Texel;

struct ColorVertex {
  float x, y;
  std::array<uint8_t, 4> color;
};
static_assert(sizeof(ColorVertex) == 12);

struct FontVertex {
  float x, y;
  std::array<uint8_t, 4> color;
  float u, v;
};
static_assert(sizeof(FontVertex) == 20);

constexpr int32_t kTargetWidth = 24;
constexpr int32_t kTargetHeight = 16;

// Where a vertex coordinate lands: the nearest whole pixel, halves rounded up.
double snapped(double p) { return std::floor(p + 0.5); }

class DebugShadersOnDriver : public test::ShaderBenchTest {
 protected:
  DebugShadersOnDriver() : ShaderBenchTest(kTargetWidth, kTargetHeight) {}

  // Draws indexed triangles into the bench's target with a projection of target pixels (row 0
  // is the first row read back), blending off.
  void draw(const Program& program, const VertexDescriptor& layout,
            std::span<const uint8_t> vertices, std::span<const uint32_t> indices) {
    device().bind_draw_target(DrawTarget::from_texture(bench().target(), 0, false));
    device().bind_program(program);
    device().bind_shader_samplers(program, test::kBenchSamplers);
    const float w = kTargetWidth, h = kTargetHeight;
    const std::array<float, 16> projection = {2 / w, 0, 0, 0, 0,  2 / h, 0, 0,
                                              0,     0, 1, 0, -1, -1,    0, 1};
    device().set_uniforms(program, projection);
    VAO vao = device().create_vao(layout);
    device().update_vao_indices(vao, record_bytes(indices), BufferUsageHint::Stream);
    device().update_vao_main_vertices(vao, vertices, BufferUsageHint::Stream);
    device().gl().disable(gl::BLEND);
    device().gl().draw_elements(gl::TRIANGLES, static_cast<gl::GLsizei>(indices.size()),
                                gl::UNSIGNED_INT, 0);
    device().delete_vao(std::move(vao));
  }
};

// Two triangles over the four corners of each quad, as the debug renderer queues them.
template <typename Vertex>
std::vector<uint32_t> quad_indices(const std::vector<Vertex>& vertices) {
  std::vector<uint32_t> indices;
  for (uint32_t b = 0; b + 3 < vertices.size(); b += 4)
    indices.insert(indices.end(), {b, b + 1, b + 2, b + 2, b + 1, b + 3});
  return indices;
}

TEST_P(DebugShadersOnDriver, ColourQuadsAreSnappedToWholePixelsAndPremultiplied) {
  Program* program = linked("debug_color", kDebugColorVertexDescriptor);
  ASSERT_NE(program, nullptr);

  // Each quad blends two straight-alpha colours along one axis, so the colour of every pixel
  // tells where the quad's edges were when the rasteriser saw them. The edges sit on halves
  // (rounded up, also below zero) and just short of them.
  struct Quad {
    double x0, y0, x1, y1;
    std::array<uint8_t, 4> from, to;
    bool along_x;  // the colour changes along x (else along y)
  };
  const Quad quads[] = {
      {-0.5, 0.4, 8.51, 6.6, {64, 255, 32, 64}, {255, 0, 255, 255}, true},
      {12.5, 2.5, 20.49, 13.4999, {255, 128, 0, 128}, {0, 255, 255, 255}, false},
  };
  std::vector<ColorVertex> vertices;
  for (const Quad& q : quads) {
    const auto x0 = static_cast<float>(q.x0), y0 = static_cast<float>(q.y0);
    const auto x1 = static_cast<float>(q.x1), y1 = static_cast<float>(q.y1);
    const std::array<uint8_t, 4> tl = q.from, tr = q.along_x ? q.to : q.from;
    const std::array<uint8_t, 4> bl = q.along_x ? q.from : q.to, br = q.to;
    vertices.insert(vertices.end(), {{x0, y0, tl}, {x1, y0, tr}, {x0, y1, bl}, {x1, y1, br}});
  }
  const std::vector<uint32_t> indices = quad_indices(vertices);
  draw(*program, kDebugColorVertexDescriptor, record_bytes(std::span<const ColorVertex>(vertices)),
       indices);

  auto premultiplied = [](const std::array<uint8_t, 4>& c) {
    const double a = c[3] / 255.0;
    return std::array<double, 4>{c[0] / 255.0 * a, c[1] / 255.0 * a, c[2] / 255.0 * a, a};
  };
  const std::vector<Texel> pixels = bench().read(0, 0, kTargetWidth, kTargetHeight);
  for (int32_t y = 0; y < kTargetHeight; ++y) {
    for (int32_t x = 0; x < kTargetWidth; ++x) {
      std::array<double, 4> expected{};
      for (const Quad& q : quads) {
        const double sx0 = snapped(q.x0), sx1 = snapped(q.x1);
        const double sy0 = snapped(q.y0), sy1 = snapped(q.y1);
        const double cx = x + 0.5, cy = y + 0.5;
        if (cx < sx0 || cx > sx1 || cy < sy0 || cy > sy1) continue;
        const double t = q.along_x ? (cx - sx0) / (sx1 - sx0) : (cy - sy0) / (sy1 - sy0);
        const std::array<double, 4> from = premultiplied(q.from), to = premultiplied(q.to);
        for (size_t c = 0; c < 4; ++c) expected[c] = from[c] + (to[c] - from[c]) * t;
      }
      const Texel& p = pixels[static_cast<size_t>(y * kTargetWidth + x)];
      for (size_t c = 0; c < 4; ++c)
        EXPECT_NEAR(p[c], expected[c], 1e-4) << "pixel " << x << ", " << y << " component " << c;
    }
  }
}

TEST_P(DebugShadersOnDriver, FontColoursAreUsedUnchangedTimesTheSnappedGlyphCoverage) {
  Program* program = linked("debug_font", kDebugFontVertexDescriptor);
  ASSERT_NE(program, nullptr);

  // A 4 x 4 atlas with neighbours far apart, filtered linearly as the debug font is: a texture
  // coordinate off a texel centre would blend neighbours visibly.
  const std::array<uint8_t, 16> atlas = {255, 0,   128, 32,  0,  255, 16,  200,
                                         64,  240, 0,   255, 90, 10,  255, 0};
  Result<gl::Texture, TextureError> created =
      device().create_texture(api::TextureTarget::Array, api::ImageFormat::R8, 4, 4,
                              TextureFilter::Linear, std::nullopt, 1);
  ASSERT_TRUE(created.is_ok()) << created.error().message;
  gl::Texture font = std::move(created).value();
  device().upload_texture_immediate(font, atlas);
  device().bind_texture(0, font, Swizzle::Rgba);

  // The glyph box sits at fractional positions, which land on whole pixels: (0, 1) to (4, 5).
  const std::array<uint8_t, 4> color = {255, 128, 0, 128};
  const std::vector<FontVertex> vertices = {{0.4f, 0.6f, color, 0, 0},
                                            {4.4f, 0.6f, color, 1, 0},
                                            {0.4f, 4.6f, color, 0, 1},
                                            {4.4f, 4.6f, color, 1, 1}};
  const std::vector<uint32_t> indices = quad_indices(vertices);
  draw(*program, kDebugFontVertexDescriptor, record_bytes(std::span<const FontVertex>(vertices)),
       indices);
  device().delete_texture(std::move(font));

  const std::vector<Texel> pixels = bench().read(0, 0, 6, 6);
  for (int32_t y = 0; y < 6; ++y) {
    for (int32_t x = 0; x < 6; ++x) {
      const bool inside = x < 4 && y >= 1 && y < 5;
      const double coverage = inside ? atlas[static_cast<size_t>((y - 1) * 4 + x)] / 255.0 : 0;
      const Texel& p = pixels[static_cast<size_t>(y * 6 + x)];
      for (size_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(p[c], color[c] / 255.0 * coverage, 2e-3)
            << "pixel " << x << ", " << y << " component " << c;
      }
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(DebugShadersOnDriver);

}  // namespace vexil
