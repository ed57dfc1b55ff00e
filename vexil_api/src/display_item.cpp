// Display items: identifier forms, border-radius helpers and the item kinds' names.
#include "vexil_api/src/display_item.h"

#include <iterator>

namespace vexil::api {

void ClipId::debug_fmt(vexil::DebugOut& out) const {
  switch (kind) {
    case Clip: vexil::DebugTuple(out, "Clip").field(index).field(pipeline).finish(); return;
    case ClipChain:
      vexil::DebugTuple(out, "ClipChain").field(index).field(pipeline).finish();
      return;
  }
  // A kind byte out of range (from a host): shown as the raw record.
  vexil::DebugStruct(out, "ClipId")
      .field("kind", static_cast<unsigned>(kind))
      .field("index", index)
      .field("pipeline", pipeline)
      .finish();
}

void SpatialId::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "SpatialId").field(index).field(pipeline).finish();
}

void ExternalScrollId::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "ExternalScrollId").field(id).field(pipeline).finish();
}

// Prints as `ClipChainId`, without the `Api` of the type's name.
void ApiClipChainId::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "ClipChainId").field(id).field(pipeline).finish();
}

// Prints the raw number, so bits without a named constant still show; the default value gives 1.
void PrimitiveFlags::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "PrimitiveFlags").field(bits).finish();
}

// The comparison is exact, with no tolerance: radii of 4 and 4.001 are not uniform. Width and
// height must agree too, so four equal corners of (4, 8) also give nothing.
std::optional<float> BorderRadius::is_uniform() const {
  float r = top_left.width;
  for (float v : {top_left.width, top_left.height, top_right.width, top_right.height,
                  bottom_left.width, bottom_left.height, bottom_right.width, bottom_right.height}) {
    if (!(v == r)) return std::nullopt;  // a NaN never compares equal
  }
  return r;
}

// One zero dimension is enough to make a corner square. Four corners of (0, 8) are therefore zero
// here although `is_uniform` returns nothing for them, so neither test can stand in for the other.
bool BorderRadius::is_zero() const {
  auto corner_is_zero = [](LayoutSize s) { return s.width == 0 || s.height == 0; };
  return corner_is_zero(top_left) && corner_is_zero(top_right) && corner_is_zero(bottom_left) &&
         corner_is_zero(bottom_right);
}

namespace {

// Indexed by tag.
constexpr const char* kItemKindNames[] = {
    "Rectangle",
    "ClearRect",
    "HitTestArea",
    "Text",
    "LineDecoration",
    "Border",
    "BoxShadow",
    "PushShadow",
    "Gradient",
    "RadialGradient",
    "Image",
    "RepeatingImage",
    "YuvImage",
    "BackdropFilter",
    "Clip",
    "ClipChain",
    "ScrollFrame",
    "StickyFrame",
    "NestedPipeline",
    "PushReferenceFrame",
    "PushStackingContext",
    "SetGradientStops",
    "SetFilterOps",
    "SetFilterData",
    "SetFilterPrimitives",
    "PopReferenceFrame",
    "PopStackingContext",
    "PopAllShadows",
};
// Checks the count only. Reordering the alternatives of `DisplayItem::Value` without reordering
// this table still compiles, and `kind_name` then reports the wrong kind.
static_assert(std::size(kItemKindNames) == std::variant_size_v<DisplayItem::Value>);

}  // namespace

const char* DisplayItem::kind_name() const {
  // A valueless variant has index `std::variant_npos`, the largest size_t, so the bounds test
  // below catches it before the table is read.
  size_t i = value.index();
  return i < std::size(kItemKindNames) ? kItemKindNames[i] : "?";  // "?" only when valueless
}

// Does not consult `kItemKindNames`: each alternative prints the name its record macro was given,
// so renaming a kind means changing both places.
void DisplayItem::debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }

}  // namespace vexil::api
