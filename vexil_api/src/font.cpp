// Font value types: synthetic italics and textual forms.
#include "vexil_api/src/font.h"

#include <cmath>

namespace vexil::api {

// Writes the debug forms of the font value types, keys as tuples with unnamed fields and the
// others as structs with named ones, and turns a synthetic italics angle into a skew factor.
void FontKey::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "FontKey").field(namespace_).field(id).finish();
}

void FontInstanceKey::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "FontInstanceKey").field(namespace_).field(id).finish();
}

void FontVariation::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "FontVariation").field("tag", tag).field("value", value).finish();
}

// The skew is the tangent of the angle, the horizontal shift per unit of height: an `angle` of
// 5120 is 20 degrees and gives about 0.364, and 0 gives 0.
float SyntheticItalics::to_skew() const {
  // Degrees to radians with pi/180 in single precision.
  float degrees = static_cast<float>(angle) * (1.0f / static_cast<float>(kAngleScale));
  return std::tan(degrees * 0.017453292f);
}

// Prints the stored integer, in 1/256 degree, not degrees.
void SyntheticItalics::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "SyntheticItalics").field("angle", angle).finish();
}

void FontInstanceOptions::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "FontInstanceOptions")
      .field("render_mode", render_mode)
      .field("flags", flags)
      .field("bg_color", bg_color)
      .field("synthetic_italics", synthetic_italics)
      .finish();
}

void GlyphInstance::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "GlyphInstance").field("index", index).field("point", point).finish();
}

}  // namespace vexil::api
