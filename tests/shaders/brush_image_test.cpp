// The image brush on the real driver: which texel each pixel shows for stretched, repeated,
// rounded, nine-patch, texel-rect, flipped and screen-space images on every texture target, and
// how colour modes, opacity, the pass and dual-source blending combine the texel with the colour.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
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

// The image: 16 × 8 texels, texel (x, y) of layer l holding ((16x + 8) / 255, (16y + 8) / 255,
// 50 (1 + 3l) / 255) with an alpha that differs per texel. Layer 0 is a decoy.
constexpr int32_t kImageWidth = 16;
constexpr int32_t kImageHeight = 8;

std::array<uint8_t, 4> image_texel(int32_t x, int32_t y, int32_t layer) {
  return {uint8_t(16 * x + 8), uint8_t(16 * y + 8), uint8_t(50 * (1 + 3 * layer)),
          uint8_t(255 - 8 * x - 4 * y)};
}

Texel image_texel_f(int32_t x, int32_t y) {
  const std::array<uint8_t, 4> t = image_texel(x, y, 1);
  return {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
}

std::vector<uint8_t> image_bytes(int32_t layers) {
  std::vector<uint8_t> bytes;
  for (int32_t l = layers == 1 ? 1 : 0; l < 2; ++l)
    for (int32_t y = 0; y < kImageHeight; ++y)
      for (int32_t x = 0; x < kImageWidth; ++x)
        for (uint8_t b : image_texel(x, y, l)) bytes.push_back(b);
  return bytes;
}

class ImageBrushOnDriver : public test::ShaderBenchTest {
 protected:
  // Binds the image for `target` on sColor0.
  void bind_image(api::TextureTarget target) {
    const int32_t layers = target == api::TextureTarget::Array ? 2 : 1;
    bench().set_texture(test::kColor0Unit,
                        bench().make_texture(target, api::ImageFormat::RGBA8, kImageWidth,
                                             kImageHeight, image_bytes(layers), layers));
  }

  // One image primitive: its three blocks (colour, background, stretch), then its segment if any;
  // the resource (with screen corners when given) elsewhere in the cache. Returns the target.
  struct Primitive {
    Rect local_rect{};
    Rect clip_rect{{-1000, -1000}, {3000, 3000}};
    api::ColorF color{1, 1, 1, 1};
    api::ColorF background{0, 0, 0, 0};
    std::array<float, 2> stretch{-1, 0};
    std::array<float, 2> uv0{4, 2};
    std::array<float, 2> uv1{8, 6};
    std::optional<std::array<std::array<float, 4>, 4>> screen_corners{};
    std::optional<std::pair<Rect, std::array<float, 4>>> segment{};
    uint8_t brush_flags = 0;
    uint8_t edges = 0;
    uint32_t transform_id = 0;
    std::array<int32_t, 4> user_data{9, 0, 65535, 0};  // colour mode IMAGE, local, opaque
  };
  std::vector<Texel> draw(const Primitive& p, std::vector<std::string_view> features,
                          float device_pixel_scale = 1, int32_t mode = 0) {
    test::GpuCacheBlocks blocks;
    const GpuCacheAddress address =
        blocks.push({GpuBlockData::from(p.color), GpuBlockData::from(p.background),
                     GpuBlockData{{p.stretch[0], p.stretch[1], 0, 0}}});
    if (p.segment) blocks.push(test::segment_blocks(p.segment->first, p.segment->second));
    const GpuCacheAddress resource = blocks.push(test::image_resource_blocks(p.uv0, p.uv1, 1));
    if (p.screen_corners) {
      for (const auto& corner : *p.screen_corners) blocks.push({GpuBlockData{corner}});
    }
    PrimitiveHeaders headers;
    const PrimitiveHeaderIndex index = headers.push(
        {p.local_rect, p.clip_rect, address, TransformId{p.transform_id}}, 0, p.user_data);
    const std::vector<geom::Transform3D<float>> transforms = {geom::Transform3D<float>::identity()};
    const std::vector<test::RenderTaskRecord> tasks = {
        test::picture_task({0, 0, kSize, kSize}, device_pixel_scale)};
    bench().set_records(blocks, headers, tasks, transforms);
    BrushInstance instance{.prim_header_address = index,
                           .edge_flags = {p.edges},
                           .brush_flags = {p.brush_flags},
                           .resource_address = resource.as_int(),
                           .brush_kind = BrushKind::Image};
    if (p.segment) instance.segment_index = 0;
    const PrimitiveInstanceData data = instance.to_instance();
    bench().draw(program("brush_image", std::move(features)), {&data, 1}, mode);
    return bench().read(0, 0, kSize, kSize);
  }
};

const std::vector<std::string_view> kSimple = {"ALPHA_PASS"};
const std::vector<std::string_view> kRepeat = {"REPETITION", "ANTIALIASING", "ALPHA_PASS"};

// Where a pixel samples, in texels of the whole texture before the clamp into the UV rect, as a
// function of its local position.
using Sampler = std::function<std::array<double, 2>(double lx, double ly)>;

TEST_P(ImageBrushOnDriver, EachPixelShowsTheTexelOfItsPlaceInTheImage) {
  struct Case {
    const char* what;
    api::TextureTarget target;
    std::vector<std::string_view> features;
    Primitive primitive;
    float scale;
    Sampler sample;
    // The pixels drawn, in local units (x0, y0, x1, y1); `soft` when the edges are anti-aliased
    // (a transform of the complex kind), coverage then fading over half a pixel.
    std::array<double, 4> drawn;
    bool soft = false;
  };
  using T = api::TextureTarget;
  // The UV rect (4, 2) to (8, 6) over the local rect (8, 8, 32, 16).
  auto stretched = [](double lx, double ly) {
    return std::array{4 + (lx - 8) / 32 * 4, 2 + (ly - 8) / 16 * 4};
  };
  const Primitive stretch{.local_rect = {{8, 8}, {32, 16}}};
  std::vector<Case> cases = {
      {"a negative stretch width fills the rect once",
       T::Array,
       kSimple,
       stretch,
       1,
       stretched,
       {8, 8, 40, 24}},
      {"a 2D texture",
       T::Default,
       {"TEXTURE_2D", "ALPHA_PASS"},
       stretch,
       1,
       stretched,
       {8, 8, 40, 24}},
      {"the opaque pass", T::Array, {}, stretch, 1, stretched, {8, 8, 40, 24}},
      {"half the rect repeats twice",
       T::Array,
       kRepeat,
       {.local_rect = {{8, 8}, {32, 16}}, .stretch = {16, 8}},
       1,
       [](double lx, double ly) {
         return std::array{4 + std::fmod(lx - 8, 16) / 16 * 4, 2 + std::fmod(ly - 8, 8) / 8 * 4};
       },
       {8, 8, 40, 24}},
      // Edges at a quarter pixel past a pixel boundary: the pixels beyond the right and bottom
      // edges are partly covered and show the last column and row, not the first.
      {"the anti-aliasing extrusion does not wrap",
       T::Array,
       kRepeat,
       {.local_rect = {{8, 8}, {32.25f, 16.25f}},
        .stretch = {16.125f, 8.125f},
        .edges = 15,
        .transform_id = 1u << 24},
       1,
       [](double lx, double ly) {
         const double u = lx >= 40.25 ? 8 : 4 + std::fmod(lx - 8, 16.125) / 16.125 * 4;
         const double v = ly >= 24.25 ? 6 : 2 + std::fmod(ly - 8, 8.125) / 8.125 * 4;
         return std::array{u, v};
       },
       {8, 8, 40.25, 24.25},
       true},
      {"a flipped UV rect mirrors the image",
       T::Array,
       kSimple,
       {.local_rect = {{8, 8}, {32, 16}}, .uv0 = {8, 2}, .uv1 = {4, 6}},
       1,
       [](double lx, double ly) {
         return std::array{8 - (lx - 8) / 32 * 4, 2 + (ly - 8) / 16 * 4};
       },
       {8, 8, 40, 24}},
      // The segment shows texels x 1 to 3 and y 2 to 4 of the UV rect.
      {"a texel-rect segment",
       T::Array,
       kSimple,
       {.local_rect = {{8, 8}, {32, 16}},
        .segment = {{{{4, 2}, {24, 12}}, {0.25f, 0.5f, 0.75f, 1}}},
        .brush_flags = F::SEGMENT_RELATIVE | F::TEXEL_RECT},
       1,
       [](double lx, double ly) {
         return std::array{5 + (lx - 12) / 24 * 2, 4 + (ly - 10) / 12 * 2};
       },
       {12, 10, 36, 22}},
      // 100 units (50 pixels) wide with a repeat of 30: three tiles of 33.33.
      {"rounded repetition fits whole tiles",
       T::Array,
       kRepeat,
       {.local_rect = {{0, 0}, {100, 40}},
        .segment = {{{{0, 0}, {100, 40}}, {0, 0, 30, 40}}},
        .brush_flags = F::SEGMENT_RELATIVE | F::SEGMENT_REPEAT_X | F::SEGMENT_REPEAT_X_ROUND},
       0.5f,
       [](double lx, double ly) {
         return std::array{4 + std::fmod(lx, 100.0 / 3) / (100.0 / 3) * 4, 2 + ly / 40 * 4};
       },
       {0, 0, 100, 40}},
      // A middle segment without a left border: it repeats at the scale of the right border (20
      // units for 2 texels) and the top one (10 units for 1 texel).
      {"a nine-patch middle without a left border",
       T::Array,
       kRepeat,
       {.local_rect = {{2, 2}, {60, 40}},
        .segment = {{{{0, 10}, {40, 20}}, {0, 0.25f, 0.5f, 0.75f}}},
        .brush_flags = F::SEGMENT_RELATIVE | F::TEXEL_RECT | F::SEGMENT_NINEPATCH_MIDDLE |
                       F::SEGMENT_REPEAT_X | F::SEGMENT_REPEAT_Y},
       1,
       [](double lx, double ly) {
         return std::array{4 + std::fmod(lx - 2, 20) / 20 * 2, 3 + std::fmod(ly - 12, 10) / 10 * 2};
       },
       {2, 12, 42, 32}},
      // Screen-space corners that swap the axes, homogeneous with w = 2.
      {"screen raster space maps through the corners",
       T::Array,
       kSimple,
       {.local_rect = {{8, 8}, {32, 16}},
        .screen_corners = {{{{0, 0, 0, 2}, {0, 2, 0, 2}, {2, 0, 0, 2}, {2, 2, 0, 2}}}},
        .user_data = {9, 1, 65535, 0}},
       1,
       [](double lx, double ly) {
         return std::array{4 + (ly - 8) / 16 * 4, 2 + (lx - 8) / 32 * 4};
       },
       {8, 8, 40, 24}},
  };
  if (!is_es()) {
    // Rectangle textures take UVs in texels, and the same UV rect bounds as the other targets.
    cases.push_back({"a rectangle texture",
                     T::Rect,
                     {"TEXTURE_RECT", "ALPHA_PASS"},
                     stretch,
                     1,
                     stretched,
                     {8, 8, 40, 24}});
    cases.push_back(
        {"a repeating rectangle texture",
         T::Rect,
         {"TEXTURE_RECT", "REPETITION", "ANTIALIASING", "ALPHA_PASS"},
         {.local_rect = {{8, 8}, {32, 16}}, .stretch = {16, 8}},
         1,
         [](double lx, double ly) {
           return std::array{4 + std::fmod(lx - 8, 16) / 16 * 4, 2 + std::fmod(ly - 8, 8) / 8 * 4};
         },
         {8, 8, 40, 24}});
  }

  for (const Case& c : cases) {
    bind_image(c.target);
    bench().clear();
    std::vector<Texel> pixels = draw(c.primitive, c.features, c.scale);
    int32_t checked = 0;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const double lx = (x + 0.5) / c.scale, ly = (y + 0.5) / c.scale;
        double coverage =
            lx >= c.drawn[0] && lx < c.drawn[2] && ly >= c.drawn[1] && ly < c.drawn[3] ? 1 : 0;
        // Half a pixel in local units at scale 1 with the identity.
        if (c.soft) coverage = ref_distance_aa(0.5, ref_distance_rect(lx, ly, c.drawn));
        const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
        const std::string where =
            std::string(c.what) + " at " + std::to_string(x) + ", " + std::to_string(y);
        if (coverage == 0) {
          ASSERT_EQ(p, (Texel{0, 0, 0, 0})) << where;
          continue;
        }
        // Sampled with nearest filtering, inside the UV rect shrunk by half a texel.
        std::array<double, 2> uv = c.sample(lx, ly);
        uv[0] = std::clamp(uv[0], std::min(c.primitive.uv0[0], c.primitive.uv1[0]) + 0.5,
                           std::max(c.primitive.uv0[0], c.primitive.uv1[0]) - 0.5);
        uv[1] = std::clamp(uv[1], std::min(c.primitive.uv0[1], c.primitive.uv1[1]) + 0.5,
                           std::max(c.primitive.uv0[1], c.primitive.uv1[1]) - 0.5);
        // The driver may round a sample that lies on a texel boundary either way.
        auto on_boundary = [](double v) { return std::abs(v - std::round(v)) < 1e-3; };
        if (on_boundary(uv[0]) || on_boundary(uv[1])) continue;
        const Texel t = image_texel_f(int32_t(std::floor(uv[0])), int32_t(std::floor(uv[1])));
        for (size_t k = 0; k < 4; ++k) {
          ASSERT_NEAR(p[k], t[k] * coverage, 2e-3) << where << ", channel " << k;
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 100) << c.what;
  }
}

TEST_P(ImageBrushOnDriver, UvsInterpolateInScreenSpaceUnlessPerspectiveInterpolationIsAsked) {
  // A rect turned half a radian about y and seen in perspective from 40 units: its right side is
  // nearer than its left.
  const geom::Transform3D<float> m =
      geom::Transform3D<float>::rotation(0, 1, 0, geom::Angle<float>::from_radians(0.5f))
          .then(geom::Transform3D<float>::perspective(40))
          .then(geom::Transform3D<float>::translation(32, 32, 0));
  const std::vector<geom::Transform3D<float>> transforms = {geom::Transform3D<float>::identity(),
                                                            m};
  const Rect rect{{-24, -12}, {48, 24}};
  auto project = [&](double x, double y) {
    const double w = x * m.m14 + y * m.m24 + m.m44;
    return std::array{(x * m.m11 + y * m.m21 + m.m41) / w, (x * m.m12 + y * m.m22 + m.m42) / w};
  };
  // The local point under a pixel centre: the inverse of the plane's homography.
  const std::array<std::array<double, 3>, 3> h = {
      {{m.m11, m.m21, m.m41}, {m.m12, m.m22, m.m42}, {m.m14, m.m24, m.m44}}};
  auto unproject = [&](double px, double py) {
    const double a = h[0][0], b = h[0][1], c = h[0][2], d = h[1][0], e = h[1][1], f = h[1][2],
                 g = h[2][0], k = h[2][1], l = h[2][2];
    const double x = (e * l - f * k) * px + (c * k - b * l) * py + (b * f - c * e);
    const double y = (f * g - d * l) * px + (a * l - c * g) * py + (c * d - a * f);
    const double w = (d * k - e * g) * px + (b * g - a * k) * py + (a * e - b * d);
    return std::array{x / w, y / w};
  };
  // Linear in screen space: interpolated over the quad's two triangles from its corners' UVs.
  const std::array<std::array<double, 2>, 4> corners = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
  auto screen_linear_fraction = [&](double px, double py) -> std::optional<std::array<double, 2>> {
    for (const std::array<size_t, 3>& tri :
         {std::array<size_t, 3>{0, 1, 2}, std::array<size_t, 3>{2, 1, 3}}) {
      std::array<std::array<double, 2>, 3> s;
      for (size_t i = 0; i < 3; ++i) {
        s[i] = project(rect.min_x() + rect.width() * corners[tri[i]][0],
                       rect.min_y() + rect.height() * corners[tri[i]][1]);
      }
      const double det =
          (s[1][0] - s[0][0]) * (s[2][1] - s[0][1]) - (s[2][0] - s[0][0]) * (s[1][1] - s[0][1]);
      const double b1 =
          ((px - s[0][0]) * (s[2][1] - s[0][1]) - (s[2][0] - s[0][0]) * (py - s[0][1])) / det;
      const double b2 =
          ((s[1][0] - s[0][0]) * (py - s[0][1]) - (px - s[0][0]) * (s[1][1] - s[0][1])) / det;
      const double b0 = 1 - b1 - b2;
      if (b0 < 0 || b1 < 0 || b2 < 0) continue;
      return std::array{
          b0 * corners[tri[0]][0] + b1 * corners[tri[1]][0] + b2 * corners[tri[2]][0],
          b0 * corners[tri[0]][1] + b1 * corners[tri[1]][1] + b2 * corners[tri[2]][1]};
    }
    return std::nullopt;
  };

  bind_image(api::TextureTarget::Array);
  int32_t differing = 0;
  for (bool perspective : {false, true}) {
    test::GpuCacheBlocks blocks;
    const GpuCacheAddress address =
        blocks.push({GpuBlockData{{1, 1, 1, 1}}, GpuBlockData{}, GpuBlockData{{-1, 0, 0, 0}}});
    const GpuCacheAddress resource = blocks.push(test::image_resource_blocks({0, 0}, {16, 8}, 1));
    PrimitiveHeaders headers;
    const PrimitiveHeaderIndex index =
        headers.push({rect, {{-1000, -1000}, {3000, 3000}}, address, TransformId{1 | 1u << 24}}, 0,
                     {9, 0, 65535, 0});
    const std::vector<test::RenderTaskRecord> tasks = {test::picture_task({0, 0, kSize, kSize})};
    bench().set_records(blocks, headers, tasks, transforms);
    const PrimitiveInstanceData data =
        BrushInstance{.prim_header_address = index,
                      .brush_flags = {perspective ? F::PERSPECTIVE_INTERPOLATION : uint8_t{0}},
                      .resource_address = resource.as_int(),
                      .brush_kind = BrushKind::Image}
            .to_instance();
    bench().clear();
    bench().draw(program("brush_image", kSimple), {&data, 1});
    std::vector<Texel> pixels = bench().read(0, 0, kSize, kSize);
    int32_t checked = 0;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        const std::array<double, 2> local = unproject(px, py);
        const double margin = std::min({local[0] - rect.min_x(), local[1] - rect.min_y(),
                                        rect.max_x() - local[0], rect.max_y() - local[1]});
        const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
        const std::string where = std::string(perspective ? "perspective" : "screen-linear") +
                                  " at " + std::to_string(x) + ", " + std::to_string(y);
        if (std::abs(margin) < 0.05) continue;
        if (margin < 0) {
          ASSERT_EQ(p, (Texel{0, 0, 0, 0})) << where;
          continue;
        }
        const std::array<double, 2> correct = {(local[0] - rect.min_x()) / rect.width(),
                                               (local[1] - rect.min_y()) / rect.height()};
        const std::optional<std::array<double, 2>> linear = screen_linear_fraction(px, py);
        if (!linear) continue;
        const std::array<double, 2> f = perspective ? correct : *linear;
        const double u = std::clamp(f[0] * 16, 0.5, 15.5), v = std::clamp(f[1] * 8, 0.5, 7.5);
        if (std::abs(u - std::round(u)) < 1e-2 || std::abs(v - std::round(v)) < 1e-2) continue;
        if (!perspective && (std::floor(correct[0] * 16) != std::floor(u) ||
                             std::floor(correct[1] * 8) != std::floor(v))) {
          ++differing;
        }
        const Texel t = image_texel_f(int32_t(std::floor(u)), int32_t(std::floor(v)));
        for (size_t k = 0; k < 4; ++k) ASSERT_NEAR(p[k], t[k], 1e-5) << where << ", channel " << k;
        ++checked;
      }
    }
    EXPECT_GT(checked, 500) << (perspective ? "perspective" : "screen-linear");
  }
  // The two interpolations disagree on enough pixels for the test to tell them apart.
  EXPECT_GT(differing, 50);
}

TEST_P(ImageBrushOnDriver, ColourModesOpacityAndThePassCombineTheTexelWithTheColour) {
  const api::ColorF color{0.4f, 0.2f, 0.1f, 0.5f};
  const api::ColorF background{0.25f, 0.5f, 0.75f, 1};
  // Each combination: the pixel as a function of the texel.
  struct Case {
    const char* what;
    std::vector<std::string_view> features;
    std::array<int32_t, 4> user_data;  // colour mode | blend mode << 16, raster space, opacity
    int32_t mode;                      // uMode of the batch
    std::function<Texel(const Texel&)> expected;
  };
  auto times = [](const Texel& t, std::array<float, 4> c) {
    return Texel{t[0] * c[0], t[1] * c[1], t[2] * c[2], t[3] * c[3]};
  };
  auto aaaa = [](const Texel& t) { return Texel{t[3], t[3], t[3], t[3]}; };
  const std::array<float, 4> c = color.to_array();
  const Case cases[] = {
      {"image", kSimple, {9, 0, 65535, 0}, 0, [&](const Texel& t) { return times(t, c); }},
      {"alpha", kSimple, {1, 0, 65535, 0}, 0, [&](const Texel& t) { return times(aaaa(t), c); }},
      {"bitmap", kSimple, {7, 0, 65535, 0}, 0, [&](const Texel& t) { return times(aaaa(t), c); }},
      {"from the pass: alpha",
       kSimple,
       {0, 0, 65535, 0},
       1,
       [&](const Texel& t) { return times(aaaa(t), c); }},
      {"colour bitmap",
       kSimple,
       {8, 0, 65535, 0},
       0,
       [&](const Texel& t) {
         return times(t, {c[3], c[3], c[3], c[3]});
       }},
      {"subpixel background pass 1",
       kSimple,
       {4, 0, 65535, 0},
       0,
       [&](const Texel& t) {
         const Texel m{t[3] - t[0], t[3] - t[1], t[3] - t[2], t[3]};
         return times(m, {c[3] * 0.25f, c[3] * 0.5f, c[3] * 0.75f, c[3]});
       }},
      {"an unknown mode",
       kSimple,
       {12, 0, 65535, 0},
       0,
       [&](const Texel& t) {
         return Texel{0, 0, 0, t[3]};
       }},
      // Straight alpha: the opacity scales the alpha only; premultiplied: the whole colour.
      {"opacity, straight alpha",
       kSimple,
       {9, 0, 16384, 0},
       0,
       [&](const Texel& t) {
         return times(t, {c[0], c[1], c[2], c[3] * 16384 / 65535.0f});
       }},
      {"opacity, premultiplied",
       kSimple,
       {9 | 1 << 16, 0, 16384, 0},
       0,
       [&](const Texel& t) {
         const float o = 16384 / 65535.0f;
         return times(t, {c[0] * o, c[1] * o, c[2] * o, c[3] * o});
       }},
      {"the opaque pass writes the texel",
       {},
       {1 | 1 << 16, 0, 100, 0},
       0,
       [](const Texel& t) { return t; }},
  };
  bind_image(api::TextureTarget::Array);
  for (const Case& k : cases) {
    bench().clear();
    const Primitive p{.local_rect = {{0, 0}, {32, 16}},
                      .color = color,
                      .background = background,
                      .uv0 = {0, 0},
                      .uv1 = {16, 8},
                      .user_data = k.user_data};
    std::vector<Texel> pixels = draw(p, k.features, 1, k.mode);
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x = 0; x < 32; ++x) {
        const Texel expected = k.expected(image_texel_f(x / 2, y / 2));
        const Texel& got = pixels[static_cast<size_t>(y * kSize + x)];
        for (size_t ch = 0; ch < 4; ++ch) {
          ASSERT_NEAR(got[ch], expected[ch], 1e-5)
              << k.what << " at " << x << ", " << y << ", channel " << ch;
        }
      }
    }
  }
}

TEST_P(ImageBrushOnDriver, DualSourceBlendingScalesTheDestinationByTheMask) {
  const bool dual_source = device().supports_extension(is_es() ? "GL_EXT_blend_func_extended"
                                                               : "GL_ARB_blend_func_extended");
  ASSERT_TRUE(dual_source) << "every flavour of this driver blends with two sources";
  bind_image(api::TextureTarget::Array);
  const api::ColorF color{0.4f, 0.2f, 0.1f, 0.5f};
  const Texel destination{0.5f, 0.6f, 0.7f, 0.8f};
  bench().clear(destination);
  gl::GlFunctionTable& g = gl();
  g.enable(gl::BLEND);
  g.blend_func(gl::ONE, gl::ONE_MINUS_SRC1_COLOR);
  // Colour mode alpha: the mask is the texel's alpha in every channel.
  const Primitive p{.local_rect = {{0, 0}, {32, 16}},
                    .color = color,
                    .uv0 = {0, 0},
                    .uv1 = {16, 8},
                    .user_data = {1, 0, 65535, 0}};
  std::vector<Texel> pixels = draw(p, {"ALPHA_PASS", "DUAL_SOURCE_BLENDING"});
  g.disable(gl::BLEND);
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 32; ++x) {
      const float mask = image_texel_f(x / 2, y / 2)[3];
      const std::array<float, 4> c = color.to_array();
      const Texel& got = pixels[static_cast<size_t>(y * kSize + x)];
      for (size_t ch = 0; ch < 4; ++ch) {
        ASSERT_NEAR(got[ch], c[ch] * mask + destination[ch] * (1 - mask * c[3]), 1e-5)
            << x << ", " << y << ", channel " << ch;
      }
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(ImageBrushOnDriver);

}  // namespace vexil
