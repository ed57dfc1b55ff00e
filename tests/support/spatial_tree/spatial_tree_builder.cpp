/*
 * Turns short calls from tests into nodes of the builder's tree. Each method makes a SpatialNode
 * for one kind of frame and adds it, and the index that comes back serves as the parent of later
 * nodes, so parents go in before their children. Animated bindings are resolved later, when
 * `update` hands the properties to the tree.
 */
#include "tests/support/spatial_tree/spatial_tree_builder.h"

namespace vx_test {

using vexil::SpatialNode;
using vexil::SpatialNodeIndex;
namespace api = vexil::api;

SpatialTreeBuilder SpatialTreeBuilder::with_roots(geom::LayoutRect viewport,
                                                  geom::LayoutSize content) {
  SpatialTreeBuilder b;
  // It has no parent and must be added first, because the scroll frame below names
  // kRootSpatialNodeIndex as its parent.
  b.tree.add_spatial_node(SpatialNode::new_reference_frame(
      std::nullopt, api::TransformStyle::Flat,
      api::PropertyBinding<geom::LayoutTransform>::plain(geom::LayoutTransform::identity()),
      api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}}, {}, kPipeline));
  // This frame already takes external id 0 in kPipeline, so a test that gives `scroll_frame` an
  // external id of 0 in the same pipeline would have two frames under one id.
  b.tree.add_spatial_node(SpatialNode::new_scroll_frame(
      kPipeline, vexil::kRootSpatialNodeIndex, api::ExternalScrollId{0, kPipeline}, viewport,
      content, api::ScrollSensitivity::ScriptAndInputEvents, vexil::ScrollFrameKind::PipelineRoot,
      {}));
  return b;
}

SpatialNodeIndex SpatialTreeBuilder::reference_frame(SpatialNodeIndex parent,
                                                     const geom::LayoutTransform& transform,
                                                     geom::LayoutVector origin,
                                                     api::TransformStyle style) {
  return tree.add_spatial_node(SpatialNode::new_reference_frame(
      parent, style, api::PropertyBinding<geom::LayoutTransform>::plain(transform),
      api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}}, origin, kPipeline));
}

SpatialNodeIndex SpatialTreeBuilder::animated_reference_frame(SpatialNodeIndex parent,
                                                              api::PropertyBindingId id,
                                                              const geom::LayoutTransform& fallback,
                                                              geom::LayoutVector origin,
                                                              api::TransformStyle style) {
  return tree.add_spatial_node(SpatialNode::new_reference_frame(
      parent, style, api::PropertyBinding<geom::LayoutTransform>::binding(id, fallback),
      api::ReferenceFrameKind{api::ReferenceFrameKind::Transform{}}, origin, kPipeline));
}

SpatialNodeIndex SpatialTreeBuilder::scroll_frame(
    SpatialNodeIndex parent, geom::LayoutRect viewport, geom::LayoutSize content,
    std::optional<uint64_t> external_id, geom::LayoutVector external_scroll_offset,
    api::ScrollSensitivity sensitivity, api::PipelineId pipeline) {
  // Without an external id the frame gets none, rather than id 0. With one, the pipeline is part
  // of the id: 5 in two pipelines makes two different ids, and `scroll_id` builds the same pair
  // for lookups.
  std::optional<api::ExternalScrollId> id;
  if (external_id) id = api::ExternalScrollId{*external_id, pipeline};
  return tree.add_spatial_node(
      SpatialNode::new_scroll_frame(pipeline, parent, id, viewport, content, sensitivity,
                                    vexil::ScrollFrameKind::Explicit, external_scroll_offset));
}

SpatialNodeIndex SpatialTreeBuilder::sticky_frame(SpatialNodeIndex parent,
                                                  vexil::StickyFrameData data) {
  return tree.add_spatial_node(SpatialNode::new_sticky_frame(parent, std::move(data), kPipeline));
}

}  // namespace vx_test
