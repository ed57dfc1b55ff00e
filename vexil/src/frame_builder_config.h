// The frame-building settings and the choice of the one primitive that scene building traces.
// The renderer makes the configuration at start-up, the render backend keeps it and copies it to
// the scene builder, and every built scene keeps the copy it was built with.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/debug_form.h"
#include "geom/units.h"
#include "vexil/src/compositor_kind.h"
#include "vexil/src/prim_store/prim_debug_id.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/font.h"

namespace vexil {

// Printed "Nothing", "Id(PrimitiveDebugId(<n>))" or "LocalRect(<rect>)".
struct ChasePrimitive {
  struct Nothing {
    constexpr bool operator==(const Nothing&) const = default;
  };
  struct Id {
    PrimitiveDebugId id;
    constexpr bool operator==(const Id&) const = default;
  };
  struct LocalRect {
    geom::LayoutRect rect;
    constexpr bool operator==(const LocalRect&) const = default;
  };

  // Tags 0 to 2.
  std::variant<Nothing, Id, LocalRect> value;

  bool operator==(const ChasePrimitive&) const = default;
  void debug_fmt(DebugOut& out) const;
};

// Thirteen settings, in declaration order. The defaults are those of the empty scene a new
// document starts with.
struct FrameBuilderConfig {
  api::FontRenderMode default_font_render_mode = api::FontRenderMode::Mono;
  bool dual_source_blending_is_supported = false;
  // Batching uses dual-source blending only when it is both supported and enabled.
  bool dual_source_blending_is_enabled = true;
  ChasePrimitive chase_primitive;
  bool global_enable_picture_caching = false;
  bool testing = false;
  bool gpu_supports_fast_clears = false;
  bool gpu_supports_advanced_blend = false;
  // When false, every advanced-blend primitive starts a new batch.
  bool advanced_blend_is_coherent = false;
  uint64_t batch_lookback_count = 0;
  std::optional<api::ColorF> background_color;
  CompositorKind compositor_kind = CompositorKind::draw(0);
  // A picture-cache tile size forced by a debug command.
  std::optional<geom::DeviceIntSize> tile_size_override;

  bool operator==(const FrameBuilderConfig&) const = default;
  // "FrameBuilderConfig { default_font_render_mode: Mono, ... }" with the thirteen field names.
  void debug_fmt(DebugOut& out) const;
};

}  // namespace vexil
