// The items of one scene that a hit test can find. Filled by scene building in display-list
// order, then shared read-only between the scene and the render backend's hit tester.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geom/units.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

// One tagged item. Its rectangles are in its spatial node's space.
struct HitTestingItem {
  api::HitTestTag tag;
  geom::LayoutRect rect;
  geom::LayoutRect clip_rect;
  // [start, end) of the scene's clip-chain roots: the chains that all clip the item.
  uint32_t clip_chain_range_start = 0;
  uint32_t clip_chain_range_end = 0;
  SpatialNodeIndex spatial_node_index;
  bool is_backface_visible = true;
};

// The lengths of a previous scene's lists, as capacities for the next one.
struct HitTestingSceneStats {
  size_t clip_chain_roots_count = 0;
  size_t items_count = 0;
};

struct HitTestingScene {
  std::vector<ClipChainId> clip_chain_roots;
  std::vector<HitTestingItem> items;

  HitTestingScene() = default;
  explicit HitTestingScene(const HitTestingSceneStats& stats) {
    clip_chain_roots.reserve(stats.clip_chain_roots_count);
    items.reserve(stats.items_count);
  }

  HitTestingSceneStats get_stats() const { return {clip_chain_roots.size(), items.size()}; }

  // Where the next item's clip chains start.
  uint32_t next_clip_chain_index() const { return static_cast<uint32_t>(clip_chain_roots.size()); }
  void add_clip_chain(ClipChainId id) { clip_chain_roots.push_back(id); }
  void add_item(HitTestingItem item) { items.push_back(item); }
};

}  // namespace vexil
