// Builds spatial trees for tests the way scene building does: the root reference frame (node 0)
// and the root scroll frame (node 1) first, then reference, scroll and sticky frames under any
// earlier node. The builder owns the tree and the scene properties that its updates resolve
// animated transforms with.
#pragma once

#include "geom/units.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/scene.h"
#include "vexil/src/spatial_node.h"

#include <cstdint>
#include <optional>

namespace vx_test {

struct SpatialTreeBuilder {
  static constexpr vexil::api::PipelineId kPipeline{1, 1};

  vexil::ClipScrollTree tree;
  vexil::SceneProperties properties;

  // Only the two root frames: a root scroll frame with the given viewport and content size.
  static SpatialTreeBuilder with_roots(geom::LayoutRect viewport = {{0, 0}, {800, 600}},
                                       geom::LayoutSize content = {800, 600});

  vexil::SpatialNodeIndex reference_frame(
      vexil::SpatialNodeIndex parent, const geom::LayoutTransform& transform,
      geom::LayoutVector origin = {},
      vexil::api::TransformStyle style = vexil::api::TransformStyle::Flat);
  // Animated by `id`, resolving to `fallback` until the properties hold a value.
  vexil::SpatialNodeIndex animated_reference_frame(
      vexil::SpatialNodeIndex parent, vexil::api::PropertyBindingId id,
      const geom::LayoutTransform& fallback, geom::LayoutVector origin = {},
      vexil::api::TransformStyle style = vexil::api::TransformStyle::Flat);
  vexil::SpatialNodeIndex scroll_frame(vexil::SpatialNodeIndex parent, geom::LayoutRect viewport,
                                       geom::LayoutSize content,
                                       std::optional<uint64_t> external_id = std::nullopt,
                                       geom::LayoutVector external_scroll_offset = {},
                                       vexil::api::ScrollSensitivity sensitivity =
                                           vexil::api::ScrollSensitivity::ScriptAndInputEvents,
                                       vexil::api::PipelineId pipeline = kPipeline);
  vexil::SpatialNodeIndex sticky_frame(vexil::SpatialNodeIndex parent, vexil::StickyFrameData data);

  // The id under which `scroll_frame` registers `external_id` in `pipeline`.
  static vexil::api::ExternalScrollId scroll_id(uint64_t external_id,
                                                vexil::api::PipelineId pipeline = kPipeline) {
    return vexil::api::ExternalScrollId{external_id, pipeline};
  }

  void update(geom::WorldPoint pan = {}, float device_pixel_scale = 1.0f) {
    tree.update_tree(pan, device_pixel_scale, properties);
  }

  const vexil::SpatialNode& node(vexil::SpatialNodeIndex index) const { return tree.node(index); }
};

}  // namespace vx_test
