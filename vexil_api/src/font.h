// Font value types: font and font-instance keys, render modes, variations, synthetic italics,
// instance options and glyph instances.
#pragma once

#include <bit>
#include <cstdint>

#include "base/debug_form.h"
#include "base/hash.h"
#include "bytewise/src/codec.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/enum_list.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/units.h"

namespace vexil::api {

struct FontKey {
  IdNamespace namespace_;
  uint32_t id = 0;

  static constexpr FontKey new_(IdNamespace ns, uint32_t id) { return {ns, id}; }

  constexpr bool operator==(const FontKey&) const = default;
  constexpr auto operator<=>(const FontKey&) const = default;
  VX_HASH_FIELDS(namespace_, id)
  BYTEWISE_FIELDS(namespace_, id)
  void debug_fmt(vexil::DebugOut& out) const;
};

struct FontInstanceKey {
  IdNamespace namespace_;
  uint32_t id = 0;

  static constexpr FontInstanceKey new_(IdNamespace ns, uint32_t id) { return {ns, id}; }

  constexpr bool operator==(const FontInstanceKey&) const = default;
  constexpr auto operator<=>(const FontInstanceKey&) const = default;
  VX_HASH_FIELDS(namespace_, id)
  BYTEWISE_FIELDS(namespace_, id)
  void debug_fmt(vexil::DebugOut& out) const;
};

VX_API_ENUM(FontRenderMode, Mono, Alpha, Subpixel)

// The other mode when it is Mono or this one is Subpixel; otherwise this one.
constexpr FontRenderMode limit_by(FontRenderMode self, FontRenderMode other) {
  if (other == FontRenderMode::Mono || self == FontRenderMode::Subpixel) return other;
  return self;
}

// One axis of a variable font. Equal and hashed by the value's bit pattern, so 0.0 and -0.0
// differ and a NaN equals the same NaN: glyph-cache keys stay exact.
struct FontVariation {
  uint32_t tag = 0;
  float value = 0;

  constexpr bool operator==(const FontVariation& o) const {
    return tag == o.tag && std::bit_cast<uint32_t>(value) == std::bit_cast<uint32_t>(o.value);
  }
  VX_HASH_FIELDS(tag, value)
  BYTEWISE_FIELDS(tag, value)
  void debug_fmt(vexil::DebugOut& out) const;
};

// An angle in units of 1/256 degree; 0 means no synthetic italics.
struct SyntheticItalics {
  int16_t angle = 0;

  static constexpr int16_t kAngleScale = 256;

  static constexpr SyntheticItalics disabled() { return {}; }
  float to_skew() const;
  constexpr bool is_enabled() const { return angle != 0; }

  constexpr bool operator==(const SyntheticItalics&) const = default;
  VX_HASH_FIELDS(angle)
  BYTEWISE_FIELDS(angle)
  void debug_fmt(vexil::DebugOut& out) const;
};

// Bits of `FontInstanceOptions::flags` that the glyph code reads.
inline constexpr uint32_t kFontInstanceSyntheticBold = 0x2;
inline constexpr uint32_t kFontInstanceTranspose = 0x10;
inline constexpr uint32_t kFontInstanceFlipX = 0x20;
inline constexpr uint32_t kFontInstanceFlipY = 0x40;
inline constexpr uint32_t kFontInstanceSubpixelPosition = 0x80;
inline constexpr uint32_t kFontInstanceFontSmoothing = 0x10000;

struct FontInstanceOptions {
  FontRenderMode render_mode = FontRenderMode::Subpixel;
  uint32_t flags = kFontInstanceSubpixelPosition | kFontInstanceFontSmoothing;
  ColorU bg_color;
  SyntheticItalics synthetic_italics;

  static constexpr FontInstanceOptions default_() { return {}; }

  constexpr bool operator==(const FontInstanceOptions&) const = default;
  VX_HASH_FIELDS(render_mode, flags, bg_color, synthetic_italics)
  BYTEWISE_FIELDS(render_mode, flags, bg_color, synthetic_italics)
  void debug_fmt(vexil::DebugOut& out) const;
};

// One glyph of a text item: its index in the font and its position.
struct GlyphInstance {
  uint32_t index = 0;
  LayoutPoint point;

  bool operator==(const GlyphInstance&) const = default;
  void hash(vexil::Hasher& h) const { vexil::vx_hash_all(h, index, point.x, point.y); }
  BYTEWISE_FIELDS(index, point)
  void debug_fmt(vexil::DebugOut& out) const;
};
// Glyph arrays are written with one copy.
static_assert(bytewise::plain_layout<GlyphInstance>);

}  // namespace vexil::api
