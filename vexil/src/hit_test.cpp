/*
 * Answers which items lie under a point by walking the scene's items from last to first and
 * testing each in its own node's space. The constructor flattens the spatial tree into a per-node
 * array of ready-made transforms, so queries need no tree walk. A query first resolves its point
 * to world space, then maps it into each item's node, checks the two rectangles, and last the clip
 * chains, which are evaluated in their own nodes' spaces. Clip answers are kept in the query
 * object, so items that share chains share the work.
 */
#include "vexil/src/hit_test.h"

#include <algorithm>

#include "base/fatal.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/intern.h"
#include "vexil/src/spatial_node.h"
#include "vexil_api/src/messages.h"

namespace vexil {

namespace {

using LayoutToWorld = FastTransform<geom::LayoutPixel, geom::WorldPixel>;

// A world point in the source space of `transform`; none when the transform cannot be inverted
// or puts the point behind the viewer.
std::optional<geom::LayoutPoint> map_into(const LayoutToWorld& transform,
                                          const geom::WorldPoint& p) {
  // A pure offset is inverted by subtraction, so this path never fails: with offset (10, 20),
  // world (15, 50) becomes (5, 30).
  if (const LayoutToWorld::Offset* o = transform.as_offset()) {
    return geom::LayoutPoint{p.x - o->offset.x, p.y - o->offset.y};
  }
  const auto& inverse = transform.as_transform()->inverse;
  if (!inverse) return std::nullopt;
  const auto& m = *inverse;
  const float w = m.m14 * p.x + m.m24 * p.y + m.m44;
  // The negated comparison also rejects a NaN w, and rejecting zero keeps the divisions below
  // defined. With w = 2, numerators (40, 10) give the point (20, 5).
  if (!(w > 0.0f)) return std::nullopt;
  return geom::LayoutPoint{(m.m11 * p.x + m.m21 * p.y + m.m41) / w,
                           (m.m12 * p.x + m.m22 * p.y + m.m42) / w};
}

// A point of the source space of `transform` in world space; the point itself, reinterpreted,
// when the transform puts it behind the viewer.
geom::WorldPoint map_out_of(const LayoutToWorld& transform, const geom::WorldPoint& p) {
  if (const LayoutToWorld::Offset* o = transform.as_offset()) {
    return {p.x + o->offset.x, p.y + o->offset.y};
  }
  const auto& m = transform.as_transform()->transform;
  const float w = m.m14 * p.x + m.m24 * p.y + m.m44;
  if (!(w > 0.0f)) return p;
  return {(m.m11 * p.x + m.m21 * p.y + m.m41) / w, (m.m12 * p.x + m.m22 * p.y + m.m42) / w};
}

// The sum of the external scroll offsets from the node up to its nearest reference frame.
geom::LayoutVector external_scroll_offset(const ClipScrollTree& tree, SpatialNodeIndex index) {
  // A reference frame ends the walk before anything of its own is added, so a node that is one
  // yields the starting sum. Nodes of other kinds add nothing and are passed through. A scroll
  // frame with offset (0, 10) inside one with (0, 5) gives (0, 15).
  geom::LayoutVector sum;
  std::optional<SpatialNodeIndex> current = index;
  while (current) {
    const SpatialNode& node = tree.node(*current);
    if (node.as_reference_frame()) break;
    if (const ScrollFrameData* scroll = node.as_scroll_frame()) {
      sum = sum + scroll->external_scroll_offset;
    }
    current = node.parent;
  }
  return sum;
}

// The clip chains of an item: its range of the scene's roots. A reversed range or one beyond the
// roots is fatal.
std::span<const ClipChainId> item_clip_chains(const HitTestingScene& scene,
                                              const HitTestingItem& item) {
  const uint32_t start = item.clip_chain_range_start;
  const uint32_t end = item.clip_chain_range_end;
  // This must come before the subtraction below, which is unsigned and would wrap for a reversed
  // range. Equal bounds are valid and give an empty span; 3 and 5 give the roots at 3 and 4.
  if (start > end) fatalf("slice index starts at {} but ends at {}", start, end);
  if (end > scene.clip_chain_roots.size()) {
    fatalf("range end index {} out of range for slice of length {}", end,
           scene.clip_chain_roots.size());
  }
  return std::span<const ClipChainId>(scene.clip_chain_roots).subspan(start, end - start);
}

// An offset-only transform can't turn an item round, and one without an inverse counts as not
// hidden. A half turn about the y axis has m33 = -1 in its inverse, so such an item is hidden
// unless its back face is visible.
bool is_backface_hidden(const HitTestingItem& item, const LayoutToWorld& transform) {
  if (item.is_backface_visible) return false;
  const LayoutToWorld::Transform* t = transform.as_transform();
  return t && t->inverse && t->inverse->m33 < 0.0f;
}

}  // namespace

// Each shape is reduced to an inside test, which the mode then keeps or inverts: a point inside a
// rectangle survives `Clip` and fails the other mode. `Invalid` has no mode and keeps every point.
bool HitTestRegion::contains(const geom::LayoutPoint& point) const {
  const auto keep = [](bool inside, api::ClipMode mode) {
    return mode == api::ClipMode::Clip ? inside : !inside;
  };
  return std::visit(
      [&](const auto& region) {
        using T = std::decay_t<decltype(region)>;
        if constexpr (std::is_same_v<T, Invalid>) {
          return true;
        } else if constexpr (std::is_same_v<T, Rectangle>) {
          return keep(region.rect.contains(point), region.mode);
        } else {
          return keep(rounded_rectangle_contains_point(point, region.rect, region.radii),
                      region.mode);
        }
      },
      value);
}

// The relative flag has an effect only together with a pipeline; otherwise the point is taken as
// world pixels already. Both query methods call this first and return an empty answer when it
// gives none.
std::optional<geom::WorldPoint> HitTest::get_absolute_point(const HitTester& hit_tester) const {
  if (!(flags & api::kHitTestPointRelativeToPipelineViewport) || !pipeline_id) return point;
  const auto root = hit_tester.pipeline_root_nodes.find(*pipeline_id);
  if (root == hit_tester.pipeline_root_nodes.end()) return std::nullopt;
  return map_out_of(hit_tester.spatial_node(root->second).world_viewport_transform, point);
}

// The public constructor delegates here and then fills `clip_chains`. The transforms are copied
// out of the tree as it is now, so a later change to the tree doesn't reach this tester.
HitTester::HitTester(std::shared_ptr<const HitTestingScene> scene,
                     const ClipScrollTree& clip_scroll_tree)
    : scene(std::move(scene)) {
  spatial_nodes.reserve(clip_scroll_tree.spatial_nodes.size());
  for (uint32_t i = 0; i < clip_scroll_tree.spatial_nodes.size(); ++i) {
    const SpatialNodeIndex index{i};
    const SpatialNode& node = clip_scroll_tree.spatial_nodes[i];
    // `try_emplace` leaves an existing entry alone, so ascending order makes the first node seen
    // for a pipeline its root. If nodes 0, 1 and 4 share a pipeline, the entry stays 0.
    pipeline_root_nodes.try_emplace(node.pipeline_id, index);
    spatial_nodes.push_back({
        node.pipeline_id,
        clip_scroll_tree.get_world_transform_impl(index, TransformScroll::Scrolled)
            .into_fast_transform(),
        clip_scroll_tree.get_world_transform_impl(index, TransformScroll::Unscrolled)
            .into_fast_transform(),
        external_scroll_offset(clip_scroll_tree, index),
    });
  }
}

const HitTestSpatialNode& HitTester::spatial_node(SpatialNodeIndex index) const {
  if (index.value >= spatial_nodes.size()) {
    fatal_index_out_of_bounds(spatial_nodes.size(), index.value);
  }
  return spatial_nodes[index.value];
}

// The cache is keyed by chain alone and not by point, so one `HitTest` must be used with a single
// world point; another point would get the earlier answers.
bool HitTester::is_point_clipped_in_for_clip_chain(const geom::WorldPoint& point,
                                                   ClipChainId clip_chain_id, HitTest& test) const {
  if (test.clip_chain_cache.size() < clip_chains.size()) {
    test.clip_chain_cache.resize(clip_chains.size(), ClipChainState::Unknown);
  }
  const auto node_of = [this](ClipChainId id) -> const HitTestClipChainNode& {
    // The bounds check also protects the cache lookup in the walk below, since the cache is at
    // least as long as `clip_chains`.
    if (id.value >= clip_chains.size()) fatal_index_out_of_bounds(clip_chains.size(), id.value);
    return clip_chains[id.value];
  };

  // Walk up to the root or to the first answered node, then answer the nodes on the way back
  // down: a node is clipped in when its parent is and its own clip keeps the point. Iterative,
  // so that a long chain cannot exhaust the stack.
  std::vector<ClipChainId>& unanswered = test.clip_chain_path;
  unanswered.clear();
  // An empty chain, where the starting id is `NONE`, skips both loops and counts as clipped in.
  ClipChainState state = ClipChainState::ClippedIn;
  for (ClipChainId id = clip_chain_id; id != ClipChainId::NONE;) {
    const HitTestClipChainNode& node = node_of(id);
    if (test.clip_chain_cache[id.value] != ClipChainState::Unknown) {
      state = test.clip_chain_cache[id.value];
      break;
    }
    unanswered.push_back(id);
    id = node.parent_clip_chain_id;
  }
  // The list runs from the item's end towards the root, so reversing it answers parents first. For
  // C with parent B with parent A, where A is cached as clipped in and B's region rejects the
  // point, B and C are both stored as clipped out, and C's region is never tested.
  for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
    if (state == ClipChainState::ClippedIn) {
      const HitTestClipChainNode& node = clip_chains[it->value];
      const std::optional<geom::LayoutPoint> local =
          map_into(spatial_node(node.spatial_node_index).world_content_transform, point);
      // A point that can't be mapped into the clip's space is clipped out, whatever the region is.
      state = local && node.region.contains(*local) ? ClipChainState::ClippedIn
                                                    : ClipChainState::ClippedOut;
    }
    test.clip_chain_cache[it->value] = state;
  }
  return state == ClipChainState::ClippedIn;
}

bool HitTester::item_contains(const HitTestingItem& item, const geom::LayoutPoint& local_point,
                              const geom::WorldPoint& world_point, HitTest& test) const {
  // The rectangle tests are cheap and come first, so chains are walked only for items whose
  // rectangles hold the point. An item with an empty chain range needs only the rectangles.
  if (!item.rect.contains(local_point) || !item.clip_rect.contains(local_point)) return false;
  for (const ClipChainId id : item_clip_chains(*scene, item)) {
    if (!is_point_clipped_in_for_clip_chain(world_point, id, test)) return false;
  }
  return true;
}

// `test` is taken by value, so the cache filled during the walk belongs to this call and the
// caller's query stays unchanged.
api::HitTestResult HitTester::hit_test(HitTest test) const {
  api::HitTestResult result;
  const std::optional<geom::WorldPoint> point = test.get_absolute_point(*this);
  if (!point || !scene) return result;

  // The point in the space of the current item's node, recomputed only when the node changes;
  // likewise in the viewport of the current hit's pipeline root.
  std::optional<SpatialNodeIndex> current_node;
  std::optional<geom::LayoutPoint> node_point;
  std::optional<SpatialNodeIndex> current_root;
  std::optional<geom::LayoutPoint> root_point;

  // Items are stored in display-list order, so the reverse walk meets the topmost first.
  for (auto item = scene->items.rbegin(); item != scene->items.rend(); ++item) {
    const HitTestSpatialNode& node = spatial_node(item->spatial_node_index);
    if (test.pipeline_id && node.pipeline_id != *test.pipeline_id) continue;
    // An empty optional differs from any index, so the first item that gets here always computes
    // its point. Runs of items on one node then reuse it, including a failed mapping.
    if (current_node != item->spatial_node_index) {
      current_node = item->spatial_node_index;
      node_point = map_into(node.world_content_transform, *point);
    }
    if (!node_point) continue;
    if (!item_contains(*item, *node_point, *point, test)) continue;
    if (is_backface_hidden(*item, node.world_content_transform)) continue;

    const auto root = pipeline_root_nodes.find(node.pipeline_id);
    if (root == pipeline_root_nodes.end()) fatal("bug: a spatial node's pipeline has no root node");
    // Compared by root rather than by node, so neighbouring nodes of one pipeline share the mapped
    // point.
    if (current_root != root->second) {
      current_root = root->second;
      root_point = map_into(spatial_node(root->second).world_viewport_transform, *point);
    }
    if (!root_point) continue;

    // The entry carries the point twice: in the pipeline root's viewport, less the node's external
    // scroll offset, and relative to the item's own corner. A node point of (130, 45) in an item
    // whose origin is (100, 40) gives (30, 5) for the latter.
    result.items.push_back({
        item->tag,
        node.pipeline_id,
        *root_point - node.external_scroll_offset,
        geom::LayoutPoint{node_point->x - item->rect.origin.x, node_point->y - item->rect.origin.y},
    });
    if (!(test.flags & api::kHitTestFindAll)) return result;
  }

  // `std::unique` drops only adjacent equals: A, A, B, A becomes A, B, A, so topmost-first order
  // holds.
  result.items.erase(std::unique(result.items.begin(), result.items.end()), result.items.end());
  return result;
}

// Here the query's pipeline serves only to resolve a relative point and doesn't filter items. Back
// faces aren't considered either, so an item that `hit_test` skips for one can still supply the
// node.
std::optional<SpatialNodeIndex> HitTester::find_node_under_point(HitTest test) const {
  const std::optional<geom::WorldPoint> point = test.get_absolute_point(*this);
  if (!point || !scene) return std::nullopt;

  std::optional<SpatialNodeIndex> current_node;
  std::optional<geom::LayoutPoint> node_point;
  for (auto item = scene->items.rbegin(); item != scene->items.rend(); ++item) {
    if (current_node != item->spatial_node_index) {
      current_node = item->spatial_node_index;
      node_point = map_into(spatial_node(item->spatial_node_index).world_content_transform, *point);
    }
    if (node_point && item_contains(*item, *node_point, *point, test)) {
      return item->spatial_node_index;
    }
  }
  return std::nullopt;
}

}  // namespace vexil
