/*
 * Writes the frame-building settings and the traced-primitive choice as debug text, the
 * configuration's field list nesting the choice's own form.
 */
#include "vexil/src/frame_builder_config.h"

namespace vexil {

void ChasePrimitive::debug_fmt(DebugOut& out) const {
  // Only the two alternatives that carry data are tested; whatever else the variant holds falls
  // through to the bare word.
  if (const auto* id = std::get_if<Id>(&value))
    DebugTuple(out, "Id").field(id->id).finish();
  else if (const auto* local = std::get_if<LocalRect>(&value))
    DebugTuple(out, "LocalRect").field(local->rect).finish();
  else
    out.write("Nothing");
}

// The names are written out by hand, so a setting added to the struct stays out of the text until
// it gets a line here.
void FrameBuilderConfig::debug_fmt(DebugOut& out) const {
  DebugStruct(out, "FrameBuilderConfig")
      .field("default_font_render_mode", default_font_render_mode)
      .field("dual_source_blending_is_supported", dual_source_blending_is_supported)
      .field("dual_source_blending_is_enabled", dual_source_blending_is_enabled)
      .field("chase_primitive", chase_primitive)
      .field("global_enable_picture_caching", global_enable_picture_caching)
      .field("testing", testing)
      .field("gpu_supports_fast_clears", gpu_supports_fast_clears)
      .field("gpu_supports_advanced_blend", gpu_supports_advanced_blend)
      .field("advanced_blend_is_coherent", advanced_blend_is_coherent)
      .field("batch_lookback_count", batch_lookback_count)
      .field("background_color", background_color)
      .field("compositor_kind", compositor_kind)
      .field("tile_size_override", tile_size_override)
      .finish();
}

}  // namespace vexil
