// The SVG filter program on the real driver: a table of texel pairs of its two input tasks
// through every filter kind, blend mode and composite operator against CPU references, with the
// inputs placed in their targets through their tasks and the extra data read from its GPU-cache
// texel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/gl/filter_reference.h"
#include "tests/support/gl/shader_bench.h"
#include "vexil/src/device/vertex_array.h"
#include "vexil/src/device/vertex_layouts.h"

namespace vexil {
namespace {

using test::Color;
using test::Texel;
using K = SvgFilterKind;

// Renders one 8 × 8 filter task per table entry and compares its pixels with colours computed on
// the CPU in doubles. SetUp uploads the two input textures once; draw() then writes the task
// records, the extra data and one instance, draws, and reads back just the task's rectangle. Pixel
// i of that readback therefore belongs to texel i of input 1 and texel second_of(i) of input 2,
// which first() and second() hand to the reference functions as straight colours. References
// return premultiplied colours, so each one has to end in that form.
constexpr int32_t kInput = 8;
// Where the filter task lies in the target.
constexpr int32_t kTaskX = 8, kTaskY = 8;

// Input 2's texel paired with input 1's texel i.
size_t second_of(size_t i) { return (i * 29 + 5) % 64; }

// The premultiplied source-over of `cs` blended with `mode` onto `cb`, both straight.
Color ref_blend(const Color& cs, const Color& cb, int mode) {
  const test::Rgb s{cs[0], cs[1], cs[2]};
  // Mode 0 takes the source colour as it is, which makes the function a plain source-over; the
  // drop shadow reference relies on that.
  const test::Rgb b =
      mode == 0 ? s : test::blend_mode_color(mode, {cb[0], cb[1], cb[2]}, s, {1, 0, 0});
  Color out{};
  for (size_t ch = 0; ch < 3; ++ch) {
    // The blended colour counts only as far as the backdrop covers, and the next line moves from
    // the premultiplied backdrop to this mix by the source's alpha. With mode 0, cs = 1 at alpha
    // 0.5 over cb = 0.2 at alpha 0.5 gives rgb = 1, then 0.1 + (1 - 0.1) × 0.5 = 0.55, and an
    // alpha of 0.75.
    const double rgb = (1 - cb[3]) * cs[ch] + cb[3] * b[ch];
    out[ch] = cb[ch] * cb[3] + (rgb - cb[ch] * cb[3]) * cs[3];
  }
  out[3] = cb[3] + (1 - cb[3]) * cs[3];
  return out;
}

// Porter-Duff operators on premultiplied colours: ps × fs + pb × fb.
Color porter_duff(const Color& ps, const Color& pb, double fs, double fb) {
  Color out{};
  // Alpha goes through the same sum as the colour channels, which holds only because both inputs
  // are premultiplied.
  for (size_t ch = 0; ch < 4; ++ch) out[ch] = ps[ch] * fs + pb[ch] * fb;
  return out;
}

class SvgFilterOnDriver : public test::ShaderBenchTest {
 protected:
  void SetUp() override {
    ShaderBenchTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would go on to use a bench that may not exist.
    if (HasFatalFailure()) return;
    texels_ = test::filter_test_texels();
    // Input 1: layer 1 of an 8 × 8 texture on sColor0 (layer 0 a decoy).
    std::vector<uint8_t> first(size_t(kInput * kInput * 4), 0);
    // The vector already holds 256 zero bytes, the whole of layer 0, so the texels appended here
    // start exactly at layer 1. A task that read layer 0 by mistake would get transparent black.
    for (const auto& t : texels_) first.insert(first.end(), t.begin(), t.end());
    bench().set_texture(test::kColor0Unit,
                        bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                             kInput, kInput, first, 2));
    // Input 2: the right half of a 16 × 8 texture on sColor1; the left half is transparent.
    std::vector<uint8_t> second(size_t(2 * kInput * kInput * 4), 0);
    for (int32_t y = 0; y < kInput; ++y) {
      for (int32_t x = 0; x < kInput; ++x) {
        // Since 29 is odd, i * 29 + 5 modulo 64 visits all 64 indices once: texel 0 is paired with
        // 5, 1 with 34 and 2 with 63. Every index up to 63 is used, so the texel table needs at
        // least 64 entries.
        const auto& t = texels_[second_of(size_t(y * kInput + x))];
        // A row is 16 texels wide and the data starts 8 texels into it. For x = 0, y = 1 the
        // offset is (16 + 8) × 4 = 96 bytes.
        std::copy_n(t.begin(), 4, second.begin() + ptrdiff_t((y * 2 * kInput + kInput + x) * 4));
      }
    }
    bench().set_texture(test::kColor1Unit,
                        bench().make_texture(api::TextureTarget::Array, api::ImageFormat::RGBA8,
                                             2 * kInput, kInput, second, 1));
  }

  // Input 1's texel i and input 2's paired texel, straight.
  Color first(size_t i) const { return test::unpremultiplied(test::color_of(texels_[i])); }
  // Takes input 1's index, not input 2's own position, so first(i) and second(i) are the pair that
  // meets at pixel i.
  Color second(size_t i) const {
    return test::unpremultiplied(test::color_of(texels_[second_of(i)]));
  }

  // Draws one filter task over (8, 8, 8, 8) of the target with input tasks 1 (input 1) and 2 or
  // 3 (input 2, or a transparent one) and returns the task's pixels. Extra data is placed at
  // column 100 of row 1 of the GPU cache.
  std::vector<Texel> draw(K kind, uint16_t input_count, uint16_t generic_int,
                          const std::vector<GpuBlockData>& extra, std::array<float, 3> user_data,
                          bool transparent_second = false) {
    // The instance below names these records by position, so their order matters: 0 is the filter
    // task, 1 is input 1 on layer 1, 2 is the filled right half of input 2, and 3 is its
    // transparent left half.
    const std::vector<test::RenderTaskRecord> tasks = {
        {.rect = {kTaskX, kTaskY, kInput, kInput}, .user_data = user_data},
        {.rect = {0, 0, kInput, kInput}, .layer = 1},
        {.rect = {kInput, 0, kInput, kInput}},
        {.rect = {0, 0, kInput, kInput}}};
    bench().set_render_tasks(tasks);
    const GpuCacheAddress extra_address{100, 1};
    test::GpuCacheBlocks blocks;
    // Kinds without extra data still get one zero block, so the address in the instance points at
    // a written texel in every draw.
    blocks.put(extra_address, extra.empty() ? std::vector<GpuBlockData>{GpuBlockData{}} : extra);
    bench().set_gpu_cache(blocks);
    const SvgFilterInstance instance{
        .task_address = RenderTaskAddress{0},
        .input_1_task_address = RenderTaskAddress{1},
        .input_2_task_address = RenderTaskAddress{uint16_t(transparent_second ? 3 : 2)},
        .kind = kind,
        .input_count = input_count,
        .generic_int = generic_int,
        .extra_data_address = extra_address};
    // The target is reused by all cases, so it is cleared to keep one case's pixels from passing
    // for the next one's.
    bench().clear();
    bench().draw(program("cs_svg_filter"), vertex_descriptor(VertexArrayKind::SvgFilter), 0,
                 record_bytes(std::span(&instance, 1)), 1);
    return bench().read(kTaskX, kTaskY, kInput, kInput);
  }

  // Stored row by row: texel i sits at column i % 8, row i / 8. Filled in SetUp and only read
  // afterwards, also by the reference lambdas through this.
  std::vector<std::array<uint8_t, 4>> texels_;
};

TEST_P(SvgFilterOnDriver, EveryKindTurnsEachTexelPairIntoItsReferenceColour) {
  // Red's table has 256 entries packed four to a block, entry n being sqrt(n / 255). Entry 64, for
  // example, is the first value of block 16, about 0.501. The blocks pushed after the loop start
  // at index 64.
  std::vector<GpuBlockData> transfer;
  for (int block = 0; block < 64; ++block) {
    GpuBlockData b;
    for (int i = 0; i < 4; ++i) b.data[size_t(i)] = std::sqrt((block * 4 + i) / 255.0f);
    transfer.push_back(b);
  }
  transfer.push_back(GpuBlockData{{-0.5f, 0.9f, 0, 0}});    // blue: linear
  transfer.push_back(GpuBlockData{{0.8f, 0.5f, 0.1f, 0}});  // alpha: gamma
  // The first four blocks are the matrix's columns and the fifth is the offset. Opaque white gives
  // red 0.5 + 0.3 - 0.1 + 0 + 0.05 = 0.75, while blue reaches 1.2 and so exercises the clamp.
  const std::vector<GpuBlockData> matrix = {
      GpuBlockData{{0.5f, 0.2f, 0.1f, 0.0f}}, GpuBlockData{{0.3f, 0.6f, -0.2f, 0.1f}},
      GpuBlockData{{-0.1f, 0.3f, 0.9f, 0.0f}}, GpuBlockData{{0.0f, 0.0f, 0.2f, 0.8f}},
      GpuBlockData{{0.05f, -0.1f, 0.2f, 0.1f}}};
  // Blue is larger than alpha on purpose of the check: a flood premultiplied on the way out would
  // show 0.63 there instead of 0.9.
  const Color flood{0.3, 0.6, 0.9, 0.7};
  const Color shadow{0.1, 0.2, 0.3, 0.8};
  // The factors add up to 1.3, so opaque white on opaque white runs into the upper clamp, and two
  // transparent inputs still give 0.1.
  const std::array<double, 4> k{0.5, 0.3, 0.4, 0.1};

  // The entries use designated initialisers, which must follow the order of these fields. Every
  // entry has to set reference, as calling an empty std::function throws. The lambdas capture the
  // locals above by reference, which works because the cases run before this test returns.
  struct Case {
    std::string what;
    K kind;
    uint16_t inputs;
    uint16_t generic_int = 0;
    std::vector<GpuBlockData> extra = {};
    std::array<float, 3> user_data = {};
    bool transparent_second = false;
    // The premultiplied result for input texel i at (x, y) of the task.
    std::function<Color(size_t i, int32_t x, int32_t y)> reference;
  };
  auto block = [](const Color& c) {
    return GpuBlockData{{float(c[0]), float(c[1]), float(c[2]), float(c[3])}};
  };
  std::vector<Case> cases = {
      {.what = "flood ignores its inputs and is written as stored",
       .kind = K::FLOOD,
       .inputs = 0,
       .extra = {block(flood)},
       .reference = [&](size_t, int32_t, int32_t) { return flood; }},
      {.what = "linear to sRGB",
       .kind = K::LINEAR_TO_SRGB,
       .inputs = 1,
       .reference =
           [&](size_t i, int32_t, int32_t) {
             Color c = first(i);
             for (size_t ch = 0; ch < 3; ++ch) c[ch] = test::linear_to_srgb(c[ch]);
             return test::premultiplied(c);
           }},
      {.what = "sRGB to linear",
       .kind = K::SRGB_TO_LINEAR,
       .inputs = 1,
       .reference =
           [&](size_t i, int32_t, int32_t) {
             Color c = first(i);
             for (size_t ch = 0; ch < 3; ++ch) c[ch] = test::srgb_to_linear(c[ch]);
             return test::premultiplied(c);
           }},
      {.what = "opacity 0.4",
       .kind = K::OPACITY,
       .inputs = 1,
       .user_data = {0.4f, 0, 0},
       .reference =
           [&](size_t i, int32_t, int32_t) {
             Color c = first(i);
             // The factor is the float that was sent to the shader, widened, so both sides scale
             // by the same value.
             c[3] *= double(0.4f);
             return test::premultiplied(c);
           }},
      {.what = "opacity 0 is transparent black",
       .kind = K::OPACITY,
       .inputs = 1,
       .reference = [&](size_t, int32_t, int32_t) { return Color{}; }},
      {.what = "a colour matrix of columns and an offset",
       .kind = K::COLOR_MATRIX,
       .inputs = 1,
       .extra = matrix,
       .reference =
           [&](size_t i, int32_t, int32_t) {
             const Color c = first(i);
             Color out{};
             for (size_t r = 0; r < 4; ++r) {
               out[r] = matrix[4].data[r];
               for (size_t col = 0; col < 4; ++col) out[r] += matrix[col].data[r] * c[col];
               // Clamping comes before premultiplying; the other way round, an alpha above 1 would
               // scale the colour up first.
               out[r] = std::clamp(out[r], 0.0, 1.0);
             }
             return test::premultiplied(out);
           }},
      {.what = "a drop shadow: the source over the shadow colour at the copy's alpha",
       .kind = K::DROP_SHADOW,
       .inputs = 2,
       .extra = {block(shadow)},
       .reference =
           [&](size_t i, int32_t, int32_t) {
             // Only the alpha of input 2 matters here: the backdrop is the shadow colour at the
             // product of the two alphas, so a copy at 0.5 gives 0.5 × 0.8 = 0.4.
             return ref_blend(first(i), {shadow[0], shadow[1], shadow[2], second(i)[3] * shadow[3]},
                              0);
           }},
      {.what = "a drop shadow whose copy is transparent reproduces the source",
       .kind = K::DROP_SHADOW,
       .inputs = 2,
       .extra = {block(shadow)},
       .transparent_second = true,
       .reference = [&](size_t i, int32_t, int32_t) { return test::premultiplied(first(i)); }},
      // The task's user data moves the content by (2, -3) device pixels.
      {.what = "an offset, transparent where it reads outside the input",
       .kind = K::OFFSET,
       .inputs = 1,
       .user_data = {2, -3, 0},
       .reference =
           [&](size_t, int32_t x, int32_t y) {
             // Content moved by (2, -3) means each pixel looks back by the same amount. Pixel (2,
             // 0) shows texel (0, 3), while columns 0 and 1 and rows 5 to 7 fall outside the
             // input.
             const int32_t sx = x - 2, sy = y + 3;
             if (sx < 0 || sx >= kInput || sy < 0 || sy >= kInput) return Color{};
             // This is the stored colour itself, without the trip through straight alpha and back
             // that the other references make.
             return test::color_of(texels_[size_t(sy * kInput + sx)]);
           }},
      // Green is identity and takes no data, so blue's and alpha's data follow red's table.
      {.what = "component transfer: table, identity, linear, gamma",
       .kind = K::COMPONENT_TRANSFER,
       .inputs = 1,
       .generic_int = uint16_t(test::kTransferTable << 12 | test::kTransferIdentity << 8 |
                               test::kTransferLinear << 4 | test::kTransferGamma),
       .extra = transfer,
       .reference =
           [&](size_t i, int32_t, int32_t) {
             // The kinds are listed red, green, blue, alpha, matching the four-bit fields of
             // generic_int from bit 12 down to bit 0.
             return test::premultiplied(
                 test::component_transfer(first(i),
                                          {test::kTransferTable, test::kTransferIdentity,
                                           test::kTransferLinear, test::kTransferGamma},
                                          transfer));
           }},
      {.what = "identity",
       .kind = K::IDENTITY,
       .inputs = 1,
       .reference = [&](size_t i, int32_t, int32_t) { return test::premultiplied(first(i)); }},
      {.what = "a kind outside 0..10 writes opaque red",
       .kind = SvgFilterKind{11},
       .inputs = 2,
       .reference =
           [](size_t, int32_t, int32_t) {
             return Color{1, 0, 0, 1};
           }},
  };
  for (int mode = 0; mode <= 16; ++mode) {
    cases.push_back({.what = "blend mode " + std::to_string(mode),
                     .kind = K::BLEND,
                     .inputs = 2,
                     .generic_int = uint16_t(mode),
                     .reference = [&, mode](size_t i, int32_t, int32_t) {
                       return ref_blend(first(i), second(i), mode);
                     }});
  }
  // Each operator on the premultiplied inputs ps and pb.
  using Operator = std::function<Color(const Color& ps, const Color& pb)>;
  // Each entry pairs the number sent as generic_int with its formula. The two factors of
  // porter_duff weight source and backdrop: operator 1 keeps the source where the backdrop covers
  // and drops the backdrop itself.
  const std::vector<std::pair<int, Operator>> operators = {
      {0, [](const Color& s, const Color& b) { return porter_duff(s, b, 1, 1 - s[3]); }},
      {1, [](const Color& s, const Color& b) { return porter_duff(s, b, b[3], 0); }},
      {2, [](const Color& s, const Color& b) { return porter_duff(s, b, 1 - b[3], 0); }},
      {3, [](const Color& s, const Color& b) { return porter_duff(s, b, b[3], 1 - s[3]); }},
      {4, [](const Color& s, const Color& b) { return porter_duff(s, b, 1 - b[3], 1 - s[3]); }},
      {5,
       [](const Color& s, const Color& b) {
         Color out = porter_duff(s, b, 1, 1);
         // The plain sum can pass 1, as with alphas 0.75 and 0.5, so every channel saturates.
         for (double& v : out) v = std::min(v, 1.0);
         return out;
       }},
      // Arithmetic on premultiplied colour, so that no channel ends above its alpha.
      {6,
       [&](const Color& s, const Color& b) {
         Color out{};
         for (size_t ch = 0; ch < 4; ++ch) {
           out[ch] =
               std::clamp(k[0] * s[ch] * b[ch] + k[1] * s[ch] + k[2] * b[ch] + k[3], 0.0, 1.0);
         }
         // Uses the alpha already clamped above, so it has to stay a separate loop after the first
         // one.
         for (size_t ch = 0; ch < 3; ++ch) out[ch] = std::min(out[ch], out[3]);
         return out;
       }},
      {9,
       [](const Color&, const Color&) {
         // The expected opaque green differs from the opaque red of an unknown filter kind, so the
         // two outcomes can't be confused.
         return Color{0, 1, 0, 1};
       }},
  };
  for (const auto& [op, apply] : operators) {
    cases.push_back({.what = "composite operator " + std::to_string(op),
                     .kind = K::COMPOSITE,
                     .inputs = 2,
                     .generic_int = uint16_t(op),
                     .extra = {GpuBlockData{{float(k[0]), float(k[1]), float(k[2]), float(k[3])}}},
                     .reference = [&, apply](size_t i, int32_t, int32_t) {
                       // first() and second() are straight, so they are premultiplied here to meet
                       // what the operators expect.
                       return apply(test::premultiplied(first(i)), test::premultiplied(second(i)));
                     }});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Texel> pixels =
        draw(c.kind, c.inputs, c.generic_int, c.extra, c.user_data, c.transparent_second);
    for (int32_t y = 0; y < kInput; ++y) {
      for (int32_t x = 0; x < kInput; ++x) {
        const size_t i = size_t(y * kInput + x);
        const Color want = c.reference(i, x, y);
        for (size_t ch = 0; ch < 4; ++ch) {
          // The first mismatch ends the whole test, later cases included, and the trace above
          // names the case. The tolerance is about a quarter of one 8-bit step (1 / 255 ≈ 0.0039).
          ASSERT_NEAR(pixels[i][ch], want[ch], 1e-3)
              << "texel " << i << " (paired with " << second_of(i) << "), channel " << ch;
        }
      }
    }
  }
}

// Arithmetic with k = (0, 1, 0, 0) gives back the first input wherever it is a valid
// premultiplied colour.
TEST_P(SvgFilterOnDriver, ArithmeticWithOnlyTheSecondFactorGivesBackTheFirstInput) {
  const std::vector<Texel> pixels = draw(K::COMPOSITE, 2, 6, {GpuBlockData{{0, 1, 0, 0}}}, {});
  size_t checked = 0;
  for (size_t i = 0; i < texels_.size(); ++i) {
    const Color s = test::color_of(texels_[i]);
    // The operator caps colour at alpha, so a texel with a channel above its alpha could not come
    // back unchanged.
    if (s[3] == 0 || std::max({s[0], s[1], s[2]}) > s[3]) continue;
    ++checked;
    for (size_t ch = 0; ch < 4; ++ch) EXPECT_NEAR(pixels[i][ch], s[ch], 1e-5) << i;
  }
  // Keeps the test from passing with hardly any comparisons, should the texel table lose most of
  // its valid colours.
  EXPECT_GT(checked, 40u);
}

VX_INSTANTIATE_GL_FLAVOURS(SvgFilterOnDriver);

}  // namespace
}  // namespace vexil
