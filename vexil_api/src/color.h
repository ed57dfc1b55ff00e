// Colours: `ColorF` (four f32, straight alpha), `PremultipliedColorF` and the 8-bit `ColorU`.
#pragma once

#include <array>
#include <cstdint>

#include "base/debug_form.h"
#include "base/hash.h"
#include "bytewise/src/codec.h"

namespace vexil::api {

struct PremultipliedColorF {
  float r = 0, g = 0, b = 0, a = 0;

  static constexpr PremultipliedColorF new_(float r, float g, float b, float a) {
    return {r, g, b, a};
  }
  constexpr std::array<float, 4> to_array() const { return {r, g, b, a}; }

  constexpr bool operator==(const PremultipliedColorF&) const = default;
  VX_HASH_FIELDS(r, g, b, a)
  BYTEWISE_FIELDS(r, g, b, a)
  void debug_fmt(vexil::DebugOut& out) const;
};

struct ColorU;

// Channels nominally in [0, 1].
struct ColorF {
  float r = 0, g = 0, b = 0, a = 0;

  static const ColorF BLACK;
  static const ColorF WHITE;
  static const ColorF TRANSPARENT;

  static constexpr ColorF new_(float r, float g, float b, float a) { return {r, g, b, a}; }
  static ColorF from(ColorU c);

  constexpr std::array<float, 4> to_array() const { return {r, g, b, a}; }
  constexpr ColorF scale_rgb(float f) const { return {r * f, g * f, b * f, a}; }
  constexpr ColorF scale_alpha(float f) const { return {r, g, b, a * f}; }
  constexpr PremultipliedColorF premultiplied() const { return {r * a, g * a, b * a, a}; }

  constexpr bool operator==(const ColorF&) const = default;
  VX_HASH_FIELDS(r, g, b, a)
  BYTEWISE_FIELDS(r, g, b, a)
  void debug_fmt(vexil::DebugOut& out) const;
};

inline constexpr ColorF ColorF::BLACK{0, 0, 0, 1};
inline constexpr ColorF ColorF::WHITE{1, 1, 1, 1};
inline constexpr ColorF ColorF::TRANSPARENT{0, 0, 0, 0};

// Four bytes; as a u32 `r` is in bits 0-7, `g` 8-15, `b` 16-23 and `a` 24-31.
struct ColorU {
  uint8_t r = 0, g = 0, b = 0, a = 0;

  static constexpr ColorU new_(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {r, g, b, a}; }
  // Each channel clamped to [0, 1] (NaN as 0), then the nearest of the 256 levels, halves up.
  static ColorU from(ColorF c);

  constexpr uint32_t to_u32() const {
    return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | uint32_t{a} << 24;
  }
  static constexpr ColorU from_u32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
  }

  constexpr bool operator==(const ColorU&) const = default;
  VX_HASH_FIELDS(r, g, b, a)
  BYTEWISE_FIELDS(r, g, b, a)
  void debug_fmt(vexil::DebugOut& out) const;
};

// One f32 channel to a byte: clamped to [0, 1] (NaN as 0), then floor(255·c + 0.5).
uint8_t color_channel_to_u8(float c);

}  // namespace vexil::api
