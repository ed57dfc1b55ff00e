// The opacity brush on the real driver: a table of picture texels at several opacities, and the
// cut to the picture's UV rect.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "tests/support/gl/filter_reference.h"
#include "tests/support/gl/shader_bench.h"

namespace vexil {
namespace {

using test::Color;
using test::Texel;

constexpr int32_t kSize = 64;
// The picture: 8 × 8 texels in layer 1 of its texture, drawn one texel per pixel.
constexpr int32_t kPicture = 8;

class OpacityBrushOnDriver : public test::ShaderBenchTest {
 protected:
  void SetUp() override {
    ShaderBenchTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> bytes(size_t(kPicture * kPicture * 4), 0);  // layer 0, a decoy
    for (const auto& t : test::filter_test_texels()) bytes.insert(bytes.end(), t.begin(), t.end());
    bench().set_texture(test::kColor0Unit,
                        bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                             kPicture, kPicture, bytes, 2));
  }

  // Draws the picture at the target's origin with the 16.16 fixed-point `opacity`; its corners
  // map the local rect onto its UV rect scaled by `quad_scale` about its centre.
  std::vector<Texel> draw(int32_t opacity, float quad_scale = 1) {
    test::GpuCacheBlocks blocks;
    const GpuCacheAddress brush = blocks.push({GpuBlockData{}, GpuBlockData{}, GpuBlockData{}});
    const float lo = 0.5f - 0.5f * quad_scale, hi = 0.5f + 0.5f * quad_scale;
    const auto resource = test::image_resource_blocks({0, 0}, {kPicture, kPicture}, 1);
    const GpuCacheAddress picture = blocks.push(
        {resource[0], resource[1], GpuBlockData{{lo, lo, 0, 1}}, GpuBlockData{{hi, lo, 0, 1}},
         GpuBlockData{{lo, hi, 0, 1}}, GpuBlockData{{hi, hi, 0, 1}}});
    PrimitiveHeaders headers;
    const geom::LayoutRect rect{{0, 0}, {kPicture, kPicture}};
    const PrimitiveHeaderIndex index = headers.push({rect, rect, brush, TransformId{0}}, 0,
                                                    {int32_t(picture.as_int()), opacity, 0, 0});
    bench().set_records(blocks, headers);
    bench().clear();
    const PrimitiveInstanceData instance =
        BrushInstance{.prim_header_address = index, .brush_kind = BrushKind::Opacity}.to_instance();
    bench().draw(program("brush_opacity", {"ALPHA_PASS"}), {&instance, 1});
    return bench().read(0, 0, kPicture, kPicture);
  }
};

TEST_P(OpacityBrushOnDriver, EachTexelIsScaledByTheOpacity) {
  const std::vector<std::array<uint8_t, 4>> texels = test::filter_test_texels();
  for (const int32_t opacity : {0, 65536 * 3 / 10, 65536}) {
    SCOPED_TRACE(opacity);
    const std::vector<Texel> pixels = draw(opacity);
    for (size_t i = 0; i < texels.size(); ++i) {
      Color want = test::unpremultiplied(test::color_of(texels[i]));
      want[3] *= opacity / 65536.0;
      want = test::premultiplied(want);
      for (size_t ch = 0; ch < 4; ++ch) {
        ASSERT_NEAR(pixels[i][ch], want[ch], 1e-5) << "texel " << i << " channel " << ch;
      }
    }
  }
}

// The corners map the local rect onto twice the picture's UV rect, centred: only the middle half
// of each axis samples the picture, and only it is drawn.
TEST_P(OpacityBrushOnDriver, PixelsWhoseUvLeavesThePicturesRectAreTransparent) {
  const std::vector<std::array<uint8_t, 4>> texels = test::filter_test_texels();
  const std::vector<Texel> pixels = draw(65536, 2);
  for (int32_t y = 0; y < kPicture; ++y) {
    for (int32_t x = 0; x < kPicture; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
      // Pixel x samples texel 2x - 3 of the picture.
      const Color want = inside ? test::premultiplied(test::unpremultiplied(test::color_of(
                                      texels[size_t((2 * y - 3) * kPicture + 2 * x - 3)])))
                                : Color{};
      for (size_t ch = 0; ch < 4; ++ch) {
        ASSERT_NEAR(pixels[size_t(y * kPicture + x)][ch], want[ch], 1e-5)
            << x << ", " << y << " channel " << ch;
      }
    }
  }
}

VX_INSTANTIATE_GL_FLAVOURS(OpacityBrushOnDriver);

}  // namespace
}  // namespace vexil
