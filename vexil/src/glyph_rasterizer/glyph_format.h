// The pixel format of a rasterised glyph. The font back end chooses it, the glyph cache keeps it
// with each glyph, and batching and the text shader pick their variant by it.
#pragma once

#include <cstdint>

namespace vexil {

enum class GlyphFormat : uint8_t {
  Alpha = 0,
  TransformedAlpha = 1,
  Subpixel = 2,
  TransformedSubpixel = 3,
  Bitmap = 4,
  ColorBitmap = 5,
};

// The formats whose glyphs the text shader places through the glyph transform.
constexpr bool is_transformed(GlyphFormat format) {
  return format == GlyphFormat::TransformedAlpha || format == GlyphFormat::TransformedSubpixel;
}

}  // namespace vexil
