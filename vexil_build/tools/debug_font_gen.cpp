// Build-time generator of the debug overlays' bitmap font: renders the printable ASCII characters
// 32 to 127 of a TrueType font with FreeType into a 128 x 128 one-byte coverage atlas and writes a
// C++ source holding the atlas and a glyph table (atlas box, offset of the box from the pen on the
// baseline, advance) for vexil/src/debug_font.h.
//
// The pixel size is the largest at which a capital letter stands exactly 12 pixels tall on the
// baseline, no glyph rises more than 14 pixels above it, and every glyph fits in the atlas with a
// one-texel gap around it (so that linear filtering never reaches a neighbour).
//
//   vx_debug_font_gen <output.cpp> <font.ttf>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kAtlasSize = 128;
constexpr int kFirstChar = 32;
constexpr int kGlyphCount = 96;
constexpr int kCapHeight = 12;
constexpr int kMaxAscent = 14;
// Texels kept free around every box, and at the atlas edges.
constexpr int kGap = 1;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "vx_debug_font_gen: %s\n", message.c_str());
  std::exit(1);
}

struct RenderedGlyph {
  int width = 0;
  int rows = 0;
  int left = 0;  // pixels from the pen to the box's left edge
  int top = 0;   // pixels from the baseline up to the box's top edge
  double advance = 0;
  std::vector<uint8_t> coverage;  // rows × width, top row first
};

struct Record {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float x_offset = 0, y_offset = 0, advance = 0;
};

struct Font {
  std::array<RenderedGlyph, kGlyphCount> glyphs;
  std::vector<uint8_t> atlas;
  std::array<Record, kGlyphCount> records;
  double pixel_size = 0;
};

RenderedGlyph render(FT_Face face, unsigned long code) {
  // Light hinting snaps heights (and so the cap height) to whole pixels and leaves the shapes'
  // horizontal positions alone; the advance is the unhinted one.
  if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0)
    fail("cannot render character " + std::to_string(code));
  const FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) fail("unexpected bitmap mode");
  RenderedGlyph g;
  g.width = static_cast<int>(bitmap.width);
  g.rows = static_cast<int>(bitmap.rows);
  g.left = slot->bitmap_left;
  g.top = slot->bitmap_top;
  g.advance = static_cast<double>(slot->linearHoriAdvance) / 65536.0;
  g.coverage.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.rows));
  for (int y = 0; y < g.rows; ++y) {
    const uint8_t* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
    std::copy(row, row + g.width, g.coverage.begin() + static_cast<std::ptrdiff_t>(y) * g.width);
  }
  // A glyph with nothing to draw gets no box.
  if (std::all_of(g.coverage.begin(), g.coverage.end(), [](uint8_t c) { return c == 0; })) {
    g.width = g.rows = 0;
    g.left = g.top = 0;
    g.coverage.clear();
  }
  return g;
}

// Shelf packing, tallest glyphs first (ties in character order); nullopt when the atlas is full.
std::optional<std::array<Record, kGlyphCount>> pack(
    const std::array<RenderedGlyph, kGlyphCount>& glyphs) {
  std::array<int, kGlyphCount> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return glyphs[a].rows > glyphs[b].rows; });
  std::array<Record, kGlyphCount> records{};
  int x = kGap, y = kGap, shelf = 0;
  for (int i : order) {
    const RenderedGlyph& g = glyphs[i];
    Record& r = records[i];
    r.x_offset = static_cast<float>(g.left);
    r.y_offset = static_cast<float>(-g.top);
    r.advance = static_cast<float>(g.advance);
    if (g.width == 0) {
      r.x0 = r.y0 = r.x1 = r.y1 = kGap;
      continue;
    }
    if (x + g.width + kGap > kAtlasSize) {
      x = kGap;
      y += shelf + kGap;
      shelf = 0;
    }
    if (x + g.width + kGap > kAtlasSize || y + g.rows + kGap > kAtlasSize) return std::nullopt;
    r.x0 = x;
    r.y0 = y;
    r.x1 = x + g.width;
    r.y1 = y + g.rows;
    x += g.width + kGap;
    shelf = std::max(shelf, g.rows);
  }
  return records;
}

std::optional<Font> try_size(FT_Face face, FT_F26Dot6 size) {
  if (FT_Set_Char_Size(face, 0, size, 72, 72) != 0) fail("cannot set the size");
  Font font;
  font.pixel_size = static_cast<double>(size) / 64.0;
  for (int i = 0; i < kGlyphCount; ++i)
    font.glyphs[i] = render(face, static_cast<unsigned long>(kFirstChar + i));
  for (char capital : {'A', 'E', 'H'}) {
    const RenderedGlyph& g = font.glyphs[capital - kFirstChar];
    if (g.top != kCapHeight || g.rows != kCapHeight) return std::nullopt;
  }
  for (const RenderedGlyph& g : font.glyphs)
    if (g.top > kMaxAscent) return std::nullopt;
  std::optional<std::array<Record, kGlyphCount>> records = pack(font.glyphs);
  if (!records) return std::nullopt;
  font.records = *records;
  font.atlas.assign(kAtlasSize * kAtlasSize, 0);
  for (int i = 0; i < kGlyphCount; ++i) {
    const RenderedGlyph& g = font.glyphs[i];
    const Record& r = font.records[i];
    for (int y = 0; y < g.rows; ++y)
      for (int x = 0; x < g.width; ++x)
        font.atlas[static_cast<size_t>((r.y0 + y) * kAtlasSize + r.x0 + x)] =
            g.coverage[static_cast<size_t>(y * g.width + x)];
  }
  return font;
}

// Appends printf-formatted text.
template <typename... Args>
void append(std::string& out, const char* format, Args... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) fail("formatting overflow");
  out.append(buf, static_cast<size_t>(n));
}

std::string float_literal(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9gf", static_cast<double>(v));
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s.insert(s.size() - 1, ".0");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: vx_debug_font_gen <output.cpp> <font.ttf>");
  const std::filesystem::path output = argv[1];
  const std::filesystem::path font_path = argv[2];

  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) fail("cannot start FreeType");
  FT_Face face = nullptr;
  if (FT_New_Face(library, font_path.c_str(), 0, &face) != 0)
    fail("cannot open " + font_path.string());

  // From large to small, in quarters of a pixel: the first size that meets every constraint.
  std::optional<Font> font;
  for (FT_F26Dot6 size = 24 * 64; size >= 10 * 64 && !font; size -= 16) font = try_size(face, size);
  if (!font)
    fail("no size of " + font_path.string() + " fits the atlas with a 12 pixel cap height");
  FT_Done_Face(face);
  FT_Done_FreeType(library);

  std::string out;
  append(out, "// Generated by vx_debug_font_gen from %s at %.2f px; do not edit.\n",
         font_path.filename().c_str(), font->pixel_size);
  out +=
      "#include \"vexil/src/debug_font.h\"\n\n"
      "namespace vexil {\n\n"
      "const std::array<uint8_t, kDebugFontAtlasBytes> kDebugFontAtlas = {\n";
  for (int y = 0; y < kAtlasSize; ++y) {
    for (int x0 = 0; x0 < kAtlasSize; x0 += 16) {
      out += "   ";
      for (int x = x0; x < x0 + 16; ++x)
        append(out, " %d,", font->atlas[static_cast<size_t>(y * kAtlasSize + x)]);
      out += "\n";
    }
  }
  out += "};\n\nconst std::array<DebugFontGlyph, kDebugFontGlyphCount> kDebugFontGlyphs = {{\n";
  for (int i = 0; i < kGlyphCount; ++i) {
    const Record& r = font->records[i];
    append(out, "    {%d, %d, %d, %d, %s, %s, %s},  // %d\n", r.x0, r.y0, r.x1, r.y1,
           float_literal(r.x_offset).c_str(), float_literal(r.y_offset).c_str(),
           float_literal(r.advance).c_str(), kFirstChar + i);
  }
  out += "}};\n\n}  // namespace vexil\n";

  // Written only when changed, so that an unchanged font rebuilds nothing.
  std::string old;
  if (std::ifstream in(output, std::ios::binary); in.is_open())
    old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (old != out) {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.good()) fail("cannot write " + output.string());
  }
  return 0;
}
