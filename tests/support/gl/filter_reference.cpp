/*
 * Computes expected pixel values on the CPU with pure functions that share no state.
 * blend_mode_color sends modes 1 to 11 through separable one channel at a time, while 12 to 15
 * combine set_sat and set_lum, which need the whole colour. The blend and transfer functions work
 * on straight colours, so a premultiplied texel goes through color_of and unpremultiplied first.
 * component_transfer walks one block list whose layout depends on the function chosen for each
 * channel.
 */
#include "tests/support/gl/filter_reference.h"

#include <algorithm>
#include <cmath>

namespace vexil::test {
namespace {

double lum(const Rgb& c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }

double sat(const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

// Pulls channels back into 0..1 around the luminosity, which stays the same. The luminosity and
// both extremes are measured once, before either loop changes the colour. For (1.2, 0.5, 0.5) the
// luminosity is 0.71, distances from it shrink by 0.29 / 0.49, and the result is about (1, 0.586,
// 0.586).
Rgb clip_color(Rgb c) {
  const double l = lum(c);
  const double n = std::min({c[0], c[1], c[2]});
  const double x = std::max({c[0], c[1], c[2]});
  if (n < 0) {
    for (double& v : c) v = l + (v - l) * l / (l - n);
  }
  if (x > 1) {
    for (double& v : c) v = l + (v - l) * (1 - l) / (x - l);
  }
  return c;
}

Rgb set_lum(Rgb c, double l) {
  // The weights of lum add up to 1, so adding d to each channel moves the luminosity by exactly d.
  const double d = l - lum(c);
  for (double& v : c) v += d;
  return clip_color(c);
}

// Channel indices as (min, mid, max); ties fall the way the comparisons of the shaders go.
std::array<size_t, 3> channel_order(const Rgb& c) {
  // With <= throughout, equal channels keep index order: a grey gives {0, 1, 2}.
  if (c[0] <= c[1]) {
    if (c[1] <= c[2]) return {0, 1, 2};
    if (c[0] <= c[2]) return {0, 2, 1};
    return {2, 0, 1};
  }
  if (c[0] <= c[2]) return {1, 0, 2};
  if (c[1] <= c[2]) return {1, 2, 0};
  return {2, 1, 0};
}

// Stretches the channels so that the smallest becomes 0 and the largest s, with the middle one in
// proportion: (0.2, 0.6, 0.4) with s = 0.8 gives (0, 0.8, 0.4). A grey has no spread to divide by
// and comes out black.
Rgb set_sat(const Rgb& c, double s) {
  const auto [lo, mid, hi] = channel_order(c);
  Rgb out{};
  if (c[hi] > c[lo]) {
    out[mid] = (c[mid] - c[lo]) * s / (c[hi] - c[lo]);
    out[hi] = s;
  }
  out[lo] = 0;
  return out;
}

double hard_light(double cb, double cs) {
  return cs < 0.5 ? cb * 2 * cs : cb + (2 * cs - 1) - cb * (2 * cs - 1);
}

double separable(int mode, double cb, double cs) {
  switch (mode) {
    case 1: return cb * cs;
    case 2: return cb + cs - cb * cs;
    // Hard light with the arguments swapped, so here the backdrop picks the branch.
    case 3: return hard_light(cs, cb);
    case 4: return std::min(cs, cb);
    case 5: return std::max(cs, cb);
    case 6:
      // The order decides the corner case: a black backdrop stays 0 even under a source of 1, and
      // the next check keeps the divisor above zero.
      if (cb == 0) return 0;
      if (cs == 1) return 1;
      return std::min(1.0, cb / (1 - cs));
    case 7:
      if (cb == 1) return 1;
      if (cs == 0) return 0;
      return 1 - std::min(1.0, (1 - cb) / cs);
    case 8: return hard_light(cb, cs);
    case 9: {
      if (cs <= 0.5) return cb - (1 - 2 * cs) * cb * (1 - cb);
      // The two curves meet at cb = 0.25, where both give 0.5.
      const double d = cb <= 0.25 ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
      return cb + (2 * cs - 1) * (d - cb);
    }
    case 10: return std::abs(cb - cs);
    case 11: return cb + cs - 2 * cb * cs;
    default: return 0;
  }
}

}  // namespace

Color unpremultiplied(const Color& c) {
  if (c[3] == 0) return c;
  return {c[0] / c[3], c[1] / c[3], c[2] / c[3], c[3]};
}

Color premultiplied(const Color& c) { return {c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]}; }

Color color_of(const std::array<uint8_t, 4>& texel) {
  return {texel[0] / 255.0, texel[1] / 255.0, texel[2] / 255.0, texel[3] / 255.0};
}

Rgb blend_mode_color(int mode, const Rgb& backdrop, const Rgb& source, const Rgb& fallback) {
  switch (mode) {
    // set_sat shifts the luminosity, so set_lum has to come after it.
    case 12: return set_lum(set_sat(source, sat(backdrop)), lum(backdrop));
    case 13: return set_lum(set_sat(backdrop, sat(source)), lum(backdrop));
    case 14: return set_lum(source, lum(backdrop));
    case 15: return set_lum(backdrop, lum(source));
    default:
      if (mode < 1 || mode > 15) return fallback;
      return {separable(mode, backdrop[0], source[0]), separable(mode, backdrop[1], source[1]),
              separable(mode, backdrop[2], source[2])};
  }
}

double srgb_to_linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow(c / 1.055 + 0.055 / 1.055, 2.4);
}

double linear_to_srgb(double c) {
  return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

Color component_transfer(const Color& c, const std::array<int, 4>& funcs,
                         std::span<const GpuBlockData> data) {
  Color out = c;
  // Counted in blocks: a table or discrete function takes 64 (256 values, four to a block), linear
  // and gamma take one, and identity takes none.
  size_t offset = 0;
  for (size_t i = 0; i < 4; ++i) {
    double& v = out[i];
    switch (funcs[i]) {
      case kTransferTable:
      case kTransferDiscrete: {
        // An input of 0.5 gives k = 127, which is component 3 of block 31.
        const size_t k = static_cast<size_t>(std::clamp(std::floor(v * 255), 0.0, 255.0));
        v = std::clamp<double>(data[offset + k / 4].data[k % 4], 0, 1);
        offset += 64;
        break;
      }
      case kTransferLinear: {
        const auto& b = data[offset].data;
        v = std::clamp(b[0] * v + b[1], 0.0, 1.0);
        offset += 1;
        break;
      }
      case kTransferGamma: {
        const auto& b = data[offset].data;
        v = std::clamp(b[0] * std::pow(v, double(b[1])) + b[2], 0.0, 1.0);
        offset += 1;
        break;
      }
      default: break;
    }
  }
  return out;
}

std::vector<std::array<uint8_t, 4>> filter_test_texels() {
  static constexpr uint8_t kAlphas[8] = {0, 255, 128, 64, 255, 200, 255, 32};
  std::vector<std::array<uint8_t, 4>> texels;
  for (int i = 0; i < 64; ++i) {
    const int a = kAlphas[i % 8];
    // Channels up to the alpha; transparent texels keep some colour, which must not be divided.
    const int limit = a == 0 ? 100 : a;
    texels.push_back({uint8_t((37 * i + 11) % (limit + 1)), uint8_t((91 * i + 7) % (limit + 1)),
                      uint8_t((53 * i + 29) % (limit + 1)), uint8_t(a)});
  }
  texels[1] = {255, 255, 255, 255};
  texels[4] = {0, 0, 0, 255};
  texels[9] = {255, 0, 0, 255};
  texels[12] = {0, 255, 0, 255};
  texels[14] = {0, 0, 255, 255};
  texels[17] = {128, 128, 128, 255};
  texels[20] = {255, 255, 0, 255};
  // Unpremultiplied, its red is 200 / 100 = 2, an input above the usual range.
  texels[63] = {200, 10, 100, 100};
  return texels;
}

}  // namespace vexil::test
