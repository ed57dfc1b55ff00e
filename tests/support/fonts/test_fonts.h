// Font files of Debian packages that the bootstrap installs, for tests that load real fonts: an
// outline font, a variable font (weight and slant axes) and a colour-bitmap font.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace vx_test {

// DejaVu Sans (fonts-dejavu-core): outlines, and among others a glyph for U+1F600.
inline constexpr std::string_view kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Inter (fonts-inter-variable): axes "wght" 100–900 (default 400) and "slnt" −10–0.
inline constexpr std::string_view kInterVariable =
    "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";
// Noto Color Emoji (fonts-noto-color-emoji): colour bitmaps in one 109 ppem strike.
inline constexpr std::string_view kNotoColorEmoji =
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// The whole file; a missing or unreadable file is fatal, naming the file.
vexil::SharedBytes read_font_file(std::string_view path);

}  // namespace vx_test
