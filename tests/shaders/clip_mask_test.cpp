// The clip-mask programs (cs_clip_rectangle in both paths, cs_clip_box_shadow, cs_clip_image) on
// the real driver, drawn into an R8 mask target: rounded rects against their supersampled area,
// the fast path against the slow one, the mapping of mask pixels through the primitive's and the
// clip node's transforms, nine-patch stretching of shadow masks, image tiles, and nothing but 0
// behind the eye of a perspective transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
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
// What the target is cleared to, so that pixels no draw reached show.
constexpr float kUntouched = 128.0f / 255.0f;
constexpr float kByte = 1.0f / 255.0f;

// ClipMaskInstance as the clip layout reads it.
struct ClipInstance {
  std::array<int32_t, 2> transform_ids{};  // clip node, primitive
  std::array<uint16_t, 2> clip_data{};     // GPU-cache column, row
  std::array<uint16_t, 2> resource{};      // GPU-cache column, row
  std::array<float, 2> local_pos{};
  std::array<float, 4> tile_rect{};
  std::array<float, 4> device_area{};  // sub rect of the mask: origin, size
  std::array<float, 4> origins{};      // task origin in the target; screen origin of the mask
  float device_pixel_scale = 1;
};
static_assert(sizeof(ClipInstance) == 76);

// Matrices as four columns, as the transform palette holds them.
using Mat4 = std::array<Texel, 4>;
constexpr Mat4 kIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

Mat4 scale_translate(float s, float tx, float ty) {
  return {{{s, 0, 0, 0}, {0, s, 0, 0}, {0, 0, 1, 0}, {tx, ty, 0, 1}}};
}

// Column-major `m` and its inverse at record `index` of the palette.
void put_transform(std::vector<Texel>& palette, size_t index, const Mat4& m, const Mat4& inv) {
  if (palette.size() < (index + 1) * 8) palette.resize((index + 1) * 8);
  for (size_t c = 0; c < 4; ++c) {
    palette[index * 8 + c] = m[c];
    palette[index * 8 + 4 + c] = inv[c];
  }
}

int32_t transform_id(uint32_t index, uint32_t kind) {
  return static_cast<int32_t>(index | kind << 24);
}

// A rectangle with elliptical corners: radii of the top-left, top-right, bottom-right and
// bottom-left corners.
struct RoundedRect {
  double x0, y0, w, h;
  std::array<std::array<double, 2>, 4> radii;

  bool contains(double x, double y) const {
    const double x1 = x0 + w, y1 = y0 + h;
    if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
    const std::array<std::array<double, 2>, 4> centres = {{{x0 + radii[0][0], y0 + radii[0][1]},
                                                           {x1 - radii[1][0], y0 + radii[1][1]},
                                                           {x1 - radii[2][0], y1 - radii[2][1]},
                                                           {x0 + radii[3][0], y1 - radii[3][1]}}};
    const std::array<std::array<double, 2>, 4> away = {{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
    for (size_t k = 0; k < 4; ++k) {
      const double dx = x - centres[k][0], dy = y - centres[k][1];
      if (dx * away[k][0] <= 0 || dy * away[k][1] <= 0) continue;
      const double rx = radii[k][0], ry = radii[k][1];
      if (rx <= 0 || ry <= 0) continue;
      if (dx * dx / (rx * rx) + dy * dy / (ry * ry) > 1) return false;
    }
    return true;
  }
};

// The share of the square (x, y)..(x + extent, y + extent) that `inside` holds, from 16 x 16
// samples per unit.
double area_share(const std::function<bool(double, double)>& inside, double x, double y,
                  double extent) {
  const int n = static_cast<int>(16 * extent);
  int hits = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      hits += inside(x + (i + 0.5) * extent / n, y + (j + 0.5) * extent / n);
  return static_cast<double>(hits) / (n * n);
}

// Linear filtering of a one-channel image (rows of `width` bytes) at `uv` in texels, as GL does
// it for a texel centre grid at halves.
double bilinear(const std::vector<uint8_t>& texels, int32_t width, double u, double v) {
  const double x = u - 0.5, y = v - 0.5;
  const int32_t ix = static_cast<int32_t>(std::floor(x)), iy = static_cast<int32_t>(std::floor(y));
  const double fx = x - ix, fy = y - iy;
  const int32_t height = static_cast<int32_t>(texels.size()) / width;
  auto at = [&](int32_t tx, int32_t ty) {
    tx = std::clamp(tx, 0, width - 1);
    ty = std::clamp(ty, 0, height - 1);
    return texels[static_cast<size_t>(ty * width + tx)] / 255.0;
  };
  return (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
         (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
}

class ClipMasksOnDriver : public test::ShaderBenchTest {
 protected:
  ClipMasksOnDriver() : ShaderBenchTest(kSize, kSize, api::ImageFormat::R8) {}
  void SetUp() override {
    ShaderBenchTest::SetUp();
    std::vector<Texel> palette;
    put_transform(palette, 0, kIdentity, kIdentity);
    bench().set_data_texture(test::kTransformPaletteUnit, palette);
    device().gl().disable(gl::BLEND);
  }
  void TearDown() override {
    if (mask_) device().delete_texture(std::move(*mask_));
    ShaderBenchTest::TearDown();
  }

  // A linearly filtered R8 texture array on unit 0, where the programs read their masks.
  void set_mask_texture(int32_t width, int32_t height, int32_t layers,
                        const std::vector<uint8_t>& texels) {
    if (mask_) device().delete_texture(std::move(*mask_));
    auto made = device().create_texture(api::TextureTarget::Array, api::ImageFormat::R8, width,
                                        height, TextureFilter::Linear, std::nullopt, layers);
    ASSERT_TRUE(made.is_ok()) << made.error().message;
    mask_.emplace(std::move(made).value());
    device().upload_texture_immediate(*mask_, texels);
    device().bind_texture(0, *mask_, Swizzle::Rgba);
  }

  // Clears the target to kUntouched, draws the instances and returns the red channel of every
  // pixel, row 0 first.
  std::vector<float> draw(Program& program, const std::vector<ClipInstance>& instances) {
    bench().clear({kUntouched, 0, 0, 0});
    bench().draw(program, vertex_descriptor(VertexArrayKind::Clip), 0,
                 {reinterpret_cast<const uint8_t*>(instances.data()),
                  instances.size() * sizeof(ClipInstance)},
                 instances.size());
    std::vector<float> red;
    for (const Texel& t : bench().read(0, 0, kSize, kSize)) red.push_back(t[0]);
    return red;
  }

  std::optional<gl::Texture> mask_;
};

// GPU-cache texels with `blocks` from (column, row) on.
void put_blocks(std::vector<Texel>& cache, int32_t column, int32_t row,
                std::initializer_list<Texel> blocks) {
  size_t at = static_cast<size_t>(row * test::kDataTextureWidth + column);
  if (cache.size() < at + blocks.size()) cache.resize(at + blocks.size());
  for (const Texel& b : blocks) cache[at++] = b;
}

// The ten blocks of a rectangle clip: the rect (only its size counts), the mode, then each
// corner's rect and radii in the order top-left, top-right, bottom-left, bottom-right.
void put_rect_clip(std::vector<Texel>& cache, int32_t column, int32_t row, const RoundedRect& r,
                   float mode) {
  auto radii = [&](size_t k) {
    return Texel{static_cast<float>(r.radii[k][0]), static_cast<float>(r.radii[k][1]), 0, 0};
  };
  // Corner rects are not read; they hold values that would show if they were.
  const Texel junk = {-50, -50, 999, 999};
  put_blocks(cache, column, row,
             {{-1000, -1000, static_cast<float>(r.w), static_cast<float>(r.h)},
              {mode, 0, 0, 0},
              junk,
              radii(0),
              junk,
              radii(1),
              junk,
              radii(3),
              junk,
              radii(2)});
}

TEST_P(ClipMasksOnDriver, RoundedRectMasksMatchTheirAreaForClipInAndClipOut) {
  // The mask task sits at (6, 5) of the target and covers the sub rect (2, 3) + (50, 44) of a
  // mask whose screen origin is (100, 200): target pixel t shows device point t + (94, 195).
  const std::array<float, 2> task_origin = {6, 5}, screen_origin = {100, 200};
  const std::array<float, 4> sub_rect = {2, 3, 50, 44};
  const RoundedRect rect{104.25, 207.5, 44, 36, {{{10, 6}, {4, 4}, {12, 12}, {0, 0}}}};
  std::vector<Texel> cache;
  put_rect_clip(cache, 3, 1, rect, 0);
  put_rect_clip(cache, 20, 1, rect, 1);
  bench().set_data_texture(test::kGpuCacheUnit, cache);

  Program& slow = program("cs_clip_rectangle");
  for (const float mode : {0.0f, 1.0f}) {
    ClipInstance instance{
        .clip_data = {static_cast<uint16_t>(mode == 0 ? 3 : 20), 1},
        .local_pos = {static_cast<float>(rect.x0), static_cast<float>(rect.y0)},
        .device_area = sub_rect,
        .origins = {task_origin[0], task_origin[1], screen_origin[0], screen_origin[1]}};
    const std::vector<float> mask = draw(slow, {instance});
    const double dx = screen_origin[0] - task_origin[0], dy = screen_origin[1] - task_origin[1];
    auto inside = [&](double x, double y) { return rect.contains(x, y); };
    double error_sum = 0;
    int32_t edge_pixels = 0;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const float value = mask[static_cast<size_t>(y * kSize + x)];
        const std::string at =
            "mode " + std::to_string(mode) + " at " + std::to_string(x) + ", " + std::to_string(y);
        const bool in_task =
            x >= task_origin[0] + sub_rect[0] && x < task_origin[0] + sub_rect[0] + sub_rect[2] &&
            y >= task_origin[1] + sub_rect[1] && y < task_origin[1] + sub_rect[1] + sub_rect[3];
        if (!in_task) {
          ASSERT_NEAR(value, kUntouched, 0.5 * kByte) << at << ": outside the sub rect";
          continue;
        }
        double coverage = area_share(inside, x + dx, y + dy, 1);
        // A pixel whose neighbours are all wholly in or out is far from every edge: exact there.
        const double around = area_share(inside, x + dx - 1, y + dy - 1, 3);
        if (mode == 1) coverage = 1 - coverage;
        if (around == 0 || around == 1) {
          ASSERT_EQ(value, static_cast<float>(coverage)) << at;
        } else {
          // Where an arc meets an edge, the product of the two soft edges runs darker than the
          // area by a quarter or more.
          ASSERT_NEAR(value, coverage, 0.27) << at;
          error_sum += std::abs(value - coverage);
          ++edge_pixels;
        }
      }
    }
    EXPECT_GT(edge_pixels, 150);
    EXPECT_LT(error_sum / edge_pixels, 0.03) << "mode " << mode;
  }
}

TEST_P(ClipMasksOnDriver, TheFastPathDrawsTheSlowPathsMaskWithTheTopLeftRadiusAtEveryCorner) {
  const RoundedRect round{6.5, 4.25, 50, 40, {{{9, 9}, {9, 9}, {9, 9}, {9, 9}}}};
  // The fast path reads only the top-left radius.
  RoundedRect mixed = round;
  mixed.radii = {{{9, 9}, {2, 2}, {15, 15}, {0, 0}}};
  std::vector<Texel> cache;
  put_rect_clip(cache, 0, 0, round, 0);
  put_rect_clip(cache, 10, 0, mixed, 0);
  put_rect_clip(cache, 0, 1, round, 1);
  put_rect_clip(cache, 10, 1, mixed, 1);
  bench().set_data_texture(test::kGpuCacheUnit, cache);

  Program& slow = program("cs_clip_rectangle");
  Program& fast = program("cs_clip_rectangle", {"FAST_PATH"});
  for (const uint16_t row : {0, 1}) {
    auto instance = [&](uint16_t column) {
      return ClipInstance{.clip_data = {column, row},
                          .local_pos = {static_cast<float>(round.x0), static_cast<float>(round.y0)},
                          .device_area = {0, 0, kSize, kSize}};
    };
    const std::vector<float> expected = draw(slow, {instance(0)});
    const std::vector<float> actual = draw(fast, {instance(10)});
    // The points where the arcs meet the edges: near them the slow path multiplies two soft
    // edges and runs darker than the area, which the fast path's one distance follows.
    const double x0 = round.x0, y0 = round.y0, x1 = x0 + round.w, y1 = y0 + round.h, r = 9;
    const std::array<std::array<double, 2>, 8> junctions = {{{x0 + r, y0},
                                                             {x1 - r, y0},
                                                             {x0 + r, y1},
                                                             {x1 - r, y1},
                                                             {x0, y0 + r},
                                                             {x0, y1 - r},
                                                             {x1, y0 + r},
                                                             {x1, y1 - r}}};
    int32_t edge_pixels = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      const double cx = i % kSize + 0.5, cy = i / kSize + 0.5;
      const bool near_junction = std::any_of(junctions.begin(), junctions.end(), [&](auto j) {
        return std::hypot(cx - j[0], cy - j[1]) < 4;
      });
      ASSERT_NEAR(actual[i], expected[i], near_junction ? 0.25 : 3 * kByte)
          << "mode " << row << " at " << i % kSize << ", " << i / kSize;
      edge_pixels += expected[i] > 0 && expected[i] < 1;
    }
    // The arcs are anti-aliased alike, not just the inside and the outside.
    EXPECT_GT(edge_pixels, 100) << "mode " << row;
  }
}

TEST_P(ClipMasksOnDriver, MaskPixelsAreMappedThroughThePrimitiveAndClipNodeTransforms) {
  // Target pixels show device points 16 further on; world = device / 2; the primitive's
  // transform moves world points by (-5, 3); the clip node's plane is local * 2 + (10, 6).
  // A clip at local (3, 4) of size 8 x 8 then covers target pixels (26, 6) to (58, 38).
  std::vector<Texel> palette;
  put_transform(palette, 0, kIdentity, kIdentity);
  put_transform(palette, 1, scale_translate(2, 10, 6), scale_translate(0.5f, -5, -3));
  put_transform(palette, 2, scale_translate(1, -5, 3), scale_translate(1, 5, -3));
  bench().set_data_texture(test::kTransformPaletteUnit, palette);
  std::vector<Texel> cache;
  put_rect_clip(cache, 0, 0, {0, 0, 8, 8, {}}, 0);
  bench().set_data_texture(test::kGpuCacheUnit, cache);

  const ClipInstance instance{.transform_ids = {transform_id(1, 1), transform_id(2, 0)},
                              .local_pos = {3, 4},
                              .device_area = {0, 0, kSize, kSize},
                              .origins = {0, 0, 16, 16},
                              .device_pixel_scale = 2};
  for (Program* p : {&program("cs_clip_rectangle"), &program("cs_clip_rectangle", {"FAST_PATH"})}) {
    const std::vector<float> mask = draw(*p, {instance});
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const bool inside = x >= 26 && x < 58 && y >= 6 && y < 38;
        ASSERT_EQ(mask[static_cast<size_t>(y * kSize + x)], inside ? 1.0f : 0.0f)
            << "at " << x << ", " << y;
      }
    }
  }
}

TEST_P(ClipMasksOnDriver, BoxShadowMasksStretchNinePatchFashionAndAreTheModeOutside) {
  // An 8 x 8 shadow mask at texels (4, 2) to (12, 10) of layer 1 of a 16 x 12 texture array,
  // framed by texels that must never bleed in.
  constexpr int32_t kTexW = 16, kTexH = 12;
  std::vector<uint8_t> texels(kTexW * kTexH * 2, 255);
  std::vector<uint8_t> layer1(texels.begin() + kTexW * kTexH, texels.end());
  for (int32_t j = 0; j < 8; ++j)
    for (int32_t i = 0; i < 8; ++i)
      layer1[static_cast<size_t>((j + 2) * kTexW + i + 4)] =
          static_cast<uint8_t>(10 + 25 * i + 3 * j);
  std::copy(layer1.begin(), layer1.end(), texels.begin() + kTexW * kTexH);
  set_mask_texture(kTexW, kTexH, 2, texels);

  struct Case {
    std::string what;
    std::array<float, 2> dest_size;
    std::array<float, 2> modes;  // stretch modes: 0 stretch, 1 simple
    float clip_mode;
  };
  const Case cases[] = {
      {"stretched along x, scaled along y", {24, 16}, {0, 1}, 0},
      {"stretched along both, clip out", {20, 14}, {0, 0}, 1},
      {"a stretch as long as the source samples it once end to end", {8, 8}, {0, 0}, 0},
      {"scaled along both", {12, 20}, {1, 1}, 1},
  };
  // The destination sits at local (10, 7); the mask area covers the whole target.
  const std::array<double, 2> origin = {10, 7};
  // The source coordinate (in texels from the mask's origin) that a local offset maps to.
  auto source = [](double offset, double dest, int mode) {
    if (mode == 1) return offset * 8 / dest;
    if (offset < 4) return offset;
    if (offset >= dest - 4) return offset - (dest - 8);
    return 4.0;  // the held middle
  };
  for (const Case& c : cases) {
    std::vector<Texel> cache;
    put_blocks(cache, 0, 0,
               {{8, 8, c.clip_mode, 0},
                {c.modes[0], c.modes[1], 0, 0},
                {static_cast<float>(origin[0]), static_cast<float>(origin[1]), c.dest_size[0],
                 c.dest_size[1]}});
    put_blocks(cache, 5, 2, {{4, 2, 12, 10}, {1, 0, 0, 0}});
    bench().set_data_texture(test::kGpuCacheUnit, cache);
    const ClipInstance instance{
        .clip_data = {0, 0}, .resource = {5, 2}, .device_area = {0, 0, kSize, kSize}};
    const std::vector<float> mask = draw(program("cs_clip_box_shadow"), {instance});
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const double ox = x + 0.5 - origin[0], oy = y + 0.5 - origin[1];
        const std::string at = c.what + " at " + std::to_string(x) + ", " + std::to_string(y);
        const float value = mask[static_cast<size_t>(y * kSize + x)];
        if (ox < 0 || oy < 0 || ox >= c.dest_size[0] || oy >= c.dest_size[1]) {
          ASSERT_EQ(value, c.clip_mode) << at;
          continue;
        }
        const double u = std::clamp(4 + source(ox, c.dest_size[0], int(c.modes[0])), 4.5, 11.5);
        const double v = std::clamp(2 + source(oy, c.dest_size[1], int(c.modes[1])), 2.5, 9.5);
        double expected = bilinear(layer1, kTexW, u, v);
        if (c.clip_mode == 1) expected = 1 - expected;
        ASSERT_NEAR(value, expected, 1.5 * kByte) << at;
      }
    }
  }
}

TEST_P(ClipMasksOnDriver, ImageMasksDrawTheirTileOnlyAndFadeAtTheMaskRect) {
  // A 4 x 4 image mask at texels (2, 1) to (6, 5) of layer 0 of an 8 x 8 texture, framed by
  // full texels.
  constexpr int32_t kTexW = 8;
  std::vector<uint8_t> texels(kTexW * kTexW, 255);
  for (int32_t j = 0; j < 4; ++j)
    for (int32_t i = 0; i < 4; ++i)
      texels[static_cast<size_t>((j + 1) * kTexW + i + 2)] =
          static_cast<uint8_t>(20 + 50 * i + 9 * j);
  set_mask_texture(kTexW, kTexW, 1, texels);

  // The mask rect is (8, 8) + (32, 40); the tile (32, 16) + (16, 16) reaches 8 units past its
  // right edge.
  std::vector<Texel> cache;
  put_blocks(cache, 0, 0, {{32, 40, 0, 0}});
  put_blocks(cache, 1, 0, {{2, 1, 6, 5}, {0, 0, 0, 0}});
  bench().set_data_texture(test::kGpuCacheUnit, cache);
  const ClipInstance instance{.clip_data = {0, 0},
                              .resource = {1, 0},
                              .local_pos = {8, 8},
                              .tile_rect = {32, 16, 16, 16},
                              .device_area = {0, 0, kSize, kSize}};
  const std::vector<float> mask = draw(program("cs_clip_image"), {instance});
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      const std::string at = std::to_string(x) + ", " + std::to_string(y);
      const float value = mask[static_cast<size_t>(y * kSize + x)];
      if (x < 32 || x >= 48 || y < 16 || y >= 32) {
        ASSERT_NEAR(value, kUntouched, 0.5 * kByte) << "outside the tile at " << at;
      } else if (x >= 40) {
        ASSERT_EQ(value, 0.0f) << "past the mask rect at " << at;
      } else {
        // Four pixels per texel of the image.
        const double u = std::clamp(2 + (x + 0.5 - 32) / 4, 2.5, 5.5);
        const double v = std::clamp(1 + (y + 0.5 - 16) / 4, 1.5, 4.5);
        ASSERT_NEAR(value, bilinear(texels, kTexW, u, v), 1.5 * kByte) << at;
      }
    }
  }
}

TEST_P(ClipMasksOnDriver, EveryClipWritesZeroBehindTheEye) {
  // The clip node's inverse puts w = 1 - x / 32 on every local point: target pixels from x = 32
  // on lie behind the eye. Each clip below would write 1 on the left half.
  std::vector<Texel> palette;
  put_transform(palette, 0, kIdentity, kIdentity);
  put_transform(palette, 1, kIdentity,
                {{{1, 0, 0, -1.0f / 32}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
  bench().set_data_texture(test::kTransformPaletteUnit, palette);
  std::vector<uint8_t> texels(4 * 4, 255);
  set_mask_texture(4, 4, 1, texels);

  std::vector<Texel> cache;
  // A small clip-out rect, far to the left of every point in front of the eye.
  put_rect_clip(cache, 0, 0, {0, 0, 4, 4, {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}}}, 1);
  // A box shadow whose destination is elsewhere, clip out.
  put_blocks(cache, 0, 1, {{4, 4, 1, 0}, {0, 0, 0, 0}, {-500, -500, 4, 4}});
  put_blocks(cache, 0, 2, {{0, 0, 4, 4}, {0, 0, 0, 0}});
  // An image mask and a tile over everything.
  put_blocks(cache, 0, 3, {{1e6f, 1e6f, 0, 0}});
  bench().set_data_texture(test::kGpuCacheUnit, cache);

  struct Case {
    std::string name;
    std::vector<std::string_view> features;
    uint16_t data_row;
  };
  const Case cases[] = {{"cs_clip_rectangle", {}, 0},
                        {"cs_clip_rectangle", {"FAST_PATH"}, 0},
                        {"cs_clip_box_shadow", {}, 1},
                        {"cs_clip_image", {}, 3}};
  for (const Case& c : cases) {
    const ClipInstance instance{.transform_ids = {transform_id(1, 1), transform_id(0, 0)},
                                .clip_data = {0, c.data_row},
                                .resource = {0, 2},
                                .local_pos = {-1000, -1000},
                                .tile_rect = {-1000, -1000, 1e6f, 1e6f},
                                .device_area = {0, 0, kSize, kSize}};
    const std::vector<float> mask = draw(program(c.name, c.features), {instance});
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        ASSERT_EQ(mask[static_cast<size_t>(y * kSize + x)], x < 32 ? 1.0f : 0.0f)
            << c.name << (c.features.empty() ? "" : " fast") << " at " << x << ", " << y;
      }
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(ClipMasksOnDriver);

}  // namespace vexil
