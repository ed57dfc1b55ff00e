// One node of the spatial tree: a reference frame (a transform, possibly animated), a scroll frame
// (a viewport that scrolls its content) or a sticky frame (content that shifts to stay inside the
// nearest scroll frame's viewport). Each frame the tree walks its nodes from the root and every
// node works out two scale-offsets into its coordinate system from the state its parent hands
// down; a node whose transform is not a 2D scale and translation starts a new coordinate system.
#pragma once

#include "geom/units.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/util.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/ids.h"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace vexil {

struct SceneProperties;

namespace api {
struct ScrollLocation;
enum class ScrollClamping : uint8_t;
}  // namespace api

// Index of a `CoordinateSystem` in `ClipScrollTree::coord_systems`; 0 is the root system.
struct CoordinateSystemId {
  uint32_t value = 0;

  constexpr bool operator==(const CoordinateSystemId&) const = default;
  void debug_fmt(DebugOut& out) const {
    DebugTuple(out, "CoordinateSystemId").field(value).finish();
  }
};

inline constexpr CoordinateSystemId kRootCoordinateSystemId{0};

// A run of nodes whose transforms relative to the system's origin are all 2D scales and
// translations. The root system has identity transforms, no parent and no flattening.
struct CoordinateSystem {
  // From this system's space into the parent system's space.
  geom::LayoutTransform transform;
  geom::LayoutToWorldTransform world_transform;
  std::optional<CoordinateSystemId> parent;
  // A transform accumulated in this system has its z output flattened before it is carried into
  // the parent system.
  bool should_flatten = false;

  static CoordinateSystem root() { return CoordinateSystem{}; }
};

// `inner` taken into the space of `outer`: scales multiply, offset = outer offset + outer scale ×
// inner offset.
ScaleOffset accumulate_scale_offset(const ScaleOffset& outer, const ScaleOffset& inner);

// What a node inherits from its parent while the tree is updated.
struct SpatialUpdateState {
  // Sum of the scroll and sticky offsets between the nearest reference frame above and the node.
  geom::LayoutVector parent_accumulated_scroll_offset;
  // Offset of the nearest scroll frame above, plus the sticky offsets applied below it.
  geom::LayoutVector nearest_scrolling_ancestor_offset;
  // Viewport of the nearest scroll frame above, in the space of the current reference frame.
  geom::LayoutRect nearest_scrolling_ancestor_viewport;
  CoordinateSystemId current_coordinate_system_id;
  // From the current reference frame's space into the coordinate system.
  ScaleOffset coordinate_system_relative_scale_offset;
  bool invertible = true;
  // The parent is a reference frame that preserves 3D.
  bool preserves_3d = false;
};

// The data of a sticky frame. Only `current_offset` changes after scene building.
struct StickyFrameData {
  // The sticky content in the space of the enclosing reference frame, before any sticky shift.
  geom::LayoutRect frame_rect;
  // Distance kept from each viewport edge; an absent margin does not constrain its edge.
  api::StickyMargins margins;
  // Bounds of the total vertical and horizontal shift.
  api::StickyOffsetRange vertical_offset_bounds;
  api::StickyOffsetRange horizontal_offset_bounds;
  // A shift that the host has already applied to the content it describes.
  geom::LayoutVector previously_applied_offset;
  // The shift computed by the last update.
  geom::LayoutVector current_offset;

  // The shift that keeps the content inside `viewport_rect` within its margins, given the offset
  // of the nearest scroll frame (plus the sticky shifts above) and that frame's viewport.
  geom::LayoutVector calculate_sticky_offset(const geom::LayoutVector& viewport_scroll_offset,
                                             const geom::LayoutRect& viewport_rect) const;
};

// Tag 0: the root scroll frame of a pipeline; tag 1: a scroll-frame display item.
enum class ScrollFrameKind : uint8_t { PipelineRoot = 0, Explicit = 1 };

struct ScrollFrameData {
  std::optional<api::ExternalScrollId> external_id;
  // The visible rectangle in the space of the parent node.
  geom::LayoutRect viewport_rect;
  // How far the content can scroll, per axis max(content size − viewport size, 0).
  geom::LayoutSize scrollable_size;
  // A scroll offset that the host has already applied to the content it describes.
  geom::LayoutVector external_scroll_offset;
  // The current scroll offset; scrolling by a delta keeps each axis in [−scrollable size, 0].
  geom::LayoutVector offset;
  api::ScrollSensitivity scroll_sensitivity = api::ScrollSensitivity::ScriptAndInputEvents;
  ScrollFrameKind frame_kind = ScrollFrameKind::Explicit;

  bool sensitive_to_input_events() const {
    return scroll_sensitivity == api::ScrollSensitivity::ScriptAndInputEvents;
  }
};

struct ReferenceFrameData {
  api::ReferenceFrameKind kind;
  api::PropertyBinding<geom::LayoutTransform> source_transform;
  // The frame's origin in its parent reference frame.
  geom::LayoutVector origin_in_parent_reference_frame;
  api::TransformStyle transform_style = api::TransformStyle::Flat;
  // Cleared for good once the frame's world transform has a zero or NaN determinant.
  bool invertible = true;
};

// Alternative index = tag: 0 sticky, 1 scroll, 2 reference frame.
using SpatialNodeKind = std::variant<StickyFrameData, ScrollFrameData, ReferenceFrameData>;

struct SpatialNode {
  // In the order the children were added.
  std::vector<SpatialNodeIndex> children;
  SpatialNodeKind node_type;
  // From the node's space into its coordinate system, without the node's own scroll offset.
  ScaleOffset viewport_transform;
  // From the space of the node's content into its coordinate system (a scroll frame's includes
  // its scroll offset).
  ScaleOffset content_transform;
  // To the root, present while every reference frame from the root down to the node is a 2D
  // scale and translation (an animated one counting as the identity). Set by the tree when the
  // node is added.
  std::optional<ScaleOffset> snapping_transform;
  CoordinateSystemId coordinate_system_id;
  // Axis-aligned exactly when the coordinate system is the root one.
  TransformKind transform_kind = TransformKind::AxisAligned;
  api::PipelineId pipeline_id;
  std::optional<SpatialNodeIndex> parent;
  // False when the node or an ancestor has a transform that cannot be inverted.
  bool invertible = true;
  bool is_async_zooming = false;
  bool is_ancestor_or_self_zooming = false;

  static SpatialNode new_scroll_frame(api::PipelineId pipeline_id, SpatialNodeIndex parent_index,
                                      std::optional<api::ExternalScrollId> external_id,
                                      const geom::LayoutRect& frame_rect,
                                      const geom::LayoutSize& content_size,
                                      api::ScrollSensitivity scroll_sensitivity,
                                      ScrollFrameKind frame_kind,
                                      const geom::LayoutVector& external_scroll_offset);

  static SpatialNode new_reference_frame(
      std::optional<SpatialNodeIndex> parent_index, api::TransformStyle transform_style,
      const api::PropertyBinding<geom::LayoutTransform>& source_transform,
      const api::ReferenceFrameKind& kind,
      const geom::LayoutVector& origin_in_parent_reference_frame, api::PipelineId pipeline_id);

  // `sticky_frame.current_offset` should be zero; it is recomputed by every update.
  static SpatialNode new_sticky_frame(SpatialNodeIndex parent_index, StickyFrameData sticky_frame,
                                      api::PipelineId pipeline_id);

  const ScrollFrameData* as_scroll_frame() const {
    return std::get_if<ScrollFrameData>(&node_type);
  }
  ScrollFrameData* as_scroll_frame() { return std::get_if<ScrollFrameData>(&node_type); }
  const ReferenceFrameData* as_reference_frame() const {
    return std::get_if<ReferenceFrameData>(&node_type);
  }
  ReferenceFrameData* as_reference_frame() { return std::get_if<ReferenceFrameData>(&node_type); }
  const StickyFrameData* as_sticky_frame() const {
    return std::get_if<StickyFrameData>(&node_type);
  }

  // Recomputes the node for a frame from the state its parent handed down; `state` is changed in
  // place and a reference frame may append a coordinate system. `previous_nodes` are the tree's
  // nodes before this one (its ancestors among them).
  void update(SpatialUpdateState& state, std::vector<CoordinateSystem>& coord_systems,
              float global_device_pixel_scale, const SceneProperties& scene_properties,
              std::span<const SpatialNode> previous_nodes);

  // Turns the node's own state into the state its children inherit.
  void prepare_state_for_children(SpatialUpdateState& state) const;

  // Scrolls a scroll frame; false for other kinds and when the offset did not change.
  bool scroll(const api::ScrollLocation& location);

  // Moves a scroll frame's content so that `origin` is at the top left of its viewport; false
  // when nothing changed (with a warning for a node that is not a scroll frame).
  bool set_scroll_origin(const geom::LayoutPoint& origin, api::ScrollClamping clamping);

  // Carries the scroll position of the previous scene's frame with the same external id over,
  // keeping it where the host sees it although the two frames' external offsets may differ.
  void apply_old_scrolling_state(const ScrollFrameData& old_scroll_info);

 private:
  void mark_non_invertible(const SpatialUpdateState& state);
  void update_reference_frame(ReferenceFrameData& info, SpatialUpdateState& state,
                              std::vector<CoordinateSystem>& coord_systems,
                              float global_device_pixel_scale,
                              const SceneProperties& scene_properties,
                              std::span<const SpatialNode> previous_nodes);
};

}  // namespace vexil
