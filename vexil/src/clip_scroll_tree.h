// The spatial tree of one built scene: its reference, scroll and sticky frames as a vector of
// nodes, parents before children. It maps between the spaces of its nodes and into world space,
// updates every node once per frame, keeps the scroll offsets that the host changes, and carries
// them into the tree of the next scene.
//
// Built on the scene-builder thread, then owned by the render backend; one thread at a time.
#pragma once

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/spatial_node.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/util.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/ids.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vexil {

struct SceneProperties;

namespace api {
struct ScrollNodeState;
}  // namespace api

// How to map from one node's space into another's. Alternative index = tag: 0 the spaces are the
// same, 1 a scale-offset, 2 a full matrix.
template <typename Src, typename Dst>
struct CoordinateSpaceMapping {
  struct Local {
    constexpr bool operator==(const Local&) const = default;
  };
  using Transform = geom::SpaceTransform<Src, Dst>;

  std::variant<Local, ScaleOffset, Transform> value;

  const ScaleOffset* as_scale_offset() const { return std::get_if<ScaleOffset>(&value); }
  const Transform* as_transform() const { return std::get_if<Transform>(&value); }
  bool is_local() const { return std::holds_alternative<Local>(value); }

  // The mapping as a matrix: Local is the identity.
  Transform to_matrix() const {
    if (const ScaleOffset* so = as_scale_offset()) return so->to_transform<Src, Dst>();
    if (const Transform* m = as_transform()) return *m;
    return Transform::identity();
  }

  // Local → the zero Offset; a scale-offset → its fast form; a matrix → `from_matrix`.
  FastTransform<Src, Dst> into_fast_transform() const {
    if (const ScaleOffset* so = as_scale_offset()) {
      return FastTransform<Src, Dst>::with_scale_offset(*so);
    }
    if (const Transform* m = as_transform()) return FastTransform<Src, Dst>::from_matrix(*m);
    return FastTransform<Src, Dst>::identity();
  }

  bool operator==(const CoordinateSpaceMapping&) const = default;
};

using LayoutMapping = CoordinateSpaceMapping<geom::LayoutPixel, geom::LayoutPixel>;
using WorldMapping = CoordinateSpaceMapping<geom::LayoutPixel, geom::WorldPixel>;

// Which of a node's two scale-offsets a world transform starts from: the content (scrolled) one
// or the viewport (unscrolled) one.
enum class TransformScroll : uint8_t { Scrolled = 0, Unscrolled = 1 };

// Front (0) when a node's plane faces the viewer as seen from its parent, Back (1) otherwise.
enum class VisibleFace : uint8_t { Front = 0, Back = 1 };

// A scroll origin requested for an external id that the tree did not contain.
struct PendingScrollOffset {
  geom::LayoutPoint origin;
  api::ScrollClamping clamping;
};

// What a replaced tree hands to the tree that replaces it.
struct CarriedScrollStates {
  // The scroll frames with an external id, by that id (the later node of a duplicated id wins).
  HashMap<api::ExternalScrollId, ScrollFrameData> scroll_states;
  // Scroll origins requested for ids that were not in the replaced tree.
  HashMap<api::ExternalScrollId, PendingScrollOffset> pending_scroll_offsets;
};

struct ClipScrollTree {
  // Indexed by `SpatialNodeIndex`; 0 is the root reference frame and 1 the root scroll frame.
  std::vector<SpatialNode> spatial_nodes;
  // Rebuilt by every `update_tree`; 0 is the root system.
  std::vector<CoordinateSystem> coord_systems;
  // Scroll states of these pipelines' nodes are not carried over by the next `drain`.
  HashSet<api::PipelineId> pipelines_to_discard;
  // The work list of `update_tree`, kept to reuse its storage.
  std::vector<std::pair<SpatialNodeIndex, SpatialUpdateState>> nodes_to_update;
  // Scroll origins for ids that no node carries yet, applied when a scene with the id arrives.
  HashMap<api::ExternalScrollId, PendingScrollOffset> pending_scroll_offsets;

  bool empty() const { return spatial_nodes.empty(); }

  // Appends a node (its parent, when it has one, must already be in the tree) and works out its
  // snapping transform.
  SpatialNodeIndex add_spatial_node(SpatialNode node);

  // Recomputes every node for a frame. `pan` shifts everything (world pixels, applied at the
  // root); `scene_properties` resolves animated transforms. An empty tree is left untouched.
  void update_tree(const geom::WorldPoint& pan, float global_device_pixel_scale,
                   const SceneProperties& scene_properties);

  // The mapping from `child_index`'s space into `parent_index`'s, which must be the child itself
  // or one of its ancestors.
  LayoutMapping get_relative_transform(SpatialNodeIndex child_index,
                                       SpatialNodeIndex parent_index) const;

  // The mapping from the node's space (content or viewport, as chosen) into world space.
  WorldMapping get_world_transform_impl(SpatialNodeIndex index, TransformScroll scroll) const;
  WorldMapping get_world_transform(SpatialNodeIndex index) const {
    return get_world_transform_impl(index, TransformScroll::Scrolled);
  }

  VisibleFace get_local_visible_face(SpatialNodeIndex index) const;

  // Empties the tree of a scene that is being replaced and returns what the next tree carries
  // over.
  CarriedScrollStates drain();

  // Carries the drained scroll states into this (replacing) tree, then applies the pending scroll
  // origins whose ids this tree has; the others stay pending here.
  void finalize_and_apply_pending_scroll_offsets(CarriedScrollStates old_states);

  // Sets the scroll origin of the first scroll frame with the id; true when an offset changed. An
  // id that no scroll frame carries is kept pending (see
  // `finalize_and_apply_pending_scroll_offsets`) and reports no change.
  bool scroll_node_with_id(const geom::LayoutPoint& origin, const api::ExternalScrollId& id,
                           api::ScrollClamping clamping);

  // Scrolls the nearest scroll frame at or above `node_index` that takes part in input scrolling
  // (the root scroll frame when there is none, or no node); true when an offset changed.
  bool scroll_from_node(const api::ScrollLocation& location,
                        std::optional<SpatialNodeIndex> node_index);

  // One state per scroll frame with an external id, in index order.
  std::vector<api::ScrollNodeState> get_scroll_node_state() const;

  // Sets the async-zooming flag of the first reference frame animated by `animation_id`; true
  // when the flag changed.
  bool set_async_zooming(const api::PropertyBindingId& animation_id, bool is_zooming);

  void discard_pipeline_scroll_state(api::PipelineId pipeline_id);

  // Fatal for an index outside the tree.
  const SpatialNode& node(SpatialNodeIndex index) const;
  SpatialNode& node(SpatialNodeIndex index);
  const CoordinateSystem& coord_system(CoordinateSystemId id) const;

 private:
  SpatialNode* find_scroll_frame(const api::ExternalScrollId& id);
};

}  // namespace vexil
