// The platform font back end, on FreeType: loads fonts from shared bytes, answers glyph-index and
// glyph-metric queries, normalises a font instance's colour, and rasterises single glyphs into
// BGRA bitmaps with the colour treatment (inversion, squaring, gamma and contrast tables) that
// the text shaders expect.
//
// Glyphs are drawn as CoreGraphics-style text would be: coverage composited "text colour over
// background" into an opaque BGRX scratch buffer (premultiplied BGRA for colour fonts), read back
// and post-processed. Each context has its own FreeType library and faces and is used by one
// thread at a time; contexts share only the immutable font bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/result.h"
#include "vexil/src/gamma_lut.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_bitmap.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/platform/freetype/native_font_handle.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/host_interfaces.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace vexil {

// ---- Glyph placement arithmetic (no FreeType involved) ----

// A glyph's bounding box in pixels at its face's size: y up, origin on the baseline. All NaN for
// a glyph that has no box.
struct GlyphBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static GlyphBounds none();
  bool is_nan() const;
};

// An affine map of y-up space: (x, y) ↦ (a·x + c·y + tx, b·x + d·y + ty).
struct Affine2D {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  std::pair<double, double> apply(double x, double y) const {
    return {a * x + c * y + tx, b * x + d * y + ty};
  }
  // The bounding box of the four transformed corners.
  GlyphBounds apply(const GlyphBounds& r) const;
  // Absent for a singular map.
  std::optional<Affine2D> invert() const;

  bool operator==(const Affine2D&) const = default;
};

// Where a glyph's bitmap lies around its origin, with a one-pixel margin on every side.
struct GlyphMetrics {
  int32_t rasterized_left = 0;
  int32_t rasterized_descent = 0;
  int32_t rasterized_ascent = 0;
  int32_t rasterized_width = 0;
  int32_t rasterized_height = 0;
  float advance = 0;

  bool operator==(const GlyphMetrics&) const = default;
};

// Metrics from a glyph's bounds and advance: both grow by `extra_width` when above 0, the bounds
// go through `transform` (the advance does not), and NaN bounds give all zeros.
GlyphMetrics compute_glyph_metrics(GlyphBounds bounds, double advance,
                                   const std::optional<Affine2D>& transform, double x_offset,
                                   double y_offset, double extra_width);

// The subpixel offset of a key in pixels, (0, 0) for colour fonts, for instances without
// subpixel positioning and for Mono.
std::pair<double, double> subpixel_offsets(const FontInstance& font, GlyphKey key,
                                           bool is_color_font);

// The y-up drawing transform made from a y-down glyph transform `s` and the instance's flip,
// transpose and synthetic-italics settings; absent when the result is the identity.
std::optional<Affine2D> glyph_transform(FontTransform s, uint32_t flags,
                                        api::SyntheticItalics synthetic_italics);

// How many extra copies synthetic bold draws: 0 without the flag.
uint32_t synthetic_bold_strikes(const FontInstance& font, double strike_scale);

// How a glyph is drawn into the scratch buffer.
struct GlyphDrawParams {
  bool antialias = true;
  bool smooth = false;
  // Background as B, G, R, A; the text is opaque grey `text` (0 black, 255 white).
  std::array<uint8_t, 4> background{};
  uint8_t text = 0;
  bool invert = false;

  bool operator==(const GlyphDrawParams&) const = default;
};
// For a font whose colour `prepare_font` has normalised.
GlyphDrawParams glyph_draw_params(const FontInstance& font, bool is_color_font);

// Whether every one of r, g, b is at least 85 and their sum at least 510.
bool is_light_color(api::ColorU color);

// ---- The font context ----

class FontContext {
  // Lets only `new_` call the constructor, through std::make_unique.
  struct Token {
    explicit Token() = default;
  };

 public:
  explicit FontContext(Token) {}
  // Fails only when FreeType cannot be initialised.
  static Result<std::unique_ptr<FontContext>, std::string> new_();
  ~FontContext();
  FontContext(const FontContext&) = delete;
  FontContext& operator=(const FontContext&) = delete;

  // Makes the font known under `key`, replacing what the key held before (its sized faces go
  // with it). Bytes FreeType rejects leave the key without a font, with a warning.
  void add_font(const api::FontKey& key, const api::FontTemplate& font);
  void delete_font(const api::FontKey& key);
  void delete_font_instance(const FontInstance& instance);
  bool has_font(const api::FontKey& key) const;

  // The face of the font at `size` with `variations` applied, made on first use and cached;
  // null without a font or at a size the font cannot be set to. Valid until the font or the
  // instance is deleted.
  FT_FaceRec_* get_sized_face(const api::FontKey& key, api::Px60 size,
                              std::span<const api::FontVariation> variations);

  // The glyph of a Unicode scalar value; absent when the font has none.
  std::optional<uint32_t> get_glyph_index(const api::FontKey& key, uint32_t character);
  std::optional<GlyphDimensions> get_glyph_dimensions(const FontInstance& font, GlyphKey key);

  // Normalises the instance's colour (and drops subpixel positioning for Mono), so that glyph
  // lookups of instances that rasterise alike share one cache.
  static void prepare_font(FontInstance& font);

  GlyphRasterResult rasterize_glyph(const FontInstance& font, GlyphKey key);

  // The size of scratch buffer 0 (ordinary fonts) or 1 (colour fonts); it only grows.
  std::pair<uint32_t, uint32_t> bitmap_context_size(int index) const;

  // Whether the face of `key` draws colour glyphs; false without a font.
  bool is_color_font(const api::FontKey& key) const;

 private:
  struct FaceDeleter {
    void operator()(FT_FaceRec_* face) const;
  };
  using FacePtr = std::unique_ptr<FT_FaceRec_, FaceDeleter>;
  struct LibraryDeleter {
    void operator()(FT_LibraryRec_* library) const;
  };

  struct LoadedFont {
    SharedBytes bytes;
    uint32_t index = 0;
    FacePtr face;  // unsized
    bool is_color = false;
  };
  struct SizedFaceKey {
    api::FontKey font_key;
    api::Px60 size = 0;
    std::vector<api::FontVariation> variations;

    bool operator==(const SizedFaceKey&) const = default;
    void hash(Hasher& h) const {
      vx_hash_all(h, font_key, size,
                  std::span<const api::FontVariation>(variations.data(), variations.size()));
    }
  };
  struct SizedFace {
    SharedBytes bytes;  // kept alive with the face; FreeType reads it in place
    FacePtr face;       // null when the font cannot be set to this size
    double ppem = 0;    // pixels per em asked for
    // For a font without outlines: the pixels per em of the selected strike.
    std::optional<double> strike_ppem;
  };
  struct BitmapContext {
    uint32_t width = 32;
    uint32_t height = 32;
    std::vector<uint8_t> pixels;  // width × height × 4, rows top to bottom
  };

  FacePtr open_face(const SharedBytes& bytes, uint32_t index, int* error) const;
  const SizedFace* sized_face(const api::FontKey& key, api::Px60 size,
                              std::span<const api::FontVariation> variations);
  void apply_variations(FT_FaceRec_* face, std::span<const api::FontVariation> variations) const;
  // The bounds and advance of `glyph` at the face's size.
  std::optional<std::pair<GlyphBounds, double>> glyph_bounds(const SizedFace& face, uint32_t glyph,
                                                             bool is_color);
  BitmapContext& context_for(int index, int32_t width, int32_t height);

  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library_;
  HashMap<api::FontKey, LoadedFont> fonts_;
  HashMap<SizedFaceKey, SizedFace> sized_faces_;
  BitmapContext contexts_[2];
  // Per-copy and merged coverage of the glyph being drawn, 3 bytes (B, G, R) per pixel.
  std::vector<uint8_t> coverage_;
  std::optional<GammaLut> gamma_lut_;
};

}  // namespace vexil
