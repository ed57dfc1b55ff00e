/*
 * Turns scroll offsets, sticky shifts and frame transforms into the two scale-offsets that map a
 * node into its coordinate system. A node needs update first and then prepare_state_for_children,
 * which hands the result down in a SpatialUpdateState; ancestors must come before descendants,
 * because their sticky shifts and flags are read back through previous_nodes. Scroll and sticky
 * frames stay in the coordinate system they inherit, while a reference frame may append one to the
 * shared coord_systems list and make it current in the state. The scroll methods change only the
 * stored offset, so the transforms follow at the next update.
 */
#include "vexil/src/spatial_node.h"

#include "base/fatal.h"
#include "base/log.h"
#include "vexil/src/scene.h"
#include "vexil_api/src/messages.h"

#include <cmath>

namespace vexil {
namespace {

using geom::LayoutRect;
using geom::LayoutTransform;
using geom::LayoutVector;

constexpr std::string_view kLogTarget = "vexil::spatial_node";

// The span holds just the nodes before the one being updated, so this check also catches a parent
// index that is not smaller than the node's own.
const SpatialNode& node_at(std::span<const SpatialNode> nodes, SpatialNodeIndex index) {
  if (index.value >= nodes.size()) {
    fatalf("index out of bounds: the len is {} but the index is {}", nodes.size(), index.value);
  }
  return nodes[index.value];
}

// The returned reference points into the vector and is invalid once a system is appended.
const CoordinateSystem& system_at(const std::vector<CoordinateSystem>& systems,
                                  CoordinateSystemId id) {
  if (id.value >= systems.size()) {
    fatalf("index out of bounds: the len is {} but the index is {}", systems.size(), id.value);
  }
  return systems[id.value];
}

// One axis of an offset snapped to device pixels at `scale` layout-to-system and `device_scale`
// device pixels per system pixel. A zero scale (and a device scale that is not a positive number)
// leaves the value as it is rather than dividing by zero.
float snap_axis(float v, float scale, float device_scale) {
  // The negated comparison also catches a NaN device scale, which a plain `<= 0` test would let
  // through.
  if (scale == 0.0f || !(device_scale > 0.0f) || !std::isfinite(device_scale)) return v;
  // With v = 10.3, scale 1 and device scale 2, 20.6 device pixels become 21 and the result is
  // 10.5. Adding a half before the floor sends halves upward, so -0.5 becomes 0, unlike std::round
  // in scroll.
  return std::floor(v * scale * device_scale + 0.5f) / device_scale / scale;
}

// Only the scale of `so` takes part, so the length of the offset is snapped and not its final
// position. The result is still in the source space of `so`, as offset_by expects.
LayoutVector snap_offset(const LayoutVector& v, const ScaleOffset& so, float device_scale) {
  return {snap_axis(v.x, so.scale.x, device_scale), snap_axis(v.y, so.scale.y, device_scale)};
}

// `so` moved by v taken in its source space: scale unchanged, offset = so offset + so scale × v.
ScaleOffset offset_by(const ScaleOffset& so, const LayoutVector& v) {
  return ScaleOffset{so.scale, {so.offset.x + so.scale.x * v.x, so.offset.y + so.scale.y * v.y}};
}

// A matrix as `FastTransform::from_matrix` classifies it: a translation up to ε becomes the exact
// translation. Composing in this form gives the fast transform's results without the inverses it
// would work out at every step, which the update never reads.
LayoutTransform fast_matrix(const LayoutTransform& m) {
  if (MatrixHelpers::is_simple_2d_translation(m))
    return LayoutTransform::translation(m.m41, m.m42, 0);
  return m;
}

// Sticky shift along one axis: the low edge rule (top or left), then the high edge rule (bottom
// or right) unless the low rule already pushed the content, then the clamp of the total shift.
float sticky_axis(std::optional<float> low_margin, std::optional<float> high_margin, float r_min,
                  float r_max, float v_min, float v_max, float previous,
                  const api::StickyOffsetRange& bounds) {
  // `o` is the change on top of `previous`, which the rectangle passed in already contains.
  float o = 0.0f;
  if (low_margin) {
    const float t = v_min + *low_margin;
    if (r_min < t) {
      // With the viewport starting at 0, a margin of 10 and r_min at -30, the content moves by 40
      // to sit at 10.
      o = t - r_min;
    } else if (r_min > t && previous > 0.0f) {
      // The content has more room than it needs, so part of the earlier shift is taken back, but
      // not more than was applied. With previous 20, r_min 25 and t 10, the change is -15 and a
      // total shift of 5 remains.
      o = std::max(t - r_min, -previous);
    }
  }
  // The test is on the total shift, so the high edge is ignored while the low edge still holds the
  // content with a positive shift.
  if (o + previous <= 0.0f && high_margin) {
    const float b = v_max - *high_margin;
    if (r_max > b) {
      // With the viewport ending at 100, a margin of 10 and r_max at 120, the change is -30.
      o = b - r_max;
    } else if (previous < 0.0f && r_max < b) {
      // The mirror of the low edge case: a negative earlier shift is undone at most back to zero.
      o = std::min(b - r_max, -previous);
    }
  }
  // The bounds apply to the total, and `previous` is then removed because the content already has
  // it. With o = 40, previous 5 and bounds 0 to 25, the total of 45 is cut to 25 and 20 is
  // returned.
  return std::min(std::max(o + previous, bounds.min), bounds.max) - previous;
}

}  // namespace

// With outer scale 2 and offset 10, and inner scale 3 and offset 5, the result is scale 6 and
// offset 20. The order matters: swapping the arguments gives offset 35.
ScaleOffset accumulate_scale_offset(const ScaleOffset& outer, const ScaleOffset& inner) {
  return ScaleOffset{{outer.scale.x * inner.scale.x, outer.scale.y * inner.scale.y},
                     {outer.offset.x + outer.scale.x * inner.offset.x,
                      outer.offset.y + outer.scale.y * inner.offset.y}};
}

LayoutVector StickyFrameData::calculate_sticky_offset(const LayoutVector& viewport_scroll_offset,
                                                      const LayoutRect& viewport_rect) const {
  // Without this exit the clamp in sticky_axis could still move a frame that has no margins, if
  // its bounds exclude the shift already applied.
  if (!margins.top && !margins.right && !margins.bottom && !margins.left) return {};
  // The content is moved by the scroll offset while the viewport stays put, so both can be
  // compared in the same space.
  const LayoutRect r = frame_rect.translate(viewport_scroll_offset);
  const float y =
      sticky_axis(margins.top, margins.bottom, r.min_y(), r.max_y(), viewport_rect.min_y(),
                  viewport_rect.max_y(), previously_applied_offset.y, vertical_offset_bounds);
  const float x =
      sticky_axis(margins.left, margins.right, r.min_x(), r.max_x(), viewport_rect.min_x(),
                  viewport_rect.max_x(), previously_applied_offset.x, horizontal_offset_bounds);
  return {x, y};
}

SpatialNode SpatialNode::new_scroll_frame(
    api::PipelineId pipeline_id, SpatialNodeIndex parent_index,
    std::optional<api::ExternalScrollId> external_id, const geom::LayoutRect& frame_rect,
    const geom::LayoutSize& content_size, api::ScrollSensitivity scroll_sensitivity,
    ScrollFrameKind frame_kind, const geom::LayoutVector& external_scroll_offset) {
  // Written as a comparison so that a NaN extent gives 0, not NaN.
  auto scrollable = [](float content, float viewport) {
    const float d = content - viewport;
    return d > 0.0f ? d : 0.0f;
  };
  ScrollFrameData data;
  data.external_id = external_id;
  data.viewport_rect = frame_rect;
  data.scrollable_size = {scrollable(content_size.width, frame_rect.width()),
                          scrollable(content_size.height, frame_rect.height())};
  data.external_scroll_offset = external_scroll_offset;
  // The sum of offset and external offset therefore starts at zero, which is the position that
  // set_scroll_origin gives for an origin of zero.
  data.offset = -external_scroll_offset;
  data.scroll_sensitivity = scroll_sensitivity;
  data.frame_kind = frame_kind;

  SpatialNode node;
  node.node_type = data;
  node.pipeline_id = pipeline_id;
  node.parent = parent_index;
  return node;
}

SpatialNode SpatialNode::new_reference_frame(
    std::optional<SpatialNodeIndex> parent_index, api::TransformStyle transform_style,
    const api::PropertyBinding<geom::LayoutTransform>& source_transform,
    const api::ReferenceFrameKind& kind, const geom::LayoutVector& origin_in_parent_reference_frame,
    api::PipelineId pipeline_id) {
  SpatialNode node;
  // The final `true` marks the frame invertible; update_reference_frame is where it can be
  // cleared.
  node.node_type = ReferenceFrameData{kind, source_transform, origin_in_parent_reference_frame,
                                      transform_style, true};
  node.pipeline_id = pipeline_id;
  node.parent = parent_index;
  return node;
}

SpatialNode SpatialNode::new_sticky_frame(SpatialNodeIndex parent_index,
                                          StickyFrameData sticky_frame,
                                          api::PipelineId pipeline_id) {
  SpatialNode node;
  node.node_type = std::move(sticky_frame);
  node.pipeline_id = pipeline_id;
  node.parent = parent_index;
  return node;
}

// The identity transforms replace values from an earlier update, so they must not be used as a
// real mapping; readers have to check `invertible`. The coordinate system id still names the
// system current in the state.
void SpatialNode::mark_non_invertible(const SpatialUpdateState& state) {
  invertible = false;
  viewport_transform = ScaleOffset::identity();
  content_transform = ScaleOffset::identity();
  coordinate_system_id = state.current_coordinate_system_id;
}

void SpatialNode::update(SpatialUpdateState& state, std::vector<CoordinateSystem>& coord_systems,
                         float global_device_pixel_scale, const SceneProperties& scene_properties,
                         std::span<const SpatialNode> previous_nodes) {
  // One singular ancestor switches off the whole subtree, and no coordinate systems are added for
  // it.
  if (!state.invertible) {
    mark_non_invertible(state);
  } else if (ReferenceFrameData* info = as_reference_frame()) {
    update_reference_frame(*info, state, coord_systems, global_device_pixel_scale, scene_properties,
                           previous_nodes);
  } else {
    LayoutVector sticky_offset;
    if (const StickyFrameData* sticky = as_sticky_frame()) {
      sticky_offset = sticky->calculate_sticky_offset(state.nearest_scrolling_ancestor_offset,
                                                      state.nearest_scrolling_ancestor_viewport);
    }
    const ScaleOffset& so = state.coordinate_system_relative_scale_offset;
    // The state carries unsnapped sums, and snapping is applied to the total. Rounding each nested
    // frame on its own would let the errors add up.
    const LayoutVector a = state.parent_accumulated_scroll_offset + sticky_offset;
    viewport_transform = offset_by(so, snap_offset(a, so, global_device_pixel_scale));
    LayoutVector b = a;
    // The scroll frame's own offset moves its content but not its viewport. With unit scale,
    // nothing inherited and an offset of -40, the viewport stays at 0 and the content lands at
    // -40. For a sticky frame both transforms are equal.
    if (const ScrollFrameData* scrolling = as_scroll_frame()) b = a + scrolling->offset;
    content_transform = offset_by(so, snap_offset(b, so, global_device_pixel_scale));
    if (auto* sticky = std::get_if<StickyFrameData>(&node_type)) {
      // Stored for prepare_state_for_children and for scroll-relative descendants, which read it
      // later in the same pass.
      sticky->current_offset = sticky_offset;
    }
    coordinate_system_id = state.current_coordinate_system_id;
    invertible = true;
  }

  // The kind follows the coordinate system on every path, so that it is never left over from an
  // earlier frame.
  transform_kind = coordinate_system_id == kRootCoordinateSystemId ? TransformKind::AxisAligned
                                                                   : TransformKind::Complex;
  is_ancestor_or_self_zooming = is_async_zooming;
  if (parent && !is_ancestor_or_self_zooming) {
    // The parent has already been updated and its flag covers its own ancestors, so one lookup is
    // enough.
    is_ancestor_or_self_zooming = node_at(previous_nodes, *parent).is_ancestor_or_self_zooming;
  }
}

// Builds the matrix from the frame into its parent reference frame, then tries to express it as a
// scale-offset in the current coordinate system. When that fails, the frame starts a new system
// and changes `state` so that its descendants use it.
void SpatialNode::update_reference_frame(ReferenceFrameData& info, SpatialUpdateState& state,
                                         std::vector<CoordinateSystem>& coord_systems,
                                         float global_device_pixel_scale,
                                         const SceneProperties& scene_properties,
                                         std::span<const SpatialNode> previous_nodes) {
  // A frame that once had a singular world transform stays non-invertible for the life of the
  // scene, even if its animated transform recovers.
  if (!info.invertible) {
    mark_non_invertible(state);
    return;
  }

  LayoutTransform source_transform =
      fast_matrix(scene_properties.resolve_layout_transform(info.source_transform));

  if (const auto* relative = std::get_if<api::ReferenceFrameKind::ScrollRelative>(&info.kind.value);
      relative && relative->scroll_id) {
    // The scroll position between this frame and the named scroll frame; the source transform is
    // applied about it.
    LayoutVector scroll_offset;
    std::optional<SpatialNodeIndex> current = parent;
    while (current) {
      const SpatialNode& node = node_at(previous_nodes, *current);
      // Offsets above the nearest reference frame belong to another space, so the walk ends here
      // even if the named scroll frame was not found.
      if (node.as_reference_frame()) break;
      if (const ScrollFrameData* scrolling = node.as_scroll_frame()) {
        // The named frame's own scroll offset is left out of the sum.
        if (scrolling->external_id == relative->scroll_id) break;
        // The stored offset starts at minus the external one, so the sum is the movement since
        // then: offset -70 with external 50 counts as -20.
        scroll_offset += scrolling->offset + scrolling->external_scroll_offset;
      } else if (const StickyFrameData* sticky = node.as_sticky_frame()) {
        scroll_offset += sticky->current_offset;
      }
      current = node.parent;
    }
    // A point p goes to T(p + s) - s. With s = -30 and a scale of 2, the point at 30 stays in
    // place, so the scale is centred there.
    source_transform = fast_matrix(
        fast_matrix(source_transform.pre_translate(scroll_offset)).post_translate(-scroll_offset));
  }

  const ScaleOffset& state_so = state.coordinate_system_relative_scale_offset;
  // The accumulated scroll is snapped with the same scale-offset as in update, so a frame directly
  // inside a scroll frame moves in step with that frame's content.
  const LayoutTransform m = fast_matrix(
      fast_matrix(source_transform.post_translate(info.origin_in_parent_reference_frame))
          .post_translate(snap_offset(state.parent_accumulated_scroll_offset, state_so,
                                      global_device_pixel_scale)));

  const bool style_preserves_3d = info.transform_style == api::TransformStyle::Preserve3D;
  std::optional<ScaleOffset> m_scale_offset = ScaleOffset::from_transform(m);
  ScaleOffset node_scale_offset;
  // A change between flat and 3D-preserving starts a new system even when the matrix is a plain
  // translation.
  if (style_preserves_3d == state.preserves_3d && m_scale_offset) {
    node_scale_offset = accumulate_scale_offset(state_so, *m_scale_offset);
  } else {
    const LayoutTransform t = m.then(state_so.to_transform<geom::LayoutPixel, geom::LayoutPixel>());
    // This reference must not be used after the push_back below, which may reallocate the list.
    const CoordinateSystem& parent_system =
        system_at(coord_systems, state.current_coordinate_system_id);
    // Flattening affects only the world transform; the system stores the unflattened `t`.
    const LayoutTransform flattened = parent_system.should_flatten ? t.flatten_z_output() : t;
    const geom::LayoutToWorldTransform world = flattened.then(parent_system.world_transform);
    const float det = world.determinant();
    info.invertible = det != 0.0f && !std::isnan(det);

    // Takes effect when a later frame starts its own system inside this one and reads
    // should_flatten.
    const bool flatten =
        info.transform_style == api::TransformStyle::Flat &&
        std::holds_alternative<api::ReferenceFrameKind::Transform>(info.kind.value);
    coord_systems.push_back(
        CoordinateSystem{t, world, state.current_coordinate_system_id, flatten});
    state.current_coordinate_system_id =
        CoordinateSystemId{static_cast<uint32_t>(coord_systems.size() - 1)};
    // The new system has its origin at this frame, and the whole transform is held by the system,
    // so the node itself maps by the identity.
    node_scale_offset = ScaleOffset::identity();
  }

  coordinate_system_id = state.current_coordinate_system_id;
  viewport_transform = node_scale_offset;
  content_transform = node_scale_offset;
  if (info.invertible) {
    invertible = true;
  } else {
    // The system just appended stays in the list, and the node keeps its id.
    mark_non_invertible(state);
  }
}

// Reads the results of update, so it must run after it for the same node.
void SpatialNode::prepare_state_for_children(SpatialUpdateState& state) const {
  if (!invertible) {
    state.invertible = false;
    return;
  }
  std::visit(
      [&](const auto& info) {
        using T = std::decay_t<decltype(info)>;
        if constexpr (std::is_same_v<T, StickyFrameData>) {
          state.parent_accumulated_scroll_offset += info.current_offset;
          // A sticky frame nested in this one then measures its content where the outer shift has
          // put it.
          state.nearest_scrolling_ancestor_offset += info.current_offset;
          state.preserves_3d = false;
        } else if constexpr (std::is_same_v<T, ScrollFrameData>) {
          state.parent_accumulated_scroll_offset += info.offset;
          // Replaced and not added to, because sticky content is measured against the nearest
          // scroll frame alone.
          state.nearest_scrolling_ancestor_offset = info.offset;
          state.nearest_scrolling_ancestor_viewport = info.viewport_rect;
          state.preserves_3d = false;
        } else {
          state.preserves_3d = info.transform_style == api::TransformStyle::Preserve3D;
          // The accumulated scroll is already part of content_transform, so keeping it would count
          // it twice.
          state.parent_accumulated_scroll_offset = LayoutVector::zero();
          state.coordinate_system_relative_scale_offset = content_transform;
          // The rectangle is re-expressed from the new origin: a viewport at y 100 with the
          // frame's origin at y 30 is at 70 for the children.
          state.nearest_scrolling_ancestor_viewport =
              state.nearest_scrolling_ancestor_viewport.translate(
                  -info.origin_in_parent_reference_frame);
        }
      },
      node_type);
}

bool SpatialNode::scroll(const api::ScrollLocation& location) {
  ScrollFrameData* scrolling = as_scroll_frame();
  if (!scrolling) return false;
  const LayoutVector original = scrolling->offset;
  // Whole pixels, halves away from zero.
  const float rounded_y = std::round(scrolling->offset.y);

  if (const auto* delta = std::get_if<api::ScrollLocation::Delta>(&location.value)) {
    // A NaN delta leaves its axis alone instead of turning the offset into NaN for good.
    auto scroll_axis = [](float offset, float d, float scrollable) {
      if (!(scrollable > 0.0f) || std::isnan(d)) return offset;
      // With 100 scrollable, offset -80 and a delta of -50 stop at -100, while a delta of 90 stops
      // at 0.
      return std::max(std::min(offset + d, 0.0f), -scrollable);
    };
    scrolling->offset.x =
        scroll_axis(scrolling->offset.x, delta->delta.x, scrolling->scrollable_size.width);
    scrolling->offset.y =
        scroll_axis(scrolling->offset.y, delta->delta.y, scrolling->scrollable_size.height);
    return scrolling->offset != original;
  }
  if (std::holds_alternative<api::ScrollLocation::Start>(location.value)) {
    // An offset of -0.4 rounds to zero and counts as already at the top, so it is left unchanged.
    if (rounded_y >= 0.0f) return false;
    scrolling->offset.y = 0.0f;
    return true;
  }
  const float end = -scrolling->scrollable_size.height;
  // With 200 scrollable, an offset of -199.6 rounds to -200 and counts as already at the end.
  if (end >= rounded_y) return false;
  scrolling->offset.y = end;
  return true;
}

bool SpatialNode::set_scroll_origin(const geom::LayoutPoint& origin, api::ScrollClamping clamping) {
  ScrollFrameData* scrolling = as_scroll_frame();
  if (!scrolling) {
    log::logf(log::Level::Warn, kLogTarget, "Tried to scroll a non-scroll node.");
    return false;
  }
  const geom::LayoutSize& scrollable = scrolling->scrollable_size;
  LayoutVector normalized;
  switch (clamping) {
    case api::ScrollClamping::ToContentBounds:
      if (scrollable.width <= 0.0f && scrollable.height <= 0.0f) return false;
      // Origins are positive and offsets negative: origin 120 with 100 scrollable gives -100. The
      // outer min keeps the value from going above zero if a scrollable size were negative.
      normalized = {std::min(-std::min(std::max(origin.x, 0.0f), scrollable.width), 0.0f),
                    std::min(-std::min(std::max(origin.y, 0.0f), scrollable.height), 0.0f)};
      break;
    case api::ScrollClamping::NoClamping: normalized = -origin.to_vector(); break;
  }
  // Takes the external offset out again, so -100 with an external offset of 30 is stored as -130.
  LayoutVector new_offset = normalized - scrolling->external_scroll_offset;
  // An origin component that is not a number keeps its axis where it is.
  if (std::isnan(origin.x)) new_offset.x = scrolling->offset.x;
  if (std::isnan(origin.y)) new_offset.y = scrolling->offset.y;
  // Must follow the NaN replacement, since a NaN component compares unequal and would be stored as
  // a change.
  if (new_offset == scrolling->offset) return false;
  scrolling->offset = new_offset;
  return true;
}

void SpatialNode::apply_old_scrolling_state(const ScrollFrameData& old_scroll_info) {
  ScrollFrameData* scrolling = as_scroll_frame();
  if (!scrolling) return;
  scrolling->offset = old_scroll_info.offset + scrolling->external_scroll_offset -
                      old_scroll_info.external_scroll_offset;
}

}  // namespace vexil
