/*
 * Loads fonts from memory through FreeType, measures their glyphs and rasterises them into
 * four-channel bitmaps. A loaded font keeps its bytes and a plain face; for each size and set of
 * variations asked for, a further face is opened and cached beside it. Measuring a glyph leaves it
 * in the slot of that sized face, and rasterising reads it from there, so no other glyph may be
 * loaded into the face between the two. Scratch pixels and coverage are kept in the context and
 * reused from glyph to glyph.
 */
#include "vexil/src/platform/freetype/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_GLYPH_H
#include FT_LCD_FILTER_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <variant>

#include "base/debug_form.h"
#include "base/log.h"

namespace vexil {
namespace {

constexpr std::string_view kTarget = "vexil::platform::freetype::font";

// Glyph bitmaps wider or taller than this are refused: past it a host-chosen size would ask for
// gigabytes of scratch pixels.
constexpr int32_t kMaxGlyphSide = 4096;

// Size used for glyph-index lookups, in 1/60 px (16 px).
constexpr api::Px60 kGlyphIndexSize = 960;

// Casting a double outside the int32 range is undefined behaviour, so the ends are clamped first
// and NaN, which fails both comparisons, is handled up front.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// 1 below 2, else the next power of two at or above v.
uint32_t size_class(int32_t v) {
  if (v < 2) return 1;
  // For v = 100 the doubling stops at 128. The rasteriser refuses sides above kMaxGlyphSide before
  // asking, so the shift cannot wrap to zero and loop forever.
  uint32_t p = 1;
  while (p < static_cast<uint32_t>(v)) p <<= 1;
  return p;
}

// a·(255 − c) + b·c over 255, rounded.
uint8_t mix(uint8_t a, uint8_t b, uint8_t c) {
  // Adding 127 before the division rounds to nearest: a = 0, b = 255, c = 128 gives 32767 / 255,
  // which is 128.
  return static_cast<uint8_t>((a * (255 - c) + b * c + 127) / 255);
}

// Coverage of two overlapping copies: c1 + c2 − c1·c2.
uint8_t combine_over(uint8_t c1, uint8_t c2) {
  // Two copies of half coverage, 128 and 128, give 49023 / 255 = 192 rather than a full 255, and
  // the result cannot exceed 255.
  return static_cast<uint8_t>((c1 * 255 + c2 * 255 - c1 * c2 + 127) / 255);
}

// FreeType's 16.16 fixed point: 0.25 becomes 16384.
FT_Fixed to_fixed(double v) { return static_cast<FT_Fixed>(std::lround(v * 65536.0)); }

// The row of a FreeType bitmap that lies `row` rows below its top, whatever its flow.
const uint8_t* bitmap_row(const FT_Bitmap& bitmap, unsigned row) {
  const int pitch = bitmap.pitch;
  if (pitch >= 0) return bitmap.buffer + static_cast<size_t>(row) * static_cast<size_t>(pitch);
  // With a negative pitch the rows are stored bottom first, so in a bitmap of 10 rows the top one
  // lies 9 strides into the buffer.
  return bitmap.buffer + static_cast<size_t>(bitmap.rows - 1 - row) * static_cast<size_t>(-pitch);
}

// One pixel of a FreeType bitmap as premultiplied B, G, R, A; grey and mono coverage are black
// text of that coverage.
std::array<uint8_t, 4> bitmap_pixel_bgra(const FT_Bitmap& bitmap, unsigned x, unsigned y) {
  const uint8_t* row = bitmap_row(bitmap, y);
  switch (bitmap.pixel_mode) {
    case FT_PIXEL_MODE_BGRA: return {row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
    case FT_PIXEL_MODE_GRAY: return {0, 0, 0, row[x]};
    case FT_PIXEL_MODE_MONO:
      // Eight pixels share a byte, the leftmost in the highest bit: x = 10 is bit 5 of byte 1.
      return {0, 0, 0, static_cast<uint8_t>(((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0)};
    default: return {0, 0, 0, 0};
  }
}

// An FT_Glyph released when it goes out of scope.
struct GlyphHolder {
  FT_Glyph glyph = nullptr;
  ~GlyphHolder() {
    if (glyph) FT_Done_Glyph(glyph);
  }
};

}  // namespace

// ---- Arithmetic ----

GlyphBounds GlyphBounds::none() {
  // NaN marks a glyph that exists but has no ink, such as a space. This keeps it apart from a
  // glyph that could not be loaded, for which glyph_bounds returns nullopt.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {nan, nan, nan, nan};
}

bool GlyphBounds::is_nan() const {
  return std::isnan(x) || std::isnan(y) || std::isnan(width) || std::isnan(height);
}

// A rotation or skew can make any corner the extreme one, so the four are mapped and their
// bounding box is taken.
GlyphBounds Affine2D::apply(const GlyphBounds& r) const {
  const std::pair<double, double> corners[4] = {apply(r.x, r.y), apply(r.x + r.width, r.y),
                                                apply(r.x, r.y + r.height),
                                                apply(r.x + r.width, r.y + r.height)};
  double min_x = corners[0].first, max_x = corners[0].first;
  double min_y = corners[0].second, max_y = corners[0].second;
  for (const auto& [x, y] : corners) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

std::optional<Affine2D> Affine2D::invert() const {
  const double det = a * d - b * c;
  // A singular or overflowing matrix has no usable inverse. For a scale of 2 with translation (10,
  // 4), det is 4 and the inverse is a scale of 0.5 with translation (-5, -2), which takes (10, 4)
  // back to the origin.
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  return Affine2D{
      d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
}

GlyphMetrics compute_glyph_metrics(GlyphBounds bounds, double advance,
                                   const std::optional<Affine2D>& transform, double x_offset,
                                   double y_offset, double extra_width) {
  // Without ink the advance passed in is dropped as well; callers recognise the result by its
  // empty box.
  if (bounds.is_nan()) return {};
  // The widening comes before the transform because the bold copies are spread along the x axis of
  // text space. A box with x 0.5, y -2.25, width 6 and height 10, with no transform, offsets or
  // widening, spans 0 to 7 and -3 to 8 after rounding outwards; the margin of 1 px on each side
  // makes it 9 wide and 13 high, with left -1, 9 px above the baseline and 4 below.
  if (bounds.width > 0) bounds.width += extra_width;
  if (advance > 0) advance += extra_width;
  if (transform) bounds = transform->apply(bounds);
  const double left = std::floor(bounds.x);
  const double bottom = std::floor(bounds.y);
  const double right = std::ceil(bounds.x + bounds.width + x_offset);
  const double top = std::ceil(bounds.y + bounds.height + y_offset);
  return GlyphMetrics{
      saturate_i32(left - 1),         saturate_i32(1 - bottom),       saturate_i32(top + 1),
      saturate_i32(right - left + 2), saturate_i32(top - bottom + 2), static_cast<float>(advance),
  };
}

std::pair<double, double> subpixel_offsets(const FontInstance& font, GlyphKey key,
                                           bool is_color_font) {
  // Colour glyphs, mono rendering and fonts without the subpixel flag sit on whole pixels,
  // whatever the key says.
  if (is_color_font || (font.flags & api::kFontInstanceSubpixelPosition) == 0 ||
      font.render_mode == api::FontRenderMode::Mono)
    return {0.0, 0.0};
  // The key's subpixel values index this table directly, so they must lie in 0 to 3; they count
  // quarter pixels.
  static constexpr double kSteps[4] = {0.0, 0.25, 0.5, 0.75};
  return {kSteps[key.subpixel_x()], kSteps[key.subpixel_y()]};
}

std::optional<Affine2D> glyph_transform(FontTransform s, uint32_t flags,
                                        api::SyntheticItalics synthetic_italics) {
  // The flips negate, and the transpose swaps, the columns that multiply the glyph's own x and y.
  // The order matters: a flipped x column ends up as the y column once the transpose has run.
  if (flags & api::kFontInstanceFlipX) {
    s.scale_x = -s.scale_x;
    s.skew_y = -s.skew_y;
  }
  if (flags & api::kFontInstanceFlipY) {
    s.skew_x = -s.skew_x;
    s.scale_y = -s.scale_y;
  }
  if (flags & api::kFontInstanceTranspose) {
    std::swap(s.scale_x, s.skew_x);
    std::swap(s.skew_y, s.scale_y);
  }
  // The slant is added last, along the axes as flipped and transposed. With an identity transform
  // and k = 0.25, skew_x becomes -0.25, and after the sign change below x grows by 0.25 for each
  // pixel above the baseline, so the glyph leans right.
  if (synthetic_italics.is_enabled()) {
    const float k = synthetic_italics.to_skew();
    s.skew_x -= k * s.scale_x;
    s.scale_y -= k * s.skew_y;
  }
  // An identity is reported as nullopt, which lets callers skip the mapping and its inverse
  // altogether.
  if (s.scale_x == 1 && s.skew_x == 0 && s.skew_y == 0 && s.scale_y == 1) return std::nullopt;
  // y-down to y-up: the skews change sign.
  return Affine2D{s.scale_x, -s.skew_y, -s.skew_x, s.scale_y, 0, 0};
}

uint32_t synthetic_bold_strikes(const FontInstance& font, double strike_scale) {
  if ((font.flags & api::kFontInstanceSyntheticBold) == 0) return 0;
  // Sizes are in 1/60 px and 48 px is the turning point. A 16 px font has s = 1/3 and an offset of
  // 0.5, raised to one strike; a 96 px font has s = 2 and gets two strikes at a scale of 1.
  const double s = static_cast<double>(font.size) / 60.0 / 48.0;
  const double offset = s >= 1 ? s : 0.25 + 0.75 * s;
  // At least one strike is made, so the flag has an effect at small sizes too. The comparison
  // below also sends an infinite or NaN count to the cap, which keeps the cast defined.
  const double strikes = std::round(std::max(offset * strike_scale, 1.0));
  // Past the widest bitmap drawn, more copies change nothing.
  return strikes < kMaxGlyphSide ? static_cast<uint32_t>(strikes) : kMaxGlyphSide;
}

bool is_light_color(api::ColorU c) {
  // Both tests are needed: (85, 200, 225) sums to 510 and is light, while (84, 255, 255) is
  // brighter overall but fails on its red channel.
  return c.r >= 85 && c.g >= 85 && c.b >= 85 && c.r + c.g + c.b >= 510;
}

// Dark text is drawn black on white and inverted afterwards, light text white on black and left as
// it is. Either way a high value ends up meaning much ink.
GlyphDrawParams glyph_draw_params(const FontInstance& font, bool is_color_font) {
  constexpr std::array<uint8_t, 4> kOpaqueWhite{255, 255, 255, 255};
  constexpr std::array<uint8_t, 4> kOpaqueBlack{0, 0, 0, 255};
  if (is_color_font) return {true, false, {0, 0, 0, 0}, 0, false};
  switch (font.render_mode) {
    case api::FontRenderMode::Mono: return {false, false, kOpaqueWhite, 0, true};
    case api::FontRenderMode::Alpha:
      if ((font.flags & api::kFontInstanceFontSmoothing) == 0)
        return {true, false, kOpaqueWhite, 0, true};
      // Smoothed alpha text is drawn with three channels like subpixel text; rasterize_glyph later
      // folds them into one value.
      [[fallthrough]];
    case api::FontRenderMode::Subpixel:
      if (is_light_color(font.color)) return {true, true, kOpaqueBlack, 255, false};
      return {true, true, kOpaqueWhite, 0, true};
  }
  // Reached only when the mode holds a value outside the enumerators.
  return {true, false, kOpaqueWhite, 0, true};
}

// ---- The context ----

void FontContext::FaceDeleter::operator()(FT_FaceRec_* face) const { FT_Done_Face(face); }
void FontContext::LibraryDeleter::operator()(FT_LibraryRec_* library) const {
  FT_Done_FreeType(library);
}

Result<std::unique_ptr<FontContext>, std::string> FontContext::new_() {
  using R = Result<std::unique_ptr<FontContext>, std::string>;
  FT_Library library = nullptr;
  if (const FT_Error error = FT_Init_FreeType(&library); error != 0)
    return R::err(fmt::format("FreeType could not be initialised (error {})", error));
  auto context = std::make_unique<FontContext>(Token{});
  // From here the context owns the library, so leaving this function by any path releases it
  // through the deleter.
  context->library_.reset(library);
  // Subpixel glyphs are filtered across their three channels; without the filter FreeType
  // still renders them, unfiltered.
  const bool lcd_filter = FT_Library_SetLcdFilter(library, FT_LCD_FILTER_DEFAULT) == 0;
  VX_DEBUG(kTarget, "Test for subpixel AA support: {}", lcd_filter);
  // rasterize_glyph dereferences this table without a check, so it has to exist before the context
  // is handed out.
  context->gamma_lut_ = GammaLut::new_(0.0f, 0.0f, 0.0f);
  return R::ok(std::move(context));
}

FontContext::~FontContext() {
  // Faces belong to the library: they go first.
  sized_faces_.clear();
  fonts_.clear();
}

FontContext::FacePtr FontContext::open_face(const SharedBytes& bytes, uint32_t index,
                                            int* error) const {
  FT_Face face = nullptr;
  // FreeType does not copy the memory it is given; it reads from it for as long as the face lives.
  // Whoever keeps the face therefore keeps a handle on the bytes beside it.
  const FT_Error e =
      FT_New_Memory_Face(library_.get(), bytes.data(), static_cast<FT_Long>(bytes.size()),
                         static_cast<FT_Long>(index), &face);
  if (error) *error = e;
  if (e != 0) return nullptr;
  return FacePtr(face);
}

void FontContext::add_font(const api::FontKey& key, const api::FontTemplate& font) {
  SharedBytes bytes;
  uint32_t index = 0;
  if (const auto* raw = std::get_if<api::FontTemplate::Raw>(&font.value)) {
    bytes = raw->bytes;
    index = raw->index;
  } else {
    const auto& native = std::get<api::FontTemplate::Native>(font.value);
    if (!native.font) {
      VX_WARN(kTarget, "Font {} has no native font; it is not loaded", dbg(key));
      delete_font(key);
      return;
    }
    bytes = native.font->bytes;
    index = native.font->index;
  }
  // The old font goes before the new one is tried: emplace would not replace an entry, and sized
  // faces made from the old bytes must not answer for the new font. If loading then fails, the key
  // has no font at all.
  delete_font(key);
  int error = 0;
  FacePtr face = open_face(bytes, index, &error);
  if (!face) {
    VX_WARN(kTarget, "Font {} could not be loaded (face index {}, FreeType error {})", dbg(key),
            index, error);
    return;
  }
  // Read while the face is still held here, since the next statement moves it into the map.
  const bool is_color = FT_HAS_COLOR(face.get());
  fonts_.emplace(key, LoadedFont{std::move(bytes), index, std::move(face), is_color});
}

void FontContext::delete_font(const api::FontKey& key) {
  // Sized faces are cached only for fonts that are loaded, so an unknown key has none to drop.
  if (fonts_.erase(key) == 0) return;
  absl::erase_if(sized_faces_, [&](const auto& entry) { return entry.first.font_key == key; });
}

void FontContext::delete_font_instance(const FontInstance& instance) {
  if (!instance.base) return;
  sized_faces_.erase(
      SizedFaceKey{instance.base->font_key, instance.size, instance.base->variations});
}

bool FontContext::has_font(const api::FontKey& key) const { return fonts_.contains(key); }

bool FontContext::is_color_font(const api::FontKey& key) const {
  auto it = fonts_.find(key);
  return it != fonts_.end() && it->second.is_color;
}

void FontContext::apply_variations(FT_FaceRec_* face,
                                   std::span<const api::FontVariation> variations) const {
  if (!FT_HAS_MULTIPLE_MASTERS(face)) return;
  FT_MM_Var* mm = nullptr;
  if (FT_Get_MM_Var(face, &mm) != 0 || mm == nullptr) return;
  // FreeType takes the coordinates by position, one per axis in the font's order, so axes that
  // nobody asked for are filled with their default.
  std::vector<FT_Fixed> coords(mm->num_axis);
  bool varied = false;
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    const FT_Var_Axis& axis = mm->axis[i];
    coords[i] = axis.def;
    auto requested = std::find_if(variations.begin(), variations.end(), [&](const auto& v) {
      // If a tag is requested twice, the first request wins.
      return static_cast<FT_ULong>(v.tag) == axis.tag;
    });
    if (requested == variations.end() || !std::isfinite(requested->value)) continue;
    const double minimum = axis.minimum / 65536.0;
    const double maximum = axis.maximum / 65536.0;
    const double def = axis.def / 65536.0;
    double value = requested->value;
    // Requests are clamped to the axis: 1000 on an axis from 100 to 900 becomes 900. A value that
    // lands on the default does not count as a variation, and if none counts the face is left
    // untouched.
    value = std::max(value, minimum);
    value = std::min(value, maximum);
    if (value == def) continue;
    coords[i] = to_fixed(value);
    varied = true;
  }
  // The axis description is allocated by FreeType and must be given back; what is needed of it has
  // been copied into coords by now.
  FT_Done_MM_Var(library_.get(), mm);
  if (varied && FT_Set_Var_Design_Coordinates(face, static_cast<FT_UInt>(coords.size()),
                                              coords.data()) != 0) {
    // Back to the plain font.
    FT_Set_Var_Design_Coordinates(face, 0, nullptr);
  }
}

const FontContext::SizedFace* FontContext::sized_face(
    const api::FontKey& key, api::Px60 size, std::span<const api::FontVariation> variations) {
  SizedFaceKey cache_key{key, size, {variations.begin(), variations.end()}};
  // An entry may hold a null face, which records a size that could not be set up, so that the face
  // is not opened again for every glyph. An unknown font is not recorded, and a font added later
  // under that key is found.
  if (auto it = sized_faces_.find(cache_key); it != sized_faces_.end()) return &it->second;
  auto font = fonts_.find(key);
  if (font == fonts_.end()) return nullptr;

  SizedFace sized{font->second.bytes, nullptr, static_cast<double>(size) / 60.0, std::nullopt};
  // A size of 0 or less draws nothing; it is remembered like a size FreeType refuses.
  if (size > 0) {
    // Size, variations and the glyph slot are state of the face itself, so each cache entry needs
    // a face of its own instead of sharing the loaded font's.
    FacePtr face = open_face(font->second.bytes, font->second.index, nullptr);
    if (face) {
      if (!variations.empty()) apply_variations(face.get(), variations);
      bool sized_ok = false;
      if (FT_IS_SCALABLE(face.get())) {
        // Points at 72 dpi are pixels; 26.6 fixed point.
        const auto char_size = static_cast<FT_F26Dot6>(std::llround(size * 64.0 / 60.0));
        // A size of 960, which is 16 px, is passed as 1024. The zero width tells FreeType to use
        // the height for both directions.
        sized_ok = FT_Set_Char_Size(face.get(), 0, char_size, 72, 72) == 0;
      } else if (font->second.is_color && face->num_fixed_sizes > 0) {
        // Colour bitmaps only: the smallest strike at or above the size, else the largest;
        // glyphs are resampled from it.
        int best = -1;
        // With strikes of 20, 32, 64 and 109 px, a size of 24 picks 32 and a size of 128 picks
        // 109. The first pass of the loop sets best whatever the strike, so it is a valid index
        // afterwards.
        auto ppem_of = [&](int i) { return face->available_sizes[i].y_ppem / 64.0; };
        for (int i = 0; i < face->num_fixed_sizes; ++i) {
          if (ppem_of(i) >= sized.ppem &&
              (best < 0 || ppem_of(best) < sized.ppem || ppem_of(i) < ppem_of(best)))
            best = i;
          else if (ppem_of(i) < sized.ppem &&
                   (best < 0 || (ppem_of(best) < sized.ppem && ppem_of(i) > ppem_of(best))))
            best = i;
        }
        if (FT_Select_Size(face.get(), best) == 0) {
          sized.strike_ppem = ppem_of(best);
          // Later code divides by this value to get the scale from strike to requested size, so a
          // strike of zero is refused here.
          sized_ok = *sized.strike_ppem > 0;
        }
      }
      // When no size could be set, as for a bitmap font without colour, the local face is released
      // here and the entry keeps its null face.
      if (sized_ok) sized.face = std::move(face);
    }
  }
  auto [it, inserted] = sized_faces_.emplace(std::move(cache_key), std::move(sized));
  return &it->second;
}

FT_FaceRec_* FontContext::get_sized_face(const api::FontKey& key, api::Px60 size,
                                         std::span<const api::FontVariation> variations) {
  const SizedFace* sized = sized_face(key, size, variations);
  // Null covers both an unknown font and a size that was refused.
  return sized ? sized->face.get() : nullptr;
}

std::optional<std::pair<GlyphBounds, double>> FontContext::glyph_bounds(const SizedFace& sized,
                                                                        uint32_t glyph,
                                                                        bool is_color) {
  FT_Face face = sized.face.get();
  if (face == nullptr || glyph >= static_cast<uint32_t>(face->num_glyphs)) return std::nullopt;
  FT_GlyphSlot slot = face->glyph;
  // Loading without hinting or embedded bitmaps leaves the plain outline in the slot, the same one
  // that rasterize_glyph copies, so the box fits what is drawn.
  if (!is_color && !sized.strike_ppem) {
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
        slot->format != FT_GLYPH_FORMAT_OUTLINE)
      return std::nullopt;
    const double advance = slot->linearHoriAdvance / 65536.0;
    // No points means no ink, but the advance still counts, as for a space.
    if (slot->outline.n_points == 0) return std::pair{GlyphBounds::none(), advance};
    FT_BBox box;
    // Measures the curves themselves, not their control points, which may lie outside the drawn
    // shape. The results are in 26.6 fixed point, hence the divisions by 64.
    FT_Outline_Get_BBox(&slot->outline, &box);
    return std::pair{GlyphBounds{box.xMin / 64.0, box.yMin / 64.0, (box.xMax - box.xMin) / 64.0,
                                 (box.yMax - box.yMin) / 64.0},
                     advance};
  }
  // Colour and strike glyphs are measured by their rendered bitmap, scaled from the strike.
  const FT_Int32 load = FT_LOAD_RENDER | (is_color ? FT_LOAD_COLOR : 0);
  if (FT_Load_Glyph(face, glyph, load) != 0 || slot->format != FT_GLYPH_FORMAT_BITMAP)
    return std::nullopt;
  // A size of 24 px drawn from a 32 px strike gives 0.75, so a bitmap 32 px wide measures 24.
  const double f = sized.strike_ppem ? sized.ppem / *sized.strike_ppem : 1.0;
  const double advance = slot->advance.x / 64.0 * f;
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.width == 0 || bm.rows == 0) return std::pair{GlyphBounds::none(), advance};
  // FreeType gives the top edge above the baseline, while the bounds want the bottom one: a top of
  // 28 with 32 rows puts the bottom at -4, or -3 after scaling by 0.75.
  return std::pair{
      GlyphBounds{slot->bitmap_left * f, (slot->bitmap_top - static_cast<double>(bm.rows)) * f,
                  bm.width * f, bm.rows * f},
      advance};
}

std::optional<uint32_t> FontContext::get_glyph_index(const api::FontKey& key, uint32_t character) {
  // The character map does not depend on the size, so one fixed size serves every lookup and its
  // cached face is reused. The font must still accept that size, or nothing is found.
  FT_Face face = get_sized_face(key, kGlyphIndexSize, {});
  if (face == nullptr) return std::nullopt;
  const FT_UInt glyph = FT_Get_Char_Index(face, character);
  // Glyph 0 is the font's missing-glyph entry, so it is reported as no glyph.
  if (glyph == 0) return std::nullopt;
  return glyph;
}

std::optional<GlyphDimensions> FontContext::get_glyph_dimensions(const FontInstance& font,
                                                                 GlyphKey key) {
  if (!font.base) return std::nullopt;
  const SizedFace* sized = sized_face(font.base->font_key, font.size, font.base->variations);
  if (sized == nullptr || !sized->face) return std::nullopt;
  const bool is_color = is_color_font(font.base->font_key);
  const auto [x_offset, y_offset] = subpixel_offsets(font, key, is_color);
  constexpr uint32_t kReshaping =
      api::kFontInstanceTranspose | api::kFontInstanceFlipX | api::kFontInstanceFlipY;
  // The dimensions are those of the untransformed font: only flips, transpose and slant reshape
  // the box here, and the size is not scaled by font.transform as it is in rasterize_glyph.
  std::optional<Affine2D> transform;
  if ((font.flags & kReshaping) != 0 || font.base->synthetic_italics.is_enabled())
    transform =
        glyph_transform(FontTransform::identity(), font.flags, font.base->synthetic_italics);
  const uint32_t strikes = synthetic_bold_strikes(font, 1.0);
  const auto bounds = glyph_bounds(*sized, key.index(), is_color);
  if (!bounds) return std::nullopt;
  const GlyphMetrics m = compute_glyph_metrics(bounds->first, bounds->second, transform, x_offset,
                                               y_offset, static_cast<double>(strikes));
  // The margins make any measured box at least 2 px on a side, so a small glyph does not end here
  // while one without ink does.
  if (m.rasterized_width == 0 || m.rasterized_height == 0) return std::nullopt;
  return GlyphDimensions{m.rasterized_left, m.rasterized_ascent, m.rasterized_width,
                         m.rasterized_height, m.advance};
}

void FontContext::prepare_font(FontInstance& font) {
  switch (font.render_mode) {
    case api::FontRenderMode::Mono:
      // Mono pixels do not depend on the text colour, and subpixel_offsets ignores the position
      // for this mode, so both are set to one fixed value.
      font.color = api::ColorU::new_(255, 255, 255, 255);
      font.flags &= ~api::kFontInstanceSubpixelPosition;
      return;
    case api::FontRenderMode::Alpha:
      if ((font.flags & api::kFontInstanceFontSmoothing) == 0) {
        font.color = api::ColorU::new_(255, 255, 255, 255);
      } else {
        const api::ColorU c = font.color;
        // The weights add up to 256, so grey keeps its value. Pure red gives 53, and setting the
        // low five bits makes it 63, which leaves eight possible levels. The result travels in the
        // green channel, where rasterize_glyph picks its luminance table.
        const auto lum = static_cast<uint8_t>((54 * c.r + 183 * c.g + 19 * c.b) / 256);
        // Red and blue are forced to the extreme that makes is_light_color answer the same for the
        // reduced colour, because glyph_draw_params asks it again later.
        const uint8_t v = is_light_color(c) ? 255 : 0;
        font.color = api::ColorU::new_(v, lum | 0x1F, v, 255);
      }
      return;
    case api::FontRenderMode::Subpixel: {
      api::ColorU& c = font.color;
      // Each channel is cut to eight levels, upwards for light colours and downwards for dark
      // ones: 200 becomes 223 and 100 becomes 96. Rounding away from the threshold keeps a light
      // colour light and a dark one dark.
      if (is_light_color(c)) {
        c.r |= 0x1F;
        c.g |= 0x1F;
        c.b |= 0x1F;
      } else {
        c.r &= 0xE0;
        c.g &= 0xE0;
        c.b &= 0xE0;
      }
      c.a = 255;
      return;
    }
  }
}

std::pair<uint32_t, uint32_t> FontContext::bitmap_context_size(int index) const {
  // Slot 0 serves outline glyphs and slot 1 colour glyphs; any other index reads slot 1.
  const BitmapContext& c = contexts_[index == 0 ? 0 : 1];
  return {c.width, c.height};
}

FontContext::BitmapContext& FontContext::context_for(int index, int32_t width, int32_t height) {
  BitmapContext& c = contexts_[index];
  const uint32_t need_w = size_class(width);
  const uint32_t need_h = size_class(height);
  // The sides grow separately and do not shrink. After a glyph of 100x30 the buffer is 128x32; one
  // of 20x200 then makes it 128x256.
  if (c.width < need_w || c.height < need_h) {
    c.width = std::max(c.width, need_w);
    c.height = std::max(c.height, need_h);
    c.pixels.clear();
  }
  // A buffer that did not grow still holds earlier glyphs, so the caller must write every pixel of
  // its own box before reading it back.
  if (c.pixels.empty()) c.pixels.resize(static_cast<size_t>(c.width) * c.height * 4);
  return c;
}

GlyphRasterResult FontContext::rasterize_glyph(const FontInstance& font, GlyphKey key) {
  if (!font.base) return GlyphRasterError{"no font instance"};
  // The vertical scale goes into the font size, so outlines are built near their final size: 960
  // at a scale of 2 becomes 1920, or 32 px. A NaN size saturates to 0, which sized_face refuses.
  const FontTransformScale scale = compute_scale(font.transform);
  const double scaled_size =
      std::clamp(std::round(static_cast<double>(scale.y) * font.size), -1073741823.0, 1073741823.0);
  const SizedFace* sized =
      sized_face(font.base->font_key, saturate_i32(scaled_size), font.base->variations);
  if (sized == nullptr || !sized->face) return GlyphRasterError{"font not loaded at this size"};
  const bool is_color = is_color_font(font.base->font_key);

  FontTransform s = FontTransform::identity();
  double x_offset = 0, y_offset = 0;
  if (!is_color) {
    // What the size has not covered stays in the matrix: with scale.y = 2, a scale_x of 3 leaves
    // 1.5. A zero scale.y gives a size of 0 and has already returned above. Colour glyphs keep the
    // identity, and their scale is handed on in the bitmap instead.
    s = {font.transform.scale_x / scale.y, font.transform.skew_x / scale.y,
         font.transform.skew_y / scale.y, font.transform.scale_y / scale.y};
    std::tie(x_offset, y_offset) = subpixel_offsets(font, key, false);
  }
  const std::optional<Affine2D> transform =
      glyph_transform(s, font.flags, font.base->synthetic_italics);
  const double strike_scale = is_color ? scale.y : scale.x;
  // The distance in text space that moves a bold copy by one output pixel. With scale.x = 3 and
  // scale.y = 2 the matrix stretches x by 1.5, so the step is 2/3.
  const double pixel_step = is_color ? 1.0 : static_cast<double>(scale.y) / scale.x;
  const uint32_t strikes = synthetic_bold_strikes(font, strike_scale);
  const double extra_width = strikes * pixel_step;

  // This call also loads the glyph into the face's slot, which both drawing branches below read.
  const auto bounds = glyph_bounds(*sized, key.index(), is_color);
  if (!bounds) return GlyphRasterError{"glyph not in the font"};
  const GlyphMetrics m = compute_glyph_metrics(bounds->first, bounds->second, transform, x_offset,
                                               y_offset, extra_width);
  const int32_t width = m.rasterized_width;
  const int32_t height = m.rasterized_height;
  if (width <= 0 || height <= 0) return GlyphRasterError{"glyph has an empty box"};
  // Checked before the scratch and coverage buffers are sized from these numbers.
  if (width > kMaxGlyphSide || height > kMaxGlyphSide)
    return GlyphRasterError{fmt::format("glyph of {}x{} px is too large", width, height)};

  const GlyphDrawParams params = glyph_draw_params(font, is_color);
  BitmapContext& ctx = context_for(is_color ? 1 : 0, width, height);
  const auto w = static_cast<size_t>(width);
  const auto h = static_cast<size_t>(height);
  const size_t base_row = ctx.height - h;  // the glyph lies in the bottom rows
  auto pixel = [&](size_t x, size_t y) {
    return &ctx.pixels[((base_row + y) * ctx.width + x) * 4];
  };

  // The origin in the buffer's y-up space (0 at its bottom-left), then in text space.
  const double origin_x = x_offset - m.rasterized_left;
  // The offset lowers the glyph by up to 0.75 px, which the 1 px margin already counted in the
  // descent takes up.
  const double origin_y = m.rasterized_descent - y_offset;
  std::pair<double, double> text_origin{origin_x, origin_y};
  const std::optional<Affine2D> inverse = transform ? transform->invert() : std::nullopt;
  // Bold copies advance along the text's own x axis, so the origin is taken back through the
  // transform, stepped there and mapped forward again. Copy 0 thus lands on the original origin.
  if (transform && inverse) text_origin = inverse->apply(origin_x, origin_y);
  // Each strike is an extra copy beside the first: one strike draws the glyph twice.
  const uint32_t copies = strikes == 0 ? 1 : strikes + 1;
  // Where copy i is drawn, in the buffer's y-up space.
  auto copy_origin = [&](uint32_t i) {
    const double tx = text_origin.first + i * pixel_step;
    const double ty = text_origin.second;
    return transform ? transform->apply(tx, ty) : std::pair{tx, ty};
  };

  if (is_color) {
    // The slot holds the rendered strike bitmap (premultiplied). Each pixel averages samples
    // taken through the inverse transform, k × k of them so that a shrunk strike is filtered.
    const FT_Bitmap& bm = sized->face->glyph->bitmap;
    const double bitmap_left = sized->face->glyph->bitmap_left;
    const double bitmap_top = sized->face->glyph->bitmap_top;
    const double f = sized->strike_ppem ? sized->ppem / *sized->strike_ppem : 1.0;
    // A strike shrunk to a quarter gets 4 x 4 samples per pixel, an enlarged one a single sample.
    // The cap of 8 bounds the work for very small sizes.
    const int k = std::clamp(static_cast<int>(std::ceil(1.0 / f)), 1, 8);
    const Affine2D to_text = inverse.value_or(Affine2D{});
    // A transform without an inverse leaves no way to find the source pixel, so the bitmap stays
    // transparent.
    const bool drawable = !transform || inverse.has_value();
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        std::array<uint8_t, 4> dst{0, 0, 0, 0};  // the transparent background
        for (uint32_t i = 0; drawable && i < copies; ++i) {
          const double shift = i * pixel_step;
          uint32_t sum[4] = {0, 0, 0, 0};
          for (int sy = 0; sy < k; ++sy) {
            for (int sx = 0; sx < k; ++sx) {
              const double px = x + (sx + 0.5) / k;
              // Rows run downwards while text space runs upwards, hence the reversed y. The half
              // step centres the samples: with k = 2 they lie at 0.25 and 0.75.
              const double py = (h - 1 - y) + (sy + 0.5) / k;
              auto [gx, gy] = transform ? to_text.apply(px, py) : std::pair{px, py};
              gx -= text_origin.first + shift;
              gy -= text_origin.second;
              // Dividing by f goes from output pixels to strike pixels. With f = 0.5 and a bitmap
              // top of 20, a point 4 px above the baseline falls in row 12.
              const double col = std::floor(gx / f - bitmap_left);
              const double row = std::floor(bitmap_top - gy / f);
              // Compared as doubles, before the casts to unsigned. A sample outside adds nothing
              // but still counts in the average, so edges fade out.
              if (col < 0 || row < 0 || col >= bm.width || row >= bm.rows) continue;
              const auto src =
                  bitmap_pixel_bgra(bm, static_cast<unsigned>(col), static_cast<unsigned>(row));
              for (int ch = 0; ch < 4; ++ch) sum[ch] += src[ch];
            }
          }
          const uint32_t n = static_cast<uint32_t>(k * k);
          std::array<uint8_t, 4> src;
          for (int ch = 0; ch < 4; ++ch) src[ch] = static_cast<uint8_t>((sum[ch] + n / 2) / n);
          // Source over destination, both premultiplied.
          for (int ch = 0; ch < 4; ++ch)
            dst[ch] = static_cast<uint8_t>(src[ch] + (dst[ch] * (255 - src[3]) + 127) / 255);
        }
        std::copy(dst.begin(), dst.end(), pixel(x, y));
      }
    }
  } else {
    // The slot holds the unhinted outline; each copy is transformed, placed and rendered, and
    // the copies' coverage is merged.
    GlyphHolder outline;
    if (FT_Get_Glyph(sized->face->glyph, &outline.glyph) != 0)
      return GlyphRasterError{"glyph outline unavailable"};
    // LCD mode yields three coverage values per pixel, one for each colour channel; the other
    // modes yield one.
    const FT_Render_Mode mode = !params.antialias ? FT_RENDER_MODE_MONO
                                : params.smooth   ? FT_RENDER_MODE_LCD
                                                  : FT_RENDER_MODE_NORMAL;
    FT_Matrix matrix{};
    if (transform)
      matrix = {to_fixed(transform->a), to_fixed(transform->c), to_fixed(transform->b),
                to_fixed(transform->d)};
    // Three coverage bytes per pixel in B, G, R order, cleared because the copies are merged into
    // it.
    coverage_.assign(w * h * 3, 0);
    for (uint32_t i = 0; i < copies; ++i) {
      GlyphHolder copy;
      // A copy that fails is left out and the others are still drawn.
      if (FT_Glyph_Copy(outline.glyph, &copy.glyph) != 0) continue;
      const auto [dx, dy] = copy_origin(i);
      FT_Vector delta{static_cast<FT_Pos>(std::lround(dx * 64)),
                      static_cast<FT_Pos>(std::lround(dy * 64))};
      // FreeType applies the matrix first and then the shift, so delta must already be in output
      // space, as copy_origin returns it.
      FT_Glyph_Transform(copy.glyph, transform ? &matrix : nullptr, &delta);
      // The last argument makes FreeType free the outline copy and put the bitmap glyph in its
      // place, so the holder releases whichever of the two it ends up with.
      if (FT_Glyph_To_Bitmap(&copy.glyph, mode, nullptr, 1) != 0) continue;
      const auto* glyph = reinterpret_cast<FT_BitmapGlyph>(copy.glyph);
      const FT_Bitmap& bm = glyph->bitmap;
      const unsigned columns = bm.pixel_mode == FT_PIXEL_MODE_LCD ? bm.width / 3 : bm.width;
      for (unsigned r = 0; r < bm.rows; ++r) {
        // The glyph's top is counted up from the bottom of the box: with h = 13 and a top of 12,
        // its first row is row 1.
        const long y = static_cast<long>(h) - glyph->top + static_cast<long>(r);
        if (y < 0 || y >= static_cast<long>(h)) continue;
        const uint8_t* row = bitmap_row(bm, r);
        for (unsigned c = 0; c < columns; ++c) {
          const long x = glyph->left + static_cast<long>(c);
          if (x < 0 || x >= static_cast<long>(w)) continue;
          uint8_t bgr[3];
          if (bm.pixel_mode == FT_PIXEL_MODE_LCD) {
            // FreeType stores the three samples as R, G, B; the bitmap wants B first.
            bgr[0] = row[c * 3 + 2];
            bgr[1] = row[c * 3 + 1];
            bgr[2] = row[c * 3];
          } else {
            const uint8_t v = bm.pixel_mode == FT_PIXEL_MODE_MONO
                                  ? (((row[c >> 3] >> (7 - (c & 7))) & 1) ? 255 : 0)
                                  : row[c];
            bgr[0] = bgr[1] = bgr[2] = v;
          }
          uint8_t* cov = &coverage_[(static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 3];
          for (int ch = 0; ch < 3; ++ch) cov[ch] = combine_over(cov[ch], bgr[ch]);
        }
      }
    }
    // Text colour over the background, per channel.
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* cov = &coverage_[(y * w + x) * 3];
        uint8_t* px = pixel(x, y);
        for (int ch = 0; ch < 3; ++ch) px[ch] = mix(params.background[ch], params.text, cov[ch]);
        px[3] = 255;
      }
    }
  }

  GlyphBitmap bitmap;
  bitmap.left = static_cast<float>(m.rasterized_left);
  bitmap.top = static_cast<float>(m.rasterized_ascent);
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bytes = ByteBuf(w * h * 4);
  // Copied row by row because a scratch row is as wide as the buffer, which can be wider than the
  // glyph.
  for (size_t y = 0; y < h; ++y) std::copy_n(pixel(0, y), w * 4, &bitmap.bytes[y * w * 4]);

  if (is_color) {
    // The glyph was sized by scale.y without a matrix, so this factor undoes the enlargement for
    // whoever places it. Colour pixels skip the gamma and inversion steps below.
    bitmap.scale = 1.0f / scale.y;
    bitmap.format = GlyphFormat::ColorBitmap;
    return bitmap;
  }

  const GammaLut& lut = *gamma_lut_;
  const bool alpha_smoothing = params.smooth && font.render_mode == api::FontRenderMode::Alpha;
  const GammaLut::Table& luminance = lut.luminance_table(font.color.g);
  for (size_t i = 0; i < bitmap.bytes.size(); i += 4) {
    uint8_t* p = &bitmap.bytes[i];  // B, G, R, A
    // The table is applied to the pixels as drawn; only then are dark glyphs inverted into
    // coverage, so swapping the two steps would change their edges.
    if (params.smooth)
      for (int ch = 0; ch < 3; ++ch) p[ch] = lut.square_table()[p[ch]];
    if (params.invert)
      for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<uint8_t>(255 - p[ch]);
    // Replaces the opaque alpha set while drawing. Green is the middle sample of an LCD pixel, and
    // without LCD the three channels are equal.
    p[3] = p[1];
    if (alpha_smoothing) {
      // Folds the three channels into one coverage value with weights that sum to 256, then
      // corrects it for the text's brightness and stores it in all four bytes.
      const auto l = static_cast<uint8_t>((54 * p[2] + 183 * p[1] + 19 * p[0]) / 256);
      std::fill_n(p, 4, luminance[l]);
    }
  }
  // Runs last, because it works on coverage and needs the inversion to be done.
  if (params.smooth && font.render_mode == api::FontRenderMode::Subpixel)
    lut.preblend(bitmap.bytes.span(), font.color);

  const bool identity = font.transform.scale_x == 1 && font.transform.skew_x == 0 &&
                        font.transform.skew_y == 0 && font.transform.scale_y == 1;
  bitmap.scale = 1;
  // The format depends on the font's full transform, not on the remainder left after scaling, so a
  // plain enlargement counts as transformed too.
  bitmap.format = font.render_mode == api::FontRenderMode::Subpixel
                      ? (identity ? GlyphFormat::Subpixel : GlyphFormat::TransformedSubpixel)
                      : (identity ? GlyphFormat::Alpha : GlyphFormat::TransformedAlpha);
  return bitmap;
}

}  // namespace vexil
