// Glyph keys: a glyph index with its quarter-pixel subpixel position, and the subpixel directions
// that decide which axes keep their fraction. Text runs make the keys and the glyph cache keys by
// them.
#pragma once

#include <cstdint>

#include "base/debug_form.h"
#include "base/hash.h"

namespace vexil {

// Which axes of a glyph position keep their fractional part in the key.
enum class SubpixelDirection : uint8_t {
  None = 0,
  Horizontal = 1,
  Vertical = 2,
  Mixed = 3,
};

// The glyph index in bits 0–27, the horizontal quarter-pixel step (0–3) in bits 28–29 and the
// vertical one in bits 30–31.
struct GlyphKey {
  uint32_t value = 0;

  static constexpr uint32_t kIndexMask = 0x0FFF'FFFF;
  // Stands for a glyph index too large to key; no font has a glyph there, so it draws nothing.
  static constexpr uint32_t kUnkeyableIndex = kIndexMask;

  // Offsets the direction drops count as 0; a fraction of 0.875 or more is stored as step 0,
  // without carrying into the integer part. An index of 0x1000_0000 or more is logged and keyed
  // as `kUnkeyableIndex`, so that the run keeps one key per glyph.
  static GlyphKey new_(uint32_t index, float x, float y, SubpixelDirection direction);

  constexpr uint32_t index() const { return value & kIndexMask; }
  // The quarter-pixel steps, 0–3.
  constexpr uint32_t subpixel_x() const { return (value >> 28) & 3; }
  constexpr uint32_t subpixel_y() const { return (value >> 30) & 3; }

  constexpr bool operator==(const GlyphKey&) const = default;
  constexpr auto operator<=>(const GlyphKey&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "GlyphKey").field(value).finish(); }
};

}  // namespace vexil
