// What rasterising one glyph gives: its pixels with their placement and format, or why there are
// none; the dimensions of a glyph as the API reports them; and the scales of a font transform,
// which both the font back end and the rasterizer derive the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_format.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"

namespace vexil {

struct GlyphBitmap {
  ByteBuf bytes;   // BGRA, rows top to bottom, exactly width × height × 4 bytes
  float top = 0;   // from the baseline up to the top row
  float left = 0;  // offset of the left column
  int32_t width = 0;
  int32_t height = 0;
  float scale = 1;  // by which the bitmap is scaled when drawn; 1 except for colour bitmaps
  GlyphFormat format = GlyphFormat::Alpha;
};

// Why a glyph has no bitmap: its font is not loaded, it has no outline or an empty box.
struct GlyphRasterError {
  std::string reason;
};

using GlyphRasterResult = std::variant<GlyphBitmap, GlyphRasterError>;

struct GlyphDimensions {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  float advance = 0;

  bool operator==(const GlyphDimensions&) const = default;
};

// The horizontal scale hypot(scale_x, skew_y) and the vertical |determinant| / that; both 1 for a
// singular (or not finite) transform.
struct FontTransformScale {
  float x = 1;
  float y = 1;
};
inline FontTransformScale compute_scale(const FontTransform& t) {
  const float det = t.scale_y * t.scale_x - t.skew_x * t.skew_y;
  if (det == 0 || !std::isfinite(det)) return {};
  const float x_scale = std::hypot(t.scale_x, t.skew_y);
  return {x_scale, std::fabs(det) / x_scale};
}

}  // namespace vexil
