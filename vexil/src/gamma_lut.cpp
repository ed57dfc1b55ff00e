// Building the gamma and contrast tables, and the per-pixel preblend.
#include "vexil/src/gamma_lut.h"

#include "base/fatal.h"
#include "base/log.h"

#include <algorithm>
#include <cmath>

namespace vexil {
namespace {

constexpr const char* kTarget = "vexil::gamma_lut";

enum class TransferKind { Linear, Srgb, Power };

// A transfer function between encoded values and linear light, all in f32.
struct Transfer {
  TransferKind kind;
  float gamma;

  static Transfer from_gamma(float gamma) {
    // The comparisons are exact. Zero has to be caught before the power law, whose inverse raises
    // to 1 / gamma.
    if (gamma == 1.0f) return {TransferKind::Linear, gamma};
    if (gamma == 0.0f) return {TransferKind::Srgb, gamma};
    return {TransferKind::Power, gamma};
  }

  float to_linear(float v) const {
    switch (kind) {
      case TransferKind::Linear: return v;
      case TransferKind::Srgb:
        if (v <= 0.04045f) return v / 12.92f;
        return std::pow((v + 0.055f) / 1.055f, 2.4f);
      case TransferKind::Power: return std::pow(v, gamma);
    }
    return v;
  }

  float from_linear(float v) const {
    switch (kind) {
      case TransferKind::Linear: return v;
      case TransferKind::Srgb:
        if (v <= 0.0031308f) return v * 12.92f;
        return 1.055f * std::pow(v, 0.41666666f) - 0.055f;
      case TransferKind::Power: return std::pow(v, 1.0f / gamma);
    }
    return v;
  }
};

// floor(x + 0.5) as a byte. Contrast above 1 or unusual gammas can push x outside [0, 255] (or
// to NaN); such entries saturate (NaN as 0) so that the conversion stays defined.
uint8_t round_to_byte(float x) {
  const float r = std::floor(x + 0.5f);
  // Negated because any comparison with NaN is false: written as r < 0, a NaN would pass both
  // tests and reach the cast.
  if (!(r >= 0.0f)) return 0;
  if (r > 255.0f) return 255;
  return static_cast<uint8_t>(r);
}

// Each entry is the coverage that, blended plainly between the encoded values dst and src, gives
// the colour that coverage a gives in linear light. With sRGB on both sides, no contrast and black
// text (src 0, dst 1), coverage 128 gives lin_out 0.498 and out 0.734, so the entry is 68; for
// white text it is 188.
void build_table(GammaLut::Table& table, float src, const Transfer& paint, float contrast,
                 const Transfer& device) {
  const float lin_src = paint.to_linear(src);
  const float dst = 1.0f - src;
  const float lin_dst = device.to_linear(dst);
  const float k = contrast * lin_dst;
  // Leaves 0 and 1 where they are and, for a positive k, raises what lies between. With contrast
  // 0.5 and black text, k is 0.5 and coverage 0.5 becomes 0.625.
  const auto boost = [k](float a) { return a + (1.0f - a) * k * a; };

  // Text and background of (nearly) the same luminance: only the contrast applies.
  if (std::fabs(src - dst) < 1.0f / 256.0f) {
    // The general path below divides by src - dst, which is zero or close to it here.
    float i = 0.0f;
    for (uint8_t& entry : table) {
      entry = round_to_byte(255.0f * boost(i / 255.0f));
      i += 1.0f;
    }
    return;
  }

  const bool log_entries = log::enabled(log::Level::Debug, kTarget);
  float i = 0.0f;
  for (size_t index = 0; index < table.size(); ++index, i += 1.0f) {
    const float a = boost(i / 255.0f);
    const float lin_out = (1.0f - a) * lin_dst + a * lin_src;
    const float out = device.from_linear(lin_out);
    const uint8_t entry = round_to_byte(255.0f * (out - dst) / (src - dst));
    table[index] = entry;
    if (log_entries) VX_DEBUG(kTarget, "Setting {} to {}", index, entry);
  }
}

}  // namespace

GammaLut GammaLut::new_(float contrast, float paint_gamma, float device_gamma) {
  GammaLut lut;

  float i = 0.0f;
  for (uint8_t& entry : lut.square_) {
    const float x = i / 255.0f;
    // Rounds to nearest: 128 gives 64.25 and is stored as 64, and 255 stays 255, so the result
    // fits a byte.
    const float v = std::floor(255.0f * x * x + 0.5f);
    VX_ASSERT(0 <= v && v < 0x100);
    entry = static_cast<uint8_t>(v);
    i += 1.0f;
  }

  const Transfer paint = Transfer::from_gamma(paint_gamma);
  const Transfer device = Transfer::from_gamma(device_gamma);
  // One table serves a whole band of colours: channels 96 to 127 share level 3, built for
  // luminance 109.
  for (uint8_t level = 0; level < 8; ++level) {
    const float src = static_cast<float>(level_luminance(level)) / 255.0f;
    build_table(lut.tables_[level], src, paint, contrast, device);
  }
  return lut;
}

void GammaLut::preblend(std::span<uint8_t> pixels, api::ColorU color) const {
  const Table& table_r = luminance_table(color.r);
  const Table& table_g = luminance_table(color.g);
  const Table& table_b = luminance_table(color.b);
  // Rounded down to whole pixels, so 10 bytes give 8 and the loop never reads past the span.
  const size_t whole = pixels.size() / 4 * 4;
  for (size_t p = 0; p < whole; p += 4) {
    const uint8_t b = table_b[pixels[p]];
    const uint8_t g = table_g[pixels[p + 1]];
    const uint8_t r = table_r[pixels[p + 2]];
    pixels[p] = b;
    pixels[p + 1] = g;
    pixels[p + 2] = r;
    pixels[p + 3] = std::max({b, g, r});
  }
}

}  // namespace vexil
