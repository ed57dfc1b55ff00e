// The primitive and brush framework (prim_shared, brush) on the real driver, drawn through the
// solid brush from hand-made instances, headers, render tasks, transforms and GPU-cache blocks:
// placement of axis-aligned and complex-transform primitives with the anti-aliasing extrusion,
// segments, the clip mask, the variants of the shader set.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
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

constexpr int32_t kSize = 64;
constexpr TransformId kIdentity{0};

class BrushFrameworkOnDriver : public test::ShaderBenchTest {
 protected:
  // Draws `instances` with the solid brush's program of `features` and returns the whole target,
  // pixel (x, y) at index y × kSize + x.
  std::vector<Texel> draw_solid(std::vector<std::string_view> features,
                                std::span<const PrimitiveInstanceData> instances) {
    bench().set_records(blocks, headers, tasks, transforms);
    bench().clear();
    bench().draw(program("brush_solid", std::move(features)), instances);
    return bench().read(0, 0, kSize, kSize);
  }

  test::GpuCacheBlocks blocks;
  PrimitiveHeaders headers;
  std::vector<test::RenderTaskRecord> tasks = {test::picture_task({0, 0, kSize, kSize})};
  std::vector<geom::Transform3D<float>> transforms = {geom::Transform3D<float>::identity()};
};

TEST_P(BrushFrameworkOnDriver, TheContentBrushesBuildInEveryVariantOfTheShaderSet) {
  // The texture targets of the image and YUV brushes: arrays, 2D, and the flavour's own.
  std::vector<std::vector<std::string_view>> targets = {{}, {"TEXTURE_2D"}};
  targets.push_back({is_es() ? "TEXTURE_EXTERNAL" : "TEXTURE_RECT"});
  struct Source {
    std::string_view name;
    std::vector<std::vector<std::string_view>> bases;
    bool blend_variants;  // advanced and dual-source blending
  };
  std::vector<Source> sources = {{"brush_solid", {{}}, false},
                                 {"brush_linear_gradient", {{}, {"DITHERING"}}, false},
                                 {"brush_radial_gradient", {{}, {"DITHERING"}}, false},
                                 {"brush_image", {}, true},
                                 {"brush_yuv_image", targets, false}};
  for (const auto& target : targets) {
    sources[3].bases.push_back(target);
    std::vector<std::string_view> repeat = target;
    repeat.insert(repeat.end(), {"REPETITION", "ANTIALIASING"});
    sources[3].bases.push_back(repeat);
  }
  for (const Source& source : sources) {
    for (const auto& base : source.bases) {
      std::vector<std::string_view> alpha = base, overdraw = base;
      alpha.push_back("ALPHA_PASS");
      overdraw.push_back("DEBUG_OVERDRAW");
      std::vector<std::vector<std::string_view>> variants = {base, alpha, overdraw};
      if (source.blend_variants) {
        std::vector<std::string_view> advanced = alpha, dual = alpha;
        advanced.push_back("ADVANCED_BLEND");
        dual.push_back("DUAL_SOURCE_BLENDING");
        variants.push_back(advanced);
        variants.push_back(dual);
      }
      for (const auto& features : variants) {
        std::string name(source.name);
        for (std::string_view f : features) name += " " + std::string(f);
        std::optional<ShaderError> error = link(source.name, features);
        EXPECT_EQ(error, std::nullopt) << name << "\n" << (error ? error->log : "");
      }
    }
  }
}

TEST_P(BrushFrameworkOnDriver, AnAxisAlignedPrimitiveCoversExactlyItsClampedLocalRect) {
  struct Case {
    const char* what;
    Rect local_rect, clip_rect;
    test::RenderTaskRecord task;
    // Segment rect relative to the local rect, when the instance draws a segment.
    std::optional<Rect> segment;
    // Where the primitive lands: x0, y0, x1, y1 in target pixels.
    std::array<int32_t, 4> expected;
  };
  const Rect everything{{-1000, -1000}, {3000, 3000}};
  const Case cases[] = {
      {"plain",
       {{4, 6}, {20, 10}},
       everything,
       test::picture_task({0, 0, kSize, kSize}),
       {},
       {4, 6, 24, 16}},
      {"clipped",
       {{4, 6}, {20, 10}},
       {{10, 0}, {40, 12}},
       test::picture_task({0, 0, kSize, kSize}),
       {},
       {10, 6, 24, 12}},
      {"clip rect disjoint",
       {{4, 6}, {20, 10}},
       {{30, 30}, {5, 5}},
       test::picture_task({0, 0, kSize, kSize}),
       {},
       {0, 0, 0, 0}},
      // Device = world × 2 + task origin (8, 4) − content origin (10, 2).
      {"scaled into a task",
       {{3, 5}, {6, 4}},
       everything,
       test::picture_task({8, 4, 40, 40}, 2, {10, 2}),
       {},
       {4, 12, 16, 20}},
      {"a segment",
       {{4, 6}, {20, 10}},
       everything,
       test::picture_task({0, 0, kSize, kSize}),
       Rect{{5, 2}, {10, 3}},
       {9, 8, 19, 11}},
      {"a segment clipped",
       {{4, 6}, {20, 10}},
       {{0, 0}, {12, 10}},
       test::picture_task({0, 0, kSize, kSize}),
       Rect{{5, 2}, {10, 3}},
       {9, 8, 12, 10}},
  };
  const api::ColorF color{0.2f, 0.4f, 0.6f, 0.8f};
  for (const Case& c : cases) {
    for (std::vector<std::string_view> features :
         {std::vector<std::string_view>{}, std::vector<std::string_view>{"ALPHA_PASS"}}) {
      blocks = {};
      headers = {};
      tasks = {c.task};
      const GpuCacheAddress address = blocks.push({GpuBlockData::from(color)});
      // Segment 1 is drawn; segment 0 would cover a single unit at the rect's origin.
      if (c.segment) {
        blocks.push(test::segment_blocks({{0, 0}, {1, 1}}));
        blocks.push(test::segment_blocks(*c.segment));
      }
      // An opacity of one half.
      const PrimitiveHeaderIndex index =
          headers.push({c.local_rect, c.clip_rect, address, kIdentity}, 0, {32768, 0, 0, 0});
      BrushInstance instance{.prim_header_address = index};
      if (c.segment) instance.segment_index = 1;
      const PrimitiveInstanceData data = instance.to_instance();
      std::vector<Texel> pixels = draw_solid(features, {&data, 1});
      const std::string what = std::string(c.what) + (features.empty() ? "" : ", alpha pass");
      for (int32_t y = 0; y < kSize; ++y) {
        for (int32_t x = 0; x < kSize; ++x) {
          const bool inside =
              x >= c.expected[0] && x < c.expected[2] && y >= c.expected[1] && y < c.expected[3];
          const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
          const float opacity = inside ? 32768.0f / 65535 : 0;
          ASSERT_NEAR(p[0], color.r * opacity, 1e-6) << what << " at " << x << ", " << y;
          ASSERT_NEAR(p[3], color.a * opacity, 1e-6) << what << " at " << x << ", " << y;
        }
      }
    }
  }
}

TEST_P(BrushFrameworkOnDriver, InstancesFindHeadersTasksTransformsAndBlocksPastTheFirstRow) {
  // Header 600 sits on the second row of the header textures, task 513 on the second row of the
  // task texture, transform 130 on the second row of the palette and the blocks on row 3 of the
  // GPU cache; each of the decoys at the first-row places would draw elsewhere or in red.
  const api::ColorF decoy{1, 0, 0, 1}, color{0, 1, 0, 1};
  blocks.push({GpuBlockData::from(decoy)});
  const GpuCacheAddress address{1000, 3};
  blocks.put(address, std::array{GpuBlockData::from(color)});
  for (int32_t i = 0; i < 600; ++i) {
    headers.push({{{0, 0}, {kSize, kSize}}, {{0, 0}, {kSize, kSize}}, {0, 0}, kIdentity}, 0,
                 {65535, 0, 0, 0});
  }
  const PrimitiveHeaderIndex index = headers.push(
      {{{2, 3}, {5, 4}}, {{0, 0}, {kSize, kSize}}, address, TransformId{130}}, 0, {65535, 0, 0, 0});
  tasks.resize(514, test::picture_task({0, 0, kSize, kSize}));
  tasks[513] = test::picture_task({20, 30, 20, 20});
  transforms.resize(131, geom::Transform3D<float>::identity());
  transforms[130] = geom::Transform3D<float>::translation(10, 0, 0);
  const PrimitiveInstanceData data =
      BrushInstance{.prim_header_address = index, .picture_task_address = {513}}.to_instance();
  std::vector<Texel> pixels = draw_solid({}, {&data, 1});
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      const bool inside = x >= 32 && x < 37 && y >= 33 && y < 37;
      const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
      ASSERT_EQ(p, (inside ? Texel{0, 1, 0, 1} : Texel{0, 0, 0, 0})) << x << ", " << y;
    }
  }
}

TEST_P(BrushFrameworkOnDriver, AComplexTransformIsExtrudedAndSoftenedAlongItsAntiAliasedEdges) {
  // A quarter of a radian about z, moved into the middle of the target: at full scale (transform
  // 1) and at a quarter (transform 2), where the soft edge is wider than the extrusion. The
  // complex kind is in the transform id.
  const double angle = 0.25;
  const geom::Transform3D<float> turn =
      geom::Transform3D<float>::rotation(0, 0, 1, geom::Angle<float>::from_radians(float(angle)))
          .then(geom::Transform3D<float>::translation(30, 12, 0));
  transforms.push_back(turn);
  transforms.push_back(geom::Transform3D<float>::scale(0.25f, 0.25f, 1).then(turn));
  struct Case {
    const char* what;
    uint32_t transform;
    Rect local_rect;
    uint8_t edges;
    std::optional<Rect> segment;  // relative to the local rect
    Rect clip_rect;
  };
  using E = EdgeAaSegmentMask;
  const uint8_t all = E::LEFT | E::TOP | E::RIGHT | E::BOTTOM;
  const Rect rect{{-10, 0}, {30, 24}};
  const Rect everything{{-1000, -1000}, {3000, 3000}};
  const Case cases[] = {
      {"no edge flags", 1, rect, 0, {}, everything},
      {"all four edges", 1, rect, all, {}, everything},
      {"left and bottom", 1, rect, E::LEFT | E::BOTTOM, {}, everything},
      // The segment's right edge lies inside the primitive: not softened.
      {"left half, left edge", 1, rect, E::LEFT, Rect{{0, 0}, {15, 24}}, everything},
      // Softened at the clip rect's edge, not at the unclamped rect's.
      {"clipped on the right", 1, rect, all, {}, {{-100, -100}, {110, 200}}},
      {"a quarter of the scale", 2, {{-40, 0}, {120, 96}}, all, {}, everything},
  };
  for (const Case& c : cases) {
    blocks = {};
    headers = {};
    const GpuCacheAddress address = blocks.push({GpuBlockData{{1, 1, 1, 1}}});
    Rect segment = c.local_rect;
    if (c.segment) {
      blocks.push(test::segment_blocks(*c.segment));
      segment = {{c.local_rect.origin.x + c.segment->origin.x,
                  c.local_rect.origin.y + c.segment->origin.y},
                 c.segment->size};
    }
    const TransformId complex{c.transform | 1u << 24};
    const PrimitiveHeaderIndex index =
        headers.push({c.local_rect, c.clip_rect, address, complex}, 0, {65535, 0, 0, 0});
    BrushInstance instance{.prim_header_address = index, .edge_flags = {c.edges}};
    if (c.segment) instance.segment_index = 0;
    const PrimitiveInstanceData data = instance.to_instance();
    std::vector<Texel> pixels = draw_solid({"ALPHA_PASS"}, {&data, 1});

    const geom::Transform3D<float> inverse = transforms[c.transform].inverse().value();
    // Half a device pixel in local units.
    const double scale = c.transform == 2 ? 0.25 : 1;
    const double aa_range =
        0.35355 * std::sqrt(2.0) * (std::abs(std::cos(angle)) + std::abs(std::sin(angle))) / scale;
    // The quad: the unclamped segment grown by 2 along each flagged edge.
    auto grow = [&](uint8_t bit) { return (c.edges & bit) ? 2.0 : 0.0; };
    const std::array<double, 4> quad = {
        segment.min_x() - grow(E::LEFT), segment.min_y() - grow(E::TOP),
        segment.max_x() + grow(E::RIGHT), segment.max_y() + grow(E::BOTTOM)};
    // The soft edge: per edge the clamped segment edge where flagged, else the clamped primitive
    // edge.
    auto clamp_x = [&](double v) {
      return std::clamp<double>(v, c.clip_rect.min_x(), c.clip_rect.max_x());
    };
    auto clamp_y = [&](double v) {
      return std::clamp<double>(v, c.clip_rect.min_y(), c.clip_rect.max_y());
    };
    const std::array<double, 4> bounds = {
        clamp_x((c.edges & E::LEFT) ? segment.min_x() : c.local_rect.min_x()),
        clamp_y((c.edges & E::TOP) ? segment.min_y() : c.local_rect.min_y()),
        clamp_x((c.edges & E::RIGHT) ? segment.max_x() : c.local_rect.max_x()),
        clamp_y((c.edges & E::BOTTOM) ? segment.max_y() : c.local_rect.max_y())};
    int32_t softened = 0;
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const geom::Point2D<float> local = inverse.transform_point2d({x + 0.5f, y + 0.5f}).value();
        // Rasterisation decides pixels whose centre lies on the quad's edge either way.
        const double margin =
            std::min({local.x - quad[0], local.y - quad[1], quad[2] - local.x, quad[3] - local.y});
        if (std::abs(margin) < 0.01) continue;
        const double expected =
            margin < 0 ? 0 : ref_distance_aa(aa_range, ref_distance_rect(local.x, local.y, bounds));
        const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
        ASSERT_NEAR(p[3], expected, 2e-3) << c.what << " at " << x << ", " << y;
        if (expected > 0.01 && expected < 0.99) ++softened;
      }
    }
    EXPECT_GT(softened, 10) << c.what;
  }
}

TEST_P(BrushFrameworkOnDriver, AClipMaskLayerIsReadWithInclusiveNearAndExclusiveFarEdges) {
  // A two-layer 16 × 16 mask target; layer 1 holds the mask, layer 0 a decoy of full coverage.
  std::vector<uint8_t> mask(2 * 16 * 16, 255);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x)
      mask[static_cast<size_t>(256 + y * 16 + x)] = uint8_t(x * 16 + y);
  bench().set_texture(
      test::kPrevPassAlphaUnit,
      bench().make_texture(api::TextureTarget::Array, api::ImageFormat::R8, 16, 16, mask, 2));
  // Task 1: the mask at (4, 4) to (12, 12) of layer 1. Its screen origin sits half a pixel off, so
  // that a fragment centre maps onto whole mask texels and reaches the rect's edges exactly.
  tasks.push_back(test::clip_task({4, 4, 8, 8}, 1, 1, {20.5f, 10.5f}));
  const GpuCacheAddress address = blocks.push({GpuBlockData{{1, 1, 1, 1}}});
  const PrimitiveHeaderIndex index =
      headers.push({{{0, 0}, {kSize, kSize}}, {{0, 0}, {kSize, kSize}}, address, kIdentity}, 0,
                   {65535, 0, 0, 0});
  for (uint16_t clip : {uint16_t{1}, uint16_t{0x7fff}, uint16_t{0xffff}}) {
    const PrimitiveInstanceData data =
        BrushInstance{.prim_header_address = index, .clip_address = {clip}}.to_instance();
    std::vector<Texel> pixels = draw_solid({"ALPHA_PASS"}, {&data, 1});
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        // The mask texel under the fragment centre: centre + (4, 4) − (20.5, 10.5).
        const int32_t mx = x - 16, my = y - 6;
        const bool in_mask = mx >= 4 && mx < 12 && my >= 4 && my < 12;
        double expected = 1;
        if (clip == 1) expected = in_mask ? (mx * 16 + my) / 255.0 : 0;
        const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
        ASSERT_NEAR(p[3], expected, 1e-6) << "clip address " << clip << " at " << x << ", " << y;
      }
    }
  }
}

TEST_P(BrushFrameworkOnDriver, OverdrawDebuggingWritesItsColourOnly) {
  const GpuCacheAddress address = blocks.push({GpuBlockData{{1, 0, 0, 1}}});
  const PrimitiveHeaderIndex index = headers.push(
      {{{4, 4}, {8, 8}}, {{0, 0}, {kSize, kSize}}, address, kIdentity}, 0, {65535, 0, 0, 0});
  const PrimitiveInstanceData data = BrushInstance{.prim_header_address = index}.to_instance();
  std::vector<Texel> pixels = draw_solid({"DEBUG_OVERDRAW"}, {&data, 1});
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_FLOAT_EQ(pixels[5 * kSize + 5][c], (std::array{0.110f, 0.077f, 0.027f, 0.125f}[c]));
  }
  EXPECT_EQ(pixels[0], (Texel{0, 0, 0, 0}));
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(BrushFrameworkOnDriver);

}  // namespace vexil
