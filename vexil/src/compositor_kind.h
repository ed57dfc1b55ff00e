// Who draws the picture-cache tiles into the framebuffer: the renderer itself, or an operating
// system compositor. A setting of the frame-building configuration, copied into each frame's
// composite state.
#pragma once

#include <cstdint>
#include <variant>

#include "base/debug_form.h"

namespace vexil {

struct CompositorKind {
  // Tag 0: the renderer draws the tiles.
  struct Draw {
    uint64_t max_partial_present_rects = 0;
    constexpr bool operator==(const Draw&) const = default;
  };
  // Tag 1: an operating-system compositor draws them.
  struct Native {
    uint64_t max_update_rects = 0;
    constexpr bool operator==(const Native&) const = default;
  };

  std::variant<Draw, Native> value;

  static constexpr CompositorKind draw(uint64_t max_partial_present_rects) {
    return {Draw{max_partial_present_rects}};
  }
  static constexpr CompositorKind native(uint64_t max_update_rects) {
    return {Native{max_update_rects}};
  }
  bool is_native() const { return std::holds_alternative<Native>(value); }

  constexpr bool operator==(const CompositorKind&) const = default;
  // "Draw { max_partial_present_rects: 0 }" or "Native { max_update_rects: 0 }".
  void debug_fmt(DebugOut& out) const;
};

}  // namespace vexil
