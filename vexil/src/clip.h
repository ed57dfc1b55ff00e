// The clip store of one scene: the clip chains that primitives name by `ClipChainId`. Scene
// building appends the chain links; the frame side reads them, and the hit tester walks them.
#pragma once

#include <vector>

#include "geom/units.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/clip_key.h"
#include "vexil/src/intern.h"
#include "vexil/src/spatial_node_index.h"

namespace vexil {

// One node of a clip chain: an interned clip and the rest of the chain.
struct ClipChainLink {
  ClipDataHandle handle;
  // The node the clip is defined in.
  SpatialNodeIndex spatial_node_index;
  ClipChainId parent_clip_chain_id = ClipChainId::NONE;
};

struct ClipStore {
  // Indexed by `ClipChainId`; links are only appended, so a parent's id is below its child's.
  std::vector<ClipChainLink> chain_links;

  // Appends a link and returns its id.
  ClipChainId add_clip_chain_link(ClipDataHandle handle, SpatialNodeIndex spatial_node_index,
                                  ClipChainId parent_clip_chain_id) {
    const ClipChainId id{static_cast<uint32_t>(chain_links.size())};
    chain_links.push_back({handle, spatial_node_index, parent_clip_chain_id});
    return id;
  }

  // Fatal for an id that is not a link (NONE and INVALID included).
  const ClipChainLink& get_chain_link(ClipChainId id) const {
    if (id.value >= chain_links.size()) fatal_index_out_of_bounds(chain_links.size(), id.value);
    return chain_links[id.value];
  }
};

// Whether `point` lies in `rect` (half-open, as rectangles contain points) and, in each corner,
// inside the ellipse of that corner's radii.
bool rounded_rectangle_contains_point(const geom::LayoutPoint& point, const geom::LayoutRect& rect,
                                      const api::BorderRadius& radii);

}  // namespace vexil
