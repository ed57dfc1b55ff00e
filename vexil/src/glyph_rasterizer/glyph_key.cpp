/*
 * Packs a glyph index and its position, rounded to quarter pixels, into one 32-bit key, so that
 * glyphs whose positions round to the same steps share a key.
 */
#include "vexil/src/glyph_rasterizer/glyph_key.h"

#include <cmath>

#include "base/log.h"

namespace vexil {
namespace {

// The quarter-pixel step of a coordinate: eighths 1–2 give 1, 3–4 give 2, 5–6 give 3, 0 and 7
// give 0.
uint32_t quarter_step(float v) {
  if (!std::isfinite(v)) return 0;
  const float fraction = v - std::floor(v);
  const auto eighths = static_cast<uint32_t>(fraction * 8.0f);  // 0–7; 8 only if rounding says so
  // For x = 2.4 the fraction 0.4 gives eighths 3 and (3 + 1) / 2 = 2, half a pixel; at 0.9 eighths
  // 7 gives 4, which the mask wraps to 0.
  return ((eighths + 1) / 2) & 3;
}

}  // namespace

GlyphKey GlyphKey::new_(uint32_t index, float x, float y, SubpixelDirection direction) {
  if (index > kIndexMask) {
    VX_WARN("vexil::glyph_rasterizer",
            "Glyph index {} is too large for a glyph key; it draws nothing", index);
    index = kUnkeyableIndex;
  }
  const bool keep_x =
      direction == SubpixelDirection::Horizontal || direction == SubpixelDirection::Mixed;
  const bool keep_y =
      direction == SubpixelDirection::Vertical || direction == SubpixelDirection::Mixed;
  const uint32_t qx = keep_x ? quarter_step(x) : 0;
  const uint32_t qy = keep_y ? quarter_step(y) : 0;
  return GlyphKey{index | (qx << 28) | (qy << 30)};
}

}  // namespace vexil
