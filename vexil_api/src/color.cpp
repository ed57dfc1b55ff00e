// Colour conversions and textual forms.
#include "vexil_api/src/color.h"

#include <cmath>

namespace vexil::api {

uint8_t color_channel_to_u8(float c) {
  // Saturating: a host colour of 1.2 stays white and -0.1 stays black instead of wrapping.
  if (!(c > 0.0f)) return 0;  // also NaN
  // Together with the test above, this keeps infinities and large values from the cast below,
  // which is undefined for a float outside the byte's range.
  if (c >= 1.0f) return 255;
  // For 0.5 this is floor(127.5 + 0.5) = 128.
  return static_cast<uint8_t>(std::floor(255.0f * c + 0.5f));
}

ColorU ColorU::from(ColorF c) {
  return {color_channel_to_u8(c.r), color_channel_to_u8(c.g), color_channel_to_u8(c.b),
          color_channel_to_u8(c.a)};
}

// Dividing by 255 rather than 256 maps 255 to exactly 1.0. Converting back with `ColorU::from`
// restores the byte: 128 becomes about 0.502, then floor(128.5) = 128.
ColorF ColorF::from(ColorU c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

void ColorF::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "ColorF")
      .field("r", r)
      .field("g", g)
      .field("b", b)
      .field("a", a)
      .finish();
}

void PremultipliedColorF::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "PremultipliedColorF")
      .field("r", r)
      .field("g", g)
      .field("b", b)
      .field("a", a)
      .finish();
}

void ColorU::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "ColorU")
      .field("r", r)
      .field("g", g)
      .field("b", b)
      .field("a", a)
      .finish();
}

}  // namespace vexil::api
