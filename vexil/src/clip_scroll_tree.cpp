/*
 * Stores a scene's frames as a flat vector in which a node's index is its identity, and derives
 * transforms from it. Nodes are appended parent first, after which update_tree walks them from the
 * root and refreshes their transforms and the list of coordinate systems. The mapping queries
 * combine a node's scale-offset with the matrices of those systems, so they need an update_tree
 * after the last change. Scrolling only edits node state. When a scene is replaced, drain empties
 * the old tree and finalize_and_apply_pending_scroll_offsets feeds the result into the new one,
 * matching scroll frames by external id.
 */
#include "vexil/src/clip_scroll_tree.h"

#include "base/fatal.h"
#include "vexil/src/scene.h"
#include "vexil_api/src/messages.h"

namespace vexil {
namespace {

[[noreturn]] void index_out_of_bounds(size_t len, uint32_t index) {
  fatalf("index out of bounds: the len is {} but the index is {}", len, index);
}

// The node's own scale-offset towards its snapping transform: a plain reference-frame transform
// that is a 2D scale and translation (none when it is not), placed at the frame's origin; the
// identity for an animated reference frame and for scroll and sticky frames.
std::optional<ScaleOffset> own_snapping_scale_offset(const SpatialNode& node) {
  const ReferenceFrameData* info = node.as_reference_frame();
  // The snapping transform is worked out once, when the node is added, so a value that can change
  // between frames contributes the identity here.
  if (!info || info->source_transform.is_binding()) return ScaleOffset::identity();
  std::optional<ScaleOffset> so = ScaleOffset::from_transform(info->source_transform.value);
  if (!so) return std::nullopt;
  so->offset.x += info->origin_in_parent_reference_frame.x;
  so->offset.y += info->origin_in_parent_reference_frame.y;
  return so;
}

}  // namespace

const SpatialNode& ClipScrollTree::node(SpatialNodeIndex index) const {
  if (index.value >= spatial_nodes.size()) index_out_of_bounds(spatial_nodes.size(), index.value);
  return spatial_nodes[index.value];
}

SpatialNode& ClipScrollTree::node(SpatialNodeIndex index) {
  if (index.value >= spatial_nodes.size()) index_out_of_bounds(spatial_nodes.size(), index.value);
  return spatial_nodes[index.value];
}

const CoordinateSystem& ClipScrollTree::coord_system(CoordinateSystemId id) const {
  if (id.value >= coord_systems.size()) index_out_of_bounds(coord_systems.size(), id.value);
  return coord_systems[id.value];
}

SpatialNodeIndex ClipScrollTree::add_spatial_node(SpatialNode node) {
  // The index is the size before the push, so nothing may be appended between this line and the
  // push_back below.
  const SpatialNodeIndex index{static_cast<uint32_t>(spatial_nodes.size())};

  std::optional<ScaleOffset> parent_snapping = ScaleOffset::identity();
  if (node.parent) {
    // This reference points into spatial_nodes and is used up before the push_back, which may
    // reallocate the vector. A parent index that is not in the tree yet is fatal here.
    SpatialNode& parent = this->node(*node.parent);
    parent.children.push_back(index);
    parent_snapping = parent.snapping_transform;
  }
  // Having no snapping transform is inherited: once one ancestor is not a plain 2D scale and
  // translation, every node added below it has none either, whatever its own transform.
  node.snapping_transform = std::nullopt;
  if (parent_snapping) {
    if (std::optional<ScaleOffset> own = own_snapping_scale_offset(node)) {
      node.snapping_transform = accumulate_scale_offset(*parent_snapping, *own);
    }
  }

  spatial_nodes.push_back(std::move(node));
  return index;
}

void ClipScrollTree::update_tree(const geom::WorldPoint& pan, float global_device_pixel_scale,
                                 const SceneProperties& scene_properties) {
  if (spatial_nodes.empty()) return;

  // The systems are rebuilt from nothing, with the root first so that it gets index 0. Ids and
  // references obtained before this call must not be used with the new list.
  coord_systems.clear();
  coord_systems.push_back(CoordinateSystem::root());

  // The pan enters as the root's offset into the root system, so that it moves every node while
  // the root system itself stays the identity.
  SpatialUpdateState root_state;
  root_state.coordinate_system_relative_scale_offset = ScaleOffset{{1.0f, 1.0f}, {pan.x, pan.y}};

  nodes_to_update.clear();
  // Nodes are reached only through child lists starting at node 0, so a second node without a
  // parent would not be updated.
  nodes_to_update.emplace_back(kRootSpatialNodeIndex, root_state);
  while (!nodes_to_update.empty()) {
    // The entry is copied out because pop_back destroys it and the pushes below may move the
    // storage.
    auto [index, state] = nodes_to_update.back();
    nodes_to_update.pop_back();

    SpatialNode& current = node(index);
    // The node sees only the nodes before it in the vector. Its ancestors are among them, and they
    // are already updated because a child is pushed only after its parent's update.
    current.update(state, coord_systems, global_device_pixel_scale, scene_properties,
                   std::span<const SpatialNode>(spatial_nodes.data(), index.value));
    if (current.children.empty()) continue;

    // Turns the state this node received into the one its children receive; each child then gets
    // its own copy, so siblings do not affect one another.
    current.prepare_state_for_children(state);
    // Reverse order on the stack: children are updated in their order, depth first.
    for (auto child = current.children.rbegin(); child != current.children.rend(); ++child) {
      nodes_to_update.emplace_back(*child, state);
    }
  }
}

LayoutMapping ClipScrollTree::get_relative_transform(SpatialNodeIndex child_index,
                                                     SpatialNodeIndex parent_index) const {
  // Parents precede children, so an ancestor never has the larger index. This catches swapped
  // arguments but does not prove ancestry.
  if (child_index < parent_index) fatal("assertion failed: child_index.0 >= parent_index.0");
  const SpatialNode& child = node(child_index);
  const SpatialNode& parent = node(parent_index);
  if (child_index == parent_index) return {LayoutMapping::Local{}};

  // A content transform takes a node's space into its coordinate system, so its inverse leads from
  // the system back into the node. With scales of 2 and offsets of 30 for the child and 10 for the
  // parent, child x = 5 is 40 in the system and (40 - 10) / 2 = 15 in the parent.
  const ScaleOffset parent_inverse = parent.content_transform.inverse();
  if (child.coordinate_system_id == parent.coordinate_system_id) {
    return {accumulate_scale_offset(parent_inverse, child.content_transform)};
  }

  geom::LayoutTransform m =
      child.content_transform.to_transform<geom::LayoutPixel, geom::LayoutPixel>();
  CoordinateSystemId system_id = child.coordinate_system_id;
  // Climbs one coordinate system per turn until it reaches the parent's. Flattening has to come
  // before the step to the next system, since it drops the depth produced so far. Running out of
  // systems means the target is not above the child, which is fatal.
  while (system_id != parent.coordinate_system_id) {
    const CoordinateSystem& system = coord_system(system_id);
    if (system.should_flatten) m = m.flatten_z_output();
    if (!system.parent) fatal("invalid parent!");
    m = m.then(system.transform);
    system_id = *system.parent;
  }
  return {m.then(parent_inverse.to_transform<geom::LayoutPixel, geom::LayoutPixel>())};
}

WorldMapping ClipScrollTree::get_world_transform_impl(SpatialNodeIndex index,
                                                      TransformScroll scroll) const {
  const SpatialNode& n = node(index);
  const ScaleOffset& so =
      scroll == TransformScroll::Scrolled ? n.content_transform : n.viewport_transform;
  // In the root system the scale-offset already ends in world space, so no matrix is needed.
  if (n.coordinate_system_id == kRootCoordinateSystemId) {
    // The root is Local unless a pan moved it.
    if (index == kRootSpatialNodeIndex && so == ScaleOffset::identity()) {
      return {WorldMapping::Local{}};
    }
    return {so};
  }
  // The system's world_transform covers the whole way to the world in one step, so there is no
  // climb as in get_relative_transform.
  const CoordinateSystem& system = coord_system(n.coordinate_system_id);
  return {so.to_transform<geom::LayoutPixel, geom::LayoutPixel>().then(system.world_transform)};
}

VisibleFace ClipScrollTree::get_local_visible_face(SpatialNodeIndex index) const {
  const SpatialNode& n = node(index);
  if (!n.parent) return VisibleFace::Front;
  const LayoutMapping mapping = get_relative_transform(index, *n.parent);
  // Local and scale-offset mappings hold no matrix and count as front. Even a mirroring scale such
  // as -1 in x leaves the plane's z direction alone.
  const geom::LayoutTransform* m = mapping.as_transform();
  // The sign of the inverse's m33: the determinant times the cofactor of m33.
  if (m && m->is_backface_visible()) return VisibleFace::Back;
  return VisibleFace::Front;
}

CarriedScrollStates ClipScrollTree::drain() {
  CarriedScrollStates carried;
  // The nodes move to a local vector first, so the scroll data can be moved out of them while the
  // tree itself is already empty.
  std::vector<SpatialNode> nodes = std::move(spatial_nodes);
  spatial_nodes.clear();
  for (SpatialNode& n : nodes) {
    // The discard set must be read before it is cleared below. It applies to one drain only.
    if (pipelines_to_discard.contains(n.pipeline_id)) continue;
    ScrollFrameData* scrolling = n.as_scroll_frame();
    if (!scrolling || !scrolling->external_id) continue;
    carried.scroll_states.insert_or_assign(*scrolling->external_id, std::move(*scrolling));
  }
  coord_systems.clear();
  pipelines_to_discard.clear();
  carried.pending_scroll_offsets = std::move(pending_scroll_offsets);
  // A moved-from map has an unspecified content, so it is cleared explicitly.
  pending_scroll_offsets.clear();
  return carried;
}

void ClipScrollTree::finalize_and_apply_pending_scroll_offsets(CarriedScrollStates old_states) {
  // Old offsets are restored before the pending origins are applied, so an explicit request wins
  // over the carried position. If an id is duplicated, each of its frames gets the old state, but
  // only the first gets the pending origin.
  for (SpatialNode& n : spatial_nodes) {
    const ScrollFrameData* scrolling = n.as_scroll_frame();
    if (!scrolling || !scrolling->external_id) continue;
    auto old = old_states.scroll_states.find(*scrolling->external_id);
    if (old != old_states.scroll_states.end()) n.apply_old_scrolling_state(old->second);
  }
  for (auto& [id, pending] : old_states.pending_scroll_offsets) {
    if (SpatialNode* target = find_scroll_frame(id)) {
      target->set_scroll_origin(pending.origin, pending.clamping);
    } else {
      // try_emplace keeps a request already made on this tree, which is newer than the carried
      // one.
      pending_scroll_offsets.try_emplace(id, pending);
    }
  }
}

SpatialNode* ClipScrollTree::find_scroll_frame(const api::ExternalScrollId& id) {
  for (SpatialNode& n : spatial_nodes) {
    const ScrollFrameData* scrolling = n.as_scroll_frame();
    // An empty external_id never equals an id, so frames without one cannot match. The returned
    // pointer is valid only until the node vector changes.
    if (scrolling && scrolling->external_id == id) return &n;
  }
  return nullptr;
}

bool ClipScrollTree::scroll_node_with_id(const geom::LayoutPoint& origin,
                                         const api::ExternalScrollId& id,
                                         api::ScrollClamping clamping) {
  if (SpatialNode* target = find_scroll_frame(id)) {
    return target->set_scroll_origin(origin, clamping);
  }
  // A repeated request for a missing id replaces the earlier one, so only the latest origin is
  // kept.
  pending_scroll_offsets.insert_or_assign(id, PendingScrollOffset{origin, clamping});
  return false;
}

bool ClipScrollTree::scroll_from_node(const api::ScrollLocation& location,
                                      std::optional<SpatialNodeIndex> node_index) {
  // Scene building always adds the root scroll frame; a tree without one has nothing to scroll.
  if (spatial_nodes.size() <= kRootScrollNodeIndex.value) return false;

  // The fallback is used even if the root scroll frame is itself not sensitive to input.
  SpatialNodeIndex chosen = kRootScrollNodeIndex;
  std::optional<SpatialNodeIndex> current = node_index;
  while (current) {
    const SpatialNode& n = node(*current);
    const ScrollFrameData* scrolling = n.as_scroll_frame();
    if (scrolling && scrolling->sensitive_to_input_events()) {
      chosen = *current;
      break;
    }
    current = n.parent;
  }
  return node(chosen).scroll(location);
}

std::vector<api::ScrollNodeState> ClipScrollTree::get_scroll_node_state() const {
  std::vector<api::ScrollNodeState> result;
  for (const SpatialNode& n : spatial_nodes) {
    const ScrollFrameData* scrolling = n.as_scroll_frame();
    if (!scrolling || !scrolling->external_id) continue;
    // The external part is taken out of the reported value: an offset of 150 with an external
    // offset of 50 is reported as 100.
    result.push_back(api::ScrollNodeState{*scrolling->external_id,
                                          scrolling->offset - scrolling->external_scroll_offset});
  }
  return result;
}

bool ClipScrollTree::set_async_zooming(const api::PropertyBindingId& animation_id,
                                       bool is_zooming) {
  for (SpatialNode& n : spatial_nodes) {
    const ReferenceFrameData* info = n.as_reference_frame();
    if (!info || !info->source_transform.is_binding() ||
        !(info->source_transform.id == animation_id)) {
      continue;
    }
    // The first matching frame decides the result; later frames bound to the same id are not
    // looked at.
    if (n.is_async_zooming == is_zooming) return false;
    n.is_async_zooming = is_zooming;
    return true;
  }
  return false;
}

void ClipScrollTree::discard_pipeline_scroll_state(api::PipelineId pipeline_id) {
  // Nothing changes until the next drain; the pipeline's frames keep their offsets in this tree.
  pipelines_to_discard.insert(pipeline_id);
}

}  // namespace vexil
