// The mix-blend brush on the real driver: pairs of source and backdrop texels, read from the
// previous pass's colour target through their tasks, through each of the fifteen modes (and
// modes outside them) against a CPU reference of the formulas.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/support/gl/filter_reference.h"
#include "tests/support/gl/shader_bench.h"

namespace vexil {
namespace {

using test::Color;
using test::Texel;

constexpr int32_t kSize = 64;
constexpr int32_t kPicture = 8;

// Source texel i pairs with backdrop texel backdrop_of(i) of the same set, so that every kind of
// texel meets several others.
size_t backdrop_of(size_t i) { return (i * 29 + 5) % 64; }

class MixBlendBrushOnDriver : public test::ShaderBenchTest {};

TEST_P(MixBlendBrushOnDriver, EachModeBlendsTheSourceOverItsBackdropCopy) {
  // The previous pass's target: the source at (0, 0) in layer 0, the backdrop copy at (8, 0) in
  // layer 1.
  const std::vector<std::array<uint8_t, 4>> texels = test::filter_test_texels();
  std::vector<uint8_t> bytes(size_t(2 * kPicture * kPicture * 2 * 4), 0);
  for (int32_t y = 0; y < kPicture; ++y) {
    for (int32_t x = 0; x < kPicture; ++x) {
      const size_t i = size_t(y * kPicture + x);
      const size_t source = size_t(y * 2 * kPicture + x) * 4;
      const size_t backdrop = size_t((kPicture + y) * 2 * kPicture + kPicture + x) * 4;
      std::copy_n(texels[i].begin(), 4, bytes.begin() + ptrdiff_t(source));
      std::copy_n(texels[backdrop_of(i)].begin(), 4, bytes.begin() + ptrdiff_t(backdrop));
    }
  }
  bench().set_texture(test::kPrevPassColorUnit,
                      bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                           2 * kPicture, kPicture, bytes, 2));

  // The primitive covers (20, 20) to (28, 28) of the picture it is drawn into; the source
  // picture's content starts at (20, 20) and the backdrop copy is placed by the same origin.
  const std::vector<test::RenderTaskRecord> tasks = {
      test::picture_task({0, 0, kSize, kSize}),
      test::picture_task({0, 0, kPicture, kPicture}, 1, {20, 20}),
      {.rect = {kPicture, 0, kPicture, kPicture}, .layer = 1}};
  const std::vector<geom::Transform3D<float>> transforms = {geom::Transform3D<float>::identity()};
  test::GpuCacheBlocks blocks;
  const GpuCacheAddress brush = blocks.push({GpuBlockData{}, GpuBlockData{}, GpuBlockData{}});
  bench().set_gpu_cache(blocks);
  bench().set_render_tasks(tasks);
  bench().set_transforms(transforms);

  for (int32_t mode = 0; mode <= 16; ++mode) {
    SCOPED_TRACE(mode);
    PrimitiveHeaders headers;
    const geom::LayoutRect rect{{20, 20}, {kPicture, kPicture}};
    const PrimitiveHeaderIndex index =
        headers.push({rect, rect, brush, TransformId{0}}, 0, {mode, 2, 1, 0});
    bench().set_primitive_headers(headers);
    bench().clear();
    const PrimitiveInstanceData instance =
        BrushInstance{.prim_header_address = index, .brush_kind = BrushKind::MixBlend}
            .to_instance();
    bench().draw(program("brush_mix_blend", {"ALPHA_PASS"}), {&instance, 1});
    const std::vector<Texel> pixels = bench().read(20, 20, kPicture, kPicture);

    for (size_t i = 0; i < texels.size(); ++i) {
      const Color cs = test::unpremultiplied(test::color_of(texels[i]));
      const Color cb = test::unpremultiplied(test::color_of(texels[backdrop_of(i)]));
      // Yellow marks a mode outside 1..15.
      const test::Rgb blended =
          test::blend_mode_color(mode, {cb[0], cb[1], cb[2]}, {cs[0], cs[1], cs[2]}, {1, 1, 0});
      Color want{};
      for (size_t ch = 0; ch < 3; ++ch) want[ch] = (1 - cb[3]) * cs[ch] + cb[3] * blended[ch];
      want[3] = cs[3];
      want = test::premultiplied(want);
      for (size_t ch = 0; ch < 4; ++ch) {
        ASSERT_NEAR(pixels[i][ch], want[ch], 2e-3)
            << "source " << i << ", backdrop " << backdrop_of(i) << ", channel " << ch;
      }
    }
  }
}

VX_INSTANTIATE_GL_FLAVOURS(MixBlendBrushOnDriver);

}  // namespace
}  // namespace vexil
