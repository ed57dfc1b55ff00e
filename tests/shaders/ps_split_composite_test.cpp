// The split-composite program on the real driver: a piece of a picture, given by four local
// corners, drawn through a transform from the previous pass's colour target, with its UVs
// interpolated perspective-correctly or linearly in screen space.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "tests/support/gl/shader_bench.h"

namespace vexil {
namespace {

using test::Texel;
using Point = std::array<double, 2>;

constexpr int32_t kSize = 64;
constexpr int32_t kPicture = 16;

// Texel (x, y) of layer 1 of the picture (layer 0 is a decoy).
std::array<uint8_t, 4> picture_texel(int32_t x, int32_t y) {
  return {uint8_t(16 * x + 8), uint8_t(16 * y + 8), 77, 255};
}

// The piece, in order around it, in the picture's local space (0, 0) to (16, 16).
constexpr std::array<Point, 4> kPiece = {{{1, 1}, {15, 2.3}, {14, 15}, {2.2, 13}}};

// Local to world, row-vector style: x' = 3x + 4, y' = 3y + 4 and w = 1 + a x + b y.
struct Projection {
  double a, b;
  std::array<double, 3> apply(const Point& p) const {
    return {3 * p[0] + 4, 3 * p[1] + 4, 1 + a * p[0] + b * p[1]};
  }
  Point device(const Point& p) const {
    const auto w = apply(p);
    return {w[0] / w[2], w[1] / w[2]};
  }
  // The local point under device point d.
  Point local(const Point& d) const {
    const double m00 = 3 - a * d[0], m01 = -b * d[0], m10 = -a * d[1], m11 = 3 - b * d[1];
    const double r0 = d[0] - 4, r1 = d[1] - 4, det = m00 * m11 - m01 * m10;
    return {(r0 * m11 - m01 * r1) / det, (m00 * r1 - m10 * r0) / det};
  }
  geom::Transform3D<float> transform() const {
    geom::Transform3D<float> t = geom::Transform3D<float>::affine_2d(3, 0, 0, 3, 4, 4);
    t.m14 = float(a);
    t.m24 = float(b);
    return t;
  }
};

double cross(const Point& o, const Point& p, const Point& q) {
  return (p[0] - o[0]) * (q[1] - o[1]) - (p[1] - o[1]) * (q[0] - o[0]);
}

// Barycentric weights of p in triangle (a, b, c), when inside with a margin.
std::optional<std::array<double, 3>> barycentric(const Point& p, const Point& a, const Point& b,
                                                 const Point& c) {
  const double area = cross(a, b, c);
  const std::array<double, 3> w = {cross(b, c, p) / area, cross(c, a, p) / area,
                                   cross(a, b, p) / area};
  for (double v : w)
    if (v < 0) return std::nullopt;
  return w;
}

class SplitCompositeOnDriver : public test::ShaderBenchTest {
 protected:
  std::vector<Texel> draw(const Projection& projection, int32_t perspective) {
    std::vector<uint8_t> bytes(size_t(kPicture * kPicture * 4), 0);
    for (int32_t y = 0; y < kPicture; ++y)
      for (int32_t x = 0; x < kPicture; ++x)
        for (uint8_t v : picture_texel(x, y)) bytes.push_back(v);
    bench().set_texture(test::kPrevPassColorUnit,
                        bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                             kPicture, kPicture, bytes, 2));
    test::GpuCacheBlocks blocks;
    const auto resource = test::image_resource_blocks({0, 0}, {kPicture, kPicture}, 1);
    const GpuCacheAddress picture = blocks.push(
        {resource[0], resource[1], GpuBlockData{{0, 0, 0, 1}}, GpuBlockData{{1, 0, 0, 1}},
         GpuBlockData{{0, 1, 0, 1}}, GpuBlockData{{1, 1, 0, 1}}});
    auto f = [](double v) { return float(v); };
    const GpuCacheAddress piece = blocks.push(
        {GpuBlockData{{f(kPiece[0][0]), f(kPiece[0][1]), f(kPiece[1][0]), f(kPiece[1][1])}},
         GpuBlockData{{f(kPiece[2][0]), f(kPiece[2][1]), f(kPiece[3][0]), f(kPiece[3][1])}}});
    PrimitiveHeaders headers;
    const geom::LayoutRect rect{{0, 0}, {kPicture, kPicture}};
    const PrimitiveHeaderIndex index =
        headers.push({rect, rect, picture, TransformId{1u << 24}}, 0,
                     {int32_t(picture.as_int()), perspective, 0, CLIP_TASK_EMPTY.value});
    const std::vector<test::RenderTaskRecord> tasks = {test::picture_task({0, 0, kSize, kSize})};
    const std::vector<geom::Transform3D<float>> transforms = {projection.transform()};
    bench().set_records(blocks, headers, tasks, transforms);
    bench().clear();
    const PrimitiveInstanceData instance =
        SplitCompositeInstance{.prim_header_address = index, .polygons_address = piece}
            .to_instance();
    bench().draw(program("ps_split_composite"), {&instance, 1});
    return bench().read(0, 0, kSize, kSize);
  }
};

// Every pixel inside the piece shows the texel under it: the one at its local position when UVs
// are perspective-correct, the one at the screen-space interpolation of the corners' UVs when
// they are linear. The unit quad is drawn as the triangles (p0, p1, p3) and (p3, p1, p2).
TEST_P(SplitCompositeOnDriver, APieceMapsItsCornersAndSamplesThePictureUnderEachPixel) {
  struct Case {
    const char* what;
    Projection projection;
    int32_t perspective;
  };
  const Case cases[] = {
      {"an affine transform", {0, 0}, 0},
      {"perspective, UVs perspective-correct", {0.04, 0.02}, 1},
      {"perspective, UVs linear in screen space", {0.04, 0.02}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<Texel> pixels = draw(k.projection, k.perspective);
    std::array<Point, 4> corners{};
    for (size_t i = 0; i < 4; ++i) corners[i] = k.projection.device(kPiece[i]);
    const std::array<std::array<size_t, 3>, 2> triangles = {{{0, 1, 3}, {3, 1, 2}}};
    int32_t drawn = 0, differing = 0;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const Point d{x + 0.5, y + 0.5};
        const Point local = k.projection.local(d);
        std::optional<Point> screen_linear;
        for (const auto& t : triangles) {
          if (auto w = barycentric(d, corners[t[0]], corners[t[1]], corners[t[2]])) {
            Point l{};
            for (size_t i = 0; i < 3; ++i) {
              l[0] += (*w)[i] * kPiece[t[i]][0];
              l[1] += (*w)[i] * kPiece[t[i]][1];
            }
            screen_linear = l;
          }
        }
        // Pixels whose centre lies within 0.05 px of an edge of the piece go either way.
        double edge = 1e9;
        for (size_t i = 0; i < 4; ++i) {
          const Point& a = corners[i];
          const Point& b = corners[(i + 1) % 4];
          edge = std::min(edge, std::abs(cross(a, b, d)) / std::hypot(b[0] - a[0], b[1] - a[1]));
        }
        if (edge < 0.05) continue;
        const Texel& got = pixels[size_t(y * kSize + x)];
        if (!screen_linear) {
          ASSERT_EQ(got[3], 0.0f) << x << ", " << y;
          continue;
        }
        const Point at = k.perspective == 1 ? local : *screen_linear;
        const bool near_boundary = std::abs(at[0] - std::round(at[0])) < 0.03 ||
                                   std::abs(at[1] - std::round(at[1])) < 0.03;
        if (near_boundary) continue;
        ++drawn;
        if (std::floor(local[0]) != std::floor((*screen_linear)[0]) ||
            std::floor(local[1]) != std::floor((*screen_linear)[1])) {
          ++differing;
        }
        const auto want = picture_texel(int32_t(std::floor(at[0])), int32_t(std::floor(at[1])));
        for (size_t ch = 0; ch < 4; ++ch) {
          ASSERT_NEAR(got[ch], want[ch] / 255.0f, 1e-5) << x << ", " << y << " channel " << ch;
        }
      }
    }
    EXPECT_GT(drawn, 300);
    // Under perspective the two interpolations pick different texels for many pixels.
    if (k.projection.a != 0) {
      EXPECT_GT(differing, 100);
    }
  }
}

VX_INSTANTIATE_GL_FLAVOURS(SplitCompositeOnDriver);

}  // namespace
}  // namespace vexil
