// CPU references of the colour filters and blend modes that the effect shaders apply (mix-blend
// modes, sRGB conversions, component transfer), written from their formulas in double
// precision, and a set of texels to run them over.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vexil/src/gpu_cache.h"

namespace vexil::test {

// (r, g, b, a), straight or premultiplied as each name says.
using Color = std::array<double, 4>;
using Rgb = std::array<double, 3>;

// The straight colour of a premultiplied one; alpha 0 leaves the colour as it is.
Color unpremultiplied(const Color& c);
Color premultiplied(const Color& c);
// An RGBA8 texel as the shaders sample it.
Color color_of(const std::array<uint8_t, 4>& texel);

// The colour of mix-blend mode `mode` (1 multiply … 15 luminosity) of `source` on `backdrop`,
// both straight; `fallback` for any other value.
Rgb blend_mode_color(int mode, const Rgb& backdrop, const Rgb& source, const Rgb& fallback);

double srgb_to_linear(double c);
double linear_to_srgb(double c);

// The transfer-function codes of component transfer.
enum TransferCode : int {
  kTransferIdentity = 0,
  kTransferTable = 1,
  kTransferDiscrete = 2,
  kTransferLinear = 3,
  kTransferGamma = 4,
};
// Each channel of the straight `c` (R, G, B, A in turn) through its function, the functions'
// data following each other in `data`.
Color component_transfer(const Color& c, const std::array<int, 4>& funcs,
                         std::span<const GpuBlockData> data);

// 64 premultiplied RGBA8 texels: transparent ones (with colour left in them), opaque black,
// white and primaries, translucent ones, and one whose channels exceed its alpha (as rounding
// in 8-bit data can leave them).
std::vector<std::array<uint8_t, 4>> filter_test_texels();

}  // namespace vexil::test
