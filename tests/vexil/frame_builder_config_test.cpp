/*
 * Fixes the debug text of the frame builder configuration, with its field order, defaults and
 * nested values.
 */
#include "vexil/src/frame_builder_config.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

TEST(FrameBuilderConfigTest, DebugFormNamesTheThirteenFields) {
  FrameBuilderConfig config;
  // Only this field and the tile size are changed; the other values in the text are defaults.
  config.chase_primitive = {ChasePrimitive::Id{PrimitiveDebugId{7}}};
  config.tile_size_override = geom::DeviceIntSize{256, 128};
  EXPECT_EQ(debug_string(config),
            "FrameBuilderConfig { default_font_render_mode: Mono, "
            "dual_source_blending_is_supported: false, dual_source_blending_is_enabled: true, "
            "chase_primitive: Id(PrimitiveDebugId(7)), global_enable_picture_caching: false, "
            "testing: false, gpu_supports_fast_clears: false, gpu_supports_advanced_blend: false, "
            "advanced_blend_is_coherent: false, batch_lookback_count: 0, background_color: None, "
            "compositor_kind: Draw { max_partial_present_rects: 0 }, "
            "tile_size_override: Some(Size2D(256, 128)) }");
  // The alternatives that the full text leaves out: the empty chase setting and the native
  // compositor.
  EXPECT_EQ(debug_string(ChasePrimitive{}), "Nothing");
  EXPECT_EQ(debug_string(CompositorKind::native(4)), "Native { max_update_rects: 4 }");
}

}  // namespace
}  // namespace vexil
