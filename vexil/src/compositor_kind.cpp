/*
 * Prints a compositor kind as its variant name and one rectangle limit; the else branch relies on
 * there being just two alternatives.
 */
#include "vexil/src/compositor_kind.h"

namespace vexil {

void CompositorKind::debug_fmt(DebugOut& out) const {
  if (const auto* d = std::get_if<Draw>(&value))
    DebugStruct(out, "Draw")
        .field("max_partial_present_rects", d->max_partial_present_rects)
        .finish();
  else
    DebugStruct(out, "Native")
        .field("max_update_rects", std::get<Native>(value).max_update_rects)
        .finish();
}

}  // namespace vexil
