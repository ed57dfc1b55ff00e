// The built-in bitmap font of the debug overlays: a 128 x 128 one-byte coverage atlas and one
// glyph record per printable ASCII character, 32 (space) to 127. Both are generated at build time
// from DejaVu Sans (vexil_build/tools/debug_font_gen.cpp): capitals stand 12 pixels tall on the
// baseline, no glyph rises more than 14 pixels above it, and every box keeps a free texel around
// it in the atlas.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexil {

inline constexpr int32_t kDebugFontAtlasSize = 128;
inline constexpr size_t kDebugFontAtlasBytes = 128 * 128;
inline constexpr uint32_t kDebugFontFirstChar = 32;
inline constexpr uint32_t kDebugFontLastChar = 127;
inline constexpr size_t kDebugFontGlyphCount = 96;

struct DebugFontGlyph {
  // The glyph's box in atlas texels; x1 and y1 are exclusive. A glyph with nothing to draw has an
  // empty box.
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Where the box's top-left corner sits relative to the pen on the baseline, in pixels (y grows
  // downwards, so a box above the baseline has a negative y offset).
  float x_offset = 0, y_offset = 0;
  // How far the pen moves right, in pixels.
  float advance = 0;
};

// Rows from the top, 128 bytes each.
extern const std::array<uint8_t, kDebugFontAtlasBytes> kDebugFontAtlas;
// Indexed by character − 32.
extern const std::array<DebugFontGlyph, kDebugFontGlyphCount> kDebugFontGlyphs;

}  // namespace vexil
