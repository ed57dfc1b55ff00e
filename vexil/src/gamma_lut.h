// Gamma and contrast lookup tables for rasterised glyph coverage.
//
// Text is rasterised as coverage against a black or white background; before the coverage is
// stored it is corrected per channel so that blending it with the text colour in the shader looks
// as if it had been blended in linear light. One table per luminance level of the text colour
// (the top three bits of a channel), plus a squaring table that the font back end applies to
// smoothed glyphs before the lookup.
#pragma once

#include "vexil_api/src/color.h"

#include <array>
#include <cstdint>
#include <span>

namespace vexil {

class GammaLut {
 public:
  using Table = std::array<uint8_t, 256>;

  // Gamma values pick the transfer function: 1 is linear, 0 is sRGB, anything else a power law.
  // (0, 0, 0) is what the font back end uses: no contrast boost, sRGB text colour and device.
  static GammaLut new_(float contrast, float paint_gamma, float device_gamma);

  // In-place correction of BGRA pixels (4 bytes each) drawn for text of `color`: each of B, G, R
  // goes through the table of its own colour channel, and A becomes the largest of the three.
  // Trailing bytes that do not make a whole pixel are left as they are.
  void preblend(std::span<uint8_t> pixels, api::ColorU color) const;

  // Table L serves colours whose 8-bit luminance (or channel) has L as its top three bits.
  const Table& luminance_table(uint8_t luminance) const { return tables_[luminance >> 5]; }
  const std::array<Table, 8>& tables() const { return tables_; }
  // v ↦ round(255 · (v / 255)²).
  const Table& square_table() const { return square_; }

  // The 3-bit level L widened to a byte: 0, 36, 73, 109, 146, 182, 219, 255.
  static constexpr uint8_t level_luminance(uint8_t level) {
    return static_cast<uint8_t>((level << 5) | (level << 2) | (level >> 1));
  }

 private:
  GammaLut() = default;

  std::array<Table, 8> tables_{};
  Table square_{};
};

}  // namespace vexil
