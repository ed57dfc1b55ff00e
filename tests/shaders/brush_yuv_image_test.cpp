// The YUV image brush on the real driver: planar, NV12 and interleaved planes of different sizes
// converted with the Rec. 601, 709 and 2020 matrices, on each texture target, against the
// conversion computed here.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/gl/shader_bench.h"

namespace vexil {
namespace {

using test::Texel;
using T = api::TextureTarget;

// Side of the square that is read back and checked. It is larger than the 32 × 16 primitive on
// purpose, so the pixels beyond the primitive can be checked for stray output.
constexpr int32_t kSize = 64;

// The plane values: the Y plane is 16 × 8 texels, the chroma planes 8 × 4.
uint8_t luma(int32_t x, int32_t y) { return uint8_t(40 + 10 * x + 3 * y); }
// Over the 8 × 4 chroma texels this rises from 60 to 215 and `cr` falls from 200 to 74, so neither
// wraps as a byte. Larger planes would need new slopes.
uint8_t cb(int32_t x, int32_t y) { return uint8_t(60 + 20 * x + 5 * y); }
uint8_t cr(int32_t x, int32_t y) { return uint8_t(200 - 15 * x - 7 * y); }

// RGB from Y, U, V, one row per output channel.
using Matrix = std::array<std::array<double, 3>, 3>;
const Matrix kRec601 = {
    {{1.16438, 0, 1.59603}, {1.16438, -0.39176, -0.81297}, {1.16438, 2.01723, 0}}};
const Matrix kRec709 = {
    {{1.16438, 0, 1.79274}, {1.16438, -0.21325, -0.53291}, {1.16438, 2.11240, 0}}};
const Matrix kRec2020 = {{{1.16438356164384, 0, 1.67867410714286},
                          {1.16438356164384, -0.187326104219343, -0.650424318505057},
                          {1.16438356164384, 2.14177232142857, 0}}};

// Scales each byte to 0..1, applies the coefficient, and only then subtracts the offset, so the
// offsets themselves are not rescaled. The sums are not clamped: Y 40, U 60, V 200 with `kRec601`
// and coefficient 1 give about (0.560, -0.015, -0.428), so the pixels compared with them must be
// able to hold values outside 0 to 1. Alpha stays 1.
Texel ref_rgb(const Matrix& m, double coefficient, uint8_t y, uint8_t u, uint8_t v) {
  const std::array<double, 3> yuv = {y / 255.0 * coefficient - 0.06275,
                                     u / 255.0 * coefficient - 0.50196,
                                     v / 255.0 * coefficient - 0.50196};
  Texel rgb{0, 0, 0, 1};
  for (size_t row = 0; row < 3; ++row) {
    double sum = 0;
    for (size_t k = 0; k < 3; ++k) sum += m[row][k] * yuv[k];
    rgb[row] = static_cast<float>(sum);
  }
  return rgb;
}

// The numeric values reach the shader through the brush's GPU block, so they are not free to be
// reordered.
enum class Format { Nv12 = 0, Planar = 1, Interleaved = 2 };

class YuvImageBrushOnDriver : public test::ShaderBenchTest {
 protected:
  // A plane texture of `width` × `height` texels whose texel (x, y) is `texel(x, y)`. Array
  // textures get a second layer holding the plane, after a decoy layer.
  void plane(int32_t unit, T target, api::ImageFormat format, int32_t width, int32_t height,
             const std::function<std::vector<uint8_t>(int32_t, int32_t)>& texel) {
    const int32_t layers = target == T::Array ? 2 : 1;
    std::vector<uint8_t> bytes;
    for (int32_t l = 0; l < layers; ++l) {
      for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
          std::vector<uint8_t> t = texel(x, y);
          // True only for the first layer of an array texture. A single-layer texture keeps its
          // real texels, while sampling the wrong layer of an array reads 255 in every channel.
          if (l + 1 < layers) std::fill(t.begin(), t.end(), uint8_t(255));
          // Texels are packed without padding, row by row and layer by layer. The vector `texel`
          // returns must therefore have as many bytes as `format` has per texel.
          bytes.insert(bytes.end(), t.begin(), t.end());
        }
      }
    }
    bench().set_texture(unit, bench().make_texture(target, format, width, height, bytes, layers));
  }

  // Uploads the planes, records the primitive that refers to them, then draws it as one instance
  // and returns the target row by row. `features` selects the program variant.
  std::vector<Texel> draw(T target, Format format, int32_t color_space, float coefficient,
                          std::vector<std::string_view> features) {
    using I = api::ImageFormat;
    // Matches the layer `plane` fills with real texels: the second of an array, otherwise the only
    // one.
    const float layer = target == T::Array ? 1 : 0;
    test::GpuCacheBlocks blocks;
    // Colour space and format as producers write enum values: tag + 0.5.
    const GpuCacheAddress address = blocks.push(
        {GpuBlockData{{coefficient, color_space + 0.5f, static_cast<int32_t>(format) + 0.5f, 0}}});
    const GpuCacheAddress luma_uv =
        blocks.push(test::image_resource_blocks({0, 0}, {16, 8}, layer));
    // One record serves both planar chroma textures, since they share the same size and layer.
    const GpuCacheAddress chroma_uv =
        blocks.push(test::image_resource_blocks({0, 0}, {8, 4}, layer));
    std::array<int32_t, 4> user_data{};
    switch (format) {
      case Format::Planar:
        plane(test::kColor0Unit, target, I::R8, 16, 8,
              [](int32_t x, int32_t y) { return std::vector<uint8_t>{luma(x, y)}; });
        plane(test::kColor1Unit, target, I::R8, 8, 4,
              [](int32_t x, int32_t y) { return std::vector<uint8_t>{cb(x, y)}; });
        plane(test::kColor2Unit, target, I::R8, 8, 4,
              [](int32_t x, int32_t y) { return std::vector<uint8_t>{cr(x, y)}; });
        user_data = {int32_t(luma_uv.as_int()), int32_t(chroma_uv.as_int()),
                     int32_t(chroma_uv.as_int()), 0};
        break;
      case Format::Nv12:
        plane(test::kColor0Unit, target, I::R8, 16, 8,
              [](int32_t x, int32_t y) { return std::vector<uint8_t>{luma(x, y)}; });
        plane(test::kColor1Unit, target, I::RG8, 8, 4, [](int32_t x, int32_t y) {
          return std::vector<uint8_t>{cb(x, y), cr(x, y)};
        });
        // Cb and Cr share one texture here, so a single chroma address is enough and the remaining
        // slots stay 0.
        user_data = {int32_t(luma_uv.as_int()), int32_t(chroma_uv.as_int()), 0, 0};
        break;
      case Format::Interleaved:
        // One texel per pixel of the image: Cr in red, Y in green, Cb in blue.
        plane(test::kColor0Unit, target, I::RGBA8, 16, 8, [](int32_t x, int32_t y) {
          // Halving the position repeats each chroma texel over 2 × 2 image texels, so one
          // reference fits all three formats: image texel (5, 3) takes chroma texel (2, 1).
          return std::vector<uint8_t>{cr(x / 2, y / 2), luma(x, y), cb(x / 2, y / 2), 255};
        });
        user_data = {int32_t(luma_uv.as_int()), 0, 0, 0};
        break;
    }
    PrimitiveHeaders headers;
    // The 16 × 8 image is stretched over 32 × 16 pixels: two pixels per luma texel and four per
    // chroma texel along each axis.
    const PrimitiveHeaderIndex index = headers.push(
        {{{0, 0}, {32, 16}}, {{0, 0}, {kSize, kSize}}, address, TransformId{0}}, 0, user_data);
    // Comes after the last push, so the upload holds the colour block, the plane rects and the
    // header that refers to them.
    bench().set_records(blocks, headers);
    const PrimitiveInstanceData data =
        BrushInstance{.prim_header_address = index, .brush_kind = BrushKind::YuvImage}
            .to_instance();
    bench().clear();
    bench().draw(program("brush_yuv_image", std::move(features)), {&data, 1});
    return bench().read(0, 0, kSize, kSize);
  }
};

TEST_P(YuvImageBrushOnDriver, EachFormatAndColourSpaceConvertsThePlanesOfItsPixel) {
  struct Case {
    T target;
    std::vector<std::string_view> features;
    Format format;
    int32_t color_space;
    float coefficient;
  };
  std::vector<Case> cases;
  for (Format format : {Format::Planar, Format::Nv12, Format::Interleaved}) {
    for (int32_t color_space : {0, 1, 2}) {
      cases.push_back({T::Array, {"ALPHA_PASS"}, format, color_space, 1});
    }
  }
  cases.push_back({T::Array, {}, Format::Nv12, 1, 1});
  // Planes of a higher bit depth: their values are rescaled by the coefficient.
  cases.push_back({T::Array, {"ALPHA_PASS"}, Format::Planar, 2, 1.5f});
  cases.push_back({T::Default, {"TEXTURE_2D", "ALPHA_PASS"}, Format::Planar, 0, 1});
  // OpenGL ES has no rectangle textures, so this case is left out there.
  if (!is_es()) cases.push_back({T::Rect, {"TEXTURE_RECT", "ALPHA_PASS"}, Format::Nv12, 1, 1});

  // Indexed by `color_space`, so the order must follow the values 0, 1 and 2 used in the cases.
  const Matrix* matrices[] = {&kRec601, &kRec709, &kRec2020};
  for (const Case& c : cases) {
    std::vector<Texel> pixels = draw(c.target, c.format, c.color_space, c.coefficient, c.features);
    const std::string what = "format " + std::to_string(static_cast<int32_t>(c.format)) +
                             ", colour space " + std::to_string(c.color_space) + ", target " +
                             std::to_string(static_cast<int32_t>(c.target)) +
                             (c.features.empty() ? ", opaque" : "");
    for (int32_t y = 0; y < kSize; ++y) {
      for (int32_t x = 0; x < kSize; ++x) {
        const Texel& p = pixels[static_cast<size_t>(y * kSize + x)];
        const std::string where = what + " at " + std::to_string(x) + ", " + std::to_string(y);
        if (x >= 32 || y >= 16) {
          ASSERT_EQ(p, (Texel{0, 0, 0, 0})) << where;
          continue;
        }
        // Integer division undoes the stretch: pixel (11, 7) expects luma texel (5, 3) and chroma
        // texel (2, 1), with no blending between neighbours.
        const Texel expected = ref_rgb(*matrices[c.color_space], c.coefficient, luma(x / 2, y / 2),
                                       cb(x / 4, y / 4), cr(x / 4, y / 4));
        // GL ES samples 2D textures at medium precision: within half an 8-bit step.
        for (size_t k = 0; k < 4; ++k) {
          // A failed ASSERT leaves the test body, so the first mismatch also skips the remaining
          // cases.
          ASSERT_NEAR(p[k], expected[k], 2e-3) << where << ", channel " << k;
        }
      }
    }
  }
}

}  // namespace

VX_INSTANTIATE_GL_FLAVOURS(YuvImageBrushOnDriver);

}  // namespace vexil
