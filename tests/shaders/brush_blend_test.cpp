// The filter brush on the real driver: a table of picture texels through each of its twelve ops
// against CPU references of their formulas, and the cut of every op to the picture's UV rect.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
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

// The number goes unshifted into the low bits of the header's second user value, below the
// transfer functions that start at bit 16. It is part of what the shader reads, so an op can't be
// renumbered here alone.
enum Op : int32_t {
  kContrast = 0,
  kGrayscale = 1,
  kHueRotate = 2,
  kInvert = 3,
  kSaturate = 4,
  kSepia = 5,
  kBrightness = 6,
  kColorMatrix = 7,
  kSrgbToLinear = 8,
  kLinearToSrgb = 9,
  kFlood = 10,
  kComponentTransfer = 11,
};

// The three weights sum to 1. The grayscale, hue and saturate rows built from them therefore sum
// to 1 as well, and a gray input comes out unchanged.
constexpr double kLumR = 0.2126, kLumG = 0.7152, kLumB = 0.0722;

// Rows of R', G', B' over R, G, B; alpha passes.
using Rows = std::array<std::array<double, 3>, 3>;
// Sums are taken from the untouched input, so a row never sees a channel that an earlier row has
// already replaced. The clamp comes after all three sums.
Color apply_rows(const Rows& m, const Color& c) {
  Color out = c;
  for (size_t r = 0; r < 3; ++r) out[r] = m[r][0] * c[0] + m[r][1] * c[1] + m[r][2] * c[2];
  for (double& v : out) v = std::clamp(v, 0.0, 1.0);
  return out;
}

// The amount as the shader decodes it from its 16.16 fixed-point form.
int32_t fixed(double amount) { return static_cast<int32_t>(std::lround(amount * 65536)); }
// References take their amount from here and not from the decimal literal, so rounding to fixed
// point can't count as a shader error: 0.7 becomes 45875, which reads back as about 0.699997.
double amount_of(int32_t fixed_amount) { return fixed_amount / 65536.0; }

// Both tests go through draw(), which builds fresh cache blocks and headers per call; only the
// picture bound in SetUp() is shared between draws.
class BlendBrushOnDriver : public test::ShaderBenchTest {
 protected:
  void SetUp() override {
    ShaderBenchTest::SetUp();
    // A fatal assertion in the base only leaves the base's own function, so it has to be checked
    // here before the bench is used.
    if (HasFatalFailure()) return;
    // The zeros fill the first 8 × 8 × 4 = 256 bytes. The texels appended next must number 64 to
    // fill layer 1 exactly.
    std::vector<uint8_t> bytes(size_t(kPicture * kPicture * 4), 0);  // layer 0, a decoy
    for (const auto& t : test::filter_test_texels()) bytes.insert(bytes.end(), t.begin(), t.end());
    bench().set_texture(test::kColor0Unit,
                        bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                             kPicture, kPicture, bytes, 2));
  }

  // Draws the 8 × 8 picture at the target's origin through op `op` with transfer functions
  // `funcs` (R, G, B, A) and the z value `z`, or the address of `data` when there is data. The
  // picture's corners map the local rect onto its UV rect scaled by `quad_scale` about its centre.
  std::vector<Texel> draw(int32_t op, std::array<int, 4> funcs, int32_t z,
                          const std::vector<GpuBlockData>& data, float quad_scale = 1) {
    test::GpuCacheBlocks blocks;
    // The brush's own three blocks stay zero: what the op needs travels in the header's user
    // values or in the blocks they address.
    const GpuCacheAddress brush = blocks.push({GpuBlockData{}, GpuBlockData{}, GpuBlockData{}});
    // A scale of 1 gives corners at 0 and 1, the exact UV rect; a scale of 2 gives -0.5 and 1.5,
    // so the outer quarter on each side falls outside it.
    const float lo = 0.5f - 0.5f * quad_scale, hi = 0.5f + 0.5f * quad_scale;
    const auto resource = test::image_resource_blocks({0, 0}, {kPicture, kPicture}, 1);
    // One push keeps the four corners directly behind the two resource blocks, since only the
    // address of the first block is handed on. Their order is top left, top right, bottom left,
    // bottom right, each with w = 1.
    const GpuCacheAddress picture = blocks.push(
        {resource[0], resource[1], GpuBlockData{{lo, lo, 0, 1}}, GpuBlockData{{hi, lo, 0, 1}},
         GpuBlockData{{lo, hi, 0, 1}}, GpuBlockData{{hi, hi, 0, 1}}});
    // Data wins over the caller's z, which is dropped here. An op takes either an amount or an
    // address in this slot, not both.
    if (!data.empty()) z = int32_t(blocks.push(data).as_int());
    // Each function has four bits, red's at the top and alpha's lowest, so a value above 15 would
    // spill into its neighbour. Functions 1, 0, 2, 3 with op 11 pack to 0x1023000B.
    const int32_t y = op | funcs[0] << 28 | funcs[1] << 24 | funcs[2] << 20 | funcs[3] << 16;

    PrimitiveHeaders headers;
    const geom::LayoutRect rect{{0, 0}, {kPicture, kPicture}};
    const PrimitiveHeaderIndex index =
        headers.push({rect, rect, brush, TransformId{0}}, 0, {int32_t(picture.as_int()), y, z, 0});
    // The records are handed over only after the last push, when all addresses are settled. The
    // clear keeps an earlier case's pixels from passing for this one's.
    bench().set_records(blocks, headers);
    bench().clear();
    const PrimitiveInstanceData instance =
        BrushInstance{.prim_header_address = index, .brush_kind = BrushKind::Blend}.to_instance();
    bench().draw(program("brush_blend", {"ALPHA_PASS"}), {&instance, 1});
    return bench().read(0, 0, kPicture, kPicture);
  }
};

TEST_P(BlendBrushOnDriver, EveryOpTurnsEachTexelIntoItsReferenceColour) {
  // A transfer table that raises values to 1.5, so that entries are told apart, and one running
  // down from 1.
  std::vector<GpuBlockData> transfer;
  // 64 blocks of four floats make a table of 256 entries, one per 8-bit level; entry 128 holds
  // about 0.356.
  for (int block = 0; block < 64; ++block) {
    GpuBlockData b;
    for (int i = 0; i < 4; ++i) b.data[size_t(i)] = std::pow((block * 4 + i) / 255.0f, 1.5f);
    transfer.push_back(b);
  }
  transfer.push_back(GpuBlockData{{0.5f, 0.25f, 0, 0}});    // blue: linear
  transfer.push_back(GpuBlockData{{0.8f, 2.0f, 0.1f, 0}});  // alpha: gamma
  std::vector<GpuBlockData> alpha_table;
  for (int block = 0; block < 64; ++block) {
    GpuBlockData b;
    for (int i = 0; i < 4; ++i) b.data[size_t(i)] = 1 - (block * 4 + i) / 255.0f;
    alpha_table.push_back(b);
  }
  // The first four blocks are columns: block i holds what input channel i adds to R, G, B and A.
  // The fifth is the offset.
  const std::vector<GpuBlockData> matrix = {
      GpuBlockData{{0.5f, 0.2f, 0.1f, 0.0f}}, GpuBlockData{{0.3f, 0.6f, -0.2f, 0.1f}},
      GpuBlockData{{-0.1f, 0.3f, 0.9f, 0.0f}}, GpuBlockData{{0.0f, 0.0f, 0.2f, 0.8f}},
      GpuBlockData{{0.05f, -0.1f, 0.2f, 0.1f}}};
  const std::array<double, 4> flood = {0.2, 0.4, 0.6, 0.5};

  using Reference = std::function<Color(const Color&)>;
  // The reference takes and returns straight colour; the loop below premultiplies its result. For
  // a case with data, z is unused.
  struct Case {
    const char* what;
    int32_t op;
    int32_t z;
    std::vector<GpuBlockData> data;
    std::array<int, 4> funcs;
    Reference reference;
  };
  const int32_t contrast = fixed(1.5), gray = fixed(0.7), hue = fixed(1.2), invert = fixed(0.25),
                saturate = fixed(0.4), sepia = fixed(0.6), bright = fixed(1.8);
  const std::array<int, 4> identity{};
  const std::vector<Case> cases = {
      {"contrast does not clamp",
       kContrast,
       contrast,
       {},
       identity,
       [&](Color c) {
         // With an amount of 1.5, an input of 1 gives 1.25 and an input of 0 gives -0.25, and both
         // are expected as they are.
         const double a = amount_of(contrast);
         for (size_t i = 0; i < 3; ++i) c[i] = c[i] * a - 0.5 * a + 0.5;
         return c;
       }},
      {"grayscale",
       kGrayscale,
       gray,
       {},
       identity,
       [&](const Color& c) {
         // An amount of 1 leaves the bare weights in every row and an amount of 0 leaves the
         // identity.
         const double inv = 1 - amount_of(gray);
         return apply_rows(
             {{{kLumR + (1 - kLumR) * inv, kLumG - kLumG * inv, kLumB - kLumB * inv},
               {kLumR - kLumR * inv, kLumG + (1 - kLumG) * inv, kLumB - kLumB * inv},
               {kLumR - kLumR * inv, kLumG - kLumG * inv, kLumB + (1 - kLumB) * inv}}},
             c);
       }},
      {"hue rotation in radians",
       kHueRotate,
       hue,
       {},
       identity,
       [&](const Color& c) {
         // The sine terms of each row sum to zero, for example 0.143 + 0.140 - 0.283, so grays
         // keep their value at any angle.
         const double co = std::cos(amount_of(hue)), s = std::sin(amount_of(hue));
         return apply_rows({{{kLumR + (1 - kLumR) * co - kLumR * s, kLumG - kLumG * co - kLumG * s,
                              kLumB - kLumB * co + (1 - kLumB) * s},
                             {kLumR - kLumR * co + 0.143 * s, kLumG + (1 - kLumG) * co + 0.140 * s,
                              kLumB - kLumB * co - 0.283 * s},
                             {kLumR - kLumR * co - (1 - kLumR) * s, kLumG - kLumG * co + kLumG * s,
                              kLumB + (1 - kLumB) * co + kLumB * s}}},
                           c);
       }},
      {"invert does not clamp",
       kInvert,
       invert,
       {},
       identity,
       [&](Color c) {
         // This blends c with 1 - c: at 0.25, an input of 0 becomes 0.25 and an input of 1 becomes
         // 0.75.
         for (size_t i = 0; i < 3; ++i) c[i] += (1 - 2 * c[i]) * amount_of(invert);
         return c;
       }},
      {"saturate",
       kSaturate,
       saturate,
       {},
       identity,
       [&](const Color& c) {
         // At 0.4, pure red keeps 0.6 × 0.2126 + 0.4 = 0.528 in red and gains 0.128 in green and
         // blue.
         const double a = amount_of(saturate), inv = 1 - a;
         return apply_rows({{{inv * kLumR + a, inv * kLumG, inv * kLumB},
                             {inv * kLumR, inv * kLumG + a, inv * kLumB},
                             {inv * kLumR, inv * kLumG, inv * kLumB + a}}},
                           c);
       }},
      {"sepia",
       kSepia,
       sepia,
       {},
       identity,
       [&](const Color& c) {
         // The full sepia red row sums to 1.351, so at 0.6 white reaches 1.21 in red and depends
         // on the clamp in apply_rows().
         const double inv = 1 - amount_of(sepia);
         return apply_rows({{{0.393 + 0.607 * inv, 0.769 - 0.769 * inv, 0.189 - 0.189 * inv},
                             {0.349 - 0.349 * inv, 0.686 + 0.314 * inv, 0.168 - 0.168 * inv},
                             {0.272 - 0.272 * inv, 0.534 - 0.534 * inv, 0.131 + 0.869 * inv}}},
                           c);
       }},
      {"brightness clamps the straight colour",
       kBrightness,
       bright,
       {},
       identity,
       [&](Color c) {
         // The clamp has to come before premultiplying: 0.8 at alpha 0.5 becomes 1.44, then 1,
         // then 0.5, whereas clamping the premultiplied value would leave 0.72.
         for (size_t i = 0; i < 3; ++i) c[i] = std::clamp(c[i] * amount_of(bright), 0.0, 1.0);
         return c;
       }},
      {"a colour matrix of columns and an offset", kColorMatrix, 0, matrix, identity,
       [&](const Color& c) {
         // Alpha is computed like the colours. Opaque white gives 0.75, 1, 1.2 and 1, with blue
         // cut to 1; a transparent black input gives green -0.1, cut to 0, and alpha 0.1.
         Color out{};
         for (size_t r = 0; r < 4; ++r) {
           out[r] = matrix[4].data[r];
           for (size_t col = 0; col < 4; ++col) out[r] += matrix[col].data[r] * c[col];
           out[r] = std::clamp(out[r], 0.0, 1.0);
         }
         return out;
       }},
      {"sRGB to linear",
       kSrgbToLinear,
       0,
       {},
       identity,
       [](Color c) {
         for (size_t i = 0; i < 3; ++i) c[i] = test::srgb_to_linear(c[i]);
         return c;
       }},
      {"linear to sRGB",
       kLinearToSrgb,
       0,
       {},
       identity,
       [](Color c) {
         for (size_t i = 0; i < 3; ++i) c[i] = test::linear_to_srgb(c[i]);
         return c;
       }},
      {"flood fills transparent texels too",
       kFlood,
       0,
       {GpuBlockData{{float(flood[0]), float(flood[1]), float(flood[2]), float(flood[3])}}},
       identity,
       [&](const Color&) {
         return Color{flood[0], flood[1], flood[2], flood[3]};
       }},
      // Green is identity and takes no data, so blue's and alpha's data follow red's table.
      {"component transfer: table, identity, linear, gamma",
       kComponentTransfer,
       0,
       transfer,
       {test::kTransferTable, test::kTransferIdentity, test::kTransferLinear, test::kTransferGamma},
       [&](const Color& c) {
         return test::component_transfer(c,
                                         {test::kTransferTable, test::kTransferIdentity,
                                          test::kTransferLinear, test::kTransferGamma},
                                         transfer);
       }},
      {"component transfer: a discrete alpha",
       kComponentTransfer,
       0,
       alpha_table,
       {0, 0, 0, test::kTransferDiscrete},
       [&](const Color& c) {
         return test::component_transfer(c, {0, 0, 0, test::kTransferDiscrete}, alpha_table);
       }},
  };

  const std::vector<std::array<uint8_t, 4>> texels = test::filter_test_texels();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<Texel> pixels = draw(k.op, k.funcs, k.z, k.data);
    // Pixel i shows texel i, because the picture is drawn one texel per pixel and both lists run
    // row by row.
    for (size_t i = 0; i < texels.size(); ++i) {
      const Color source = test::unpremultiplied(test::color_of(texels[i]));
      const Color want = test::premultiplied(k.reference(source));
      for (size_t ch = 0; ch < 4; ++ch) {
        // The tolerance is about a quarter of an 8-bit step (1/255 is about 0.0039), so a result
        // one level off fails.
        ASSERT_NEAR(pixels[i][ch], want[ch], 1e-3)
            << "texel " << i << " channel " << ch << " of (" << int(texels[i][0]) << ", "
            << int(texels[i][1]) << ", " << int(texels[i][2]) << ", " << int(texels[i][3]) << ")";
      }
    }
  }
}

// The picture's corners map the local rect onto twice its UV rect, centred: only the middle half
// of each axis samples the picture, and only it is drawn, whatever the op.
TEST_P(BlendBrushOnDriver, PixelsWhoseUvLeavesThePicturesRectAreTransparent) {
  // Flood ignores the texel it reads, so without the cut the outer pixels would come out in the
  // flood colour and not transparent.
  const std::vector<Texel> pixels =
      draw(kFlood, {}, 0, {GpuBlockData{{0.2f, 0.4f, 0.6f, 0.5f}}}, 2);
  for (int32_t y = 0; y < kPicture; ++y) {
    for (int32_t x = 0; x < kPicture; ++x) {
      // The pixel centre x maps to u = -0.5 + 2 (x + 0.5) / 8, which is -0.125 at x = 1, 0.125 at
      // 2, 0.875 at 5 and 1.125 at 6. The expected colour is the flood multiplied by its alpha of
      // 0.5.
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
      const Texel want = inside ? Texel{0.1f, 0.2f, 0.3f, 0.5f} : Texel{};
      for (size_t ch = 0; ch < 4; ++ch) {
        ASSERT_NEAR(pixels[size_t(y * kPicture + x)][ch], want[ch], 1e-5)
            << x << ", " << y << " channel " << ch;
      }
    }
  }
}

// TEST_P bodies only run through an instantiation, so both tests above depend on this line.
VX_INSTANTIATE_GL_FLAVOURS(BlendBrushOnDriver);

}  // namespace
}  // namespace vexil
