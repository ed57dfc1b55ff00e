/*
 * Holds the working parts of clipping: choosing how a clip's space maps to a primitive's, reading
 * ranges out of the per-frame clip lists, tracking which clips are active, and testing points
 * against rounded rectangles. `ClipChainStack` keeps one flat list of clips, with a count per
 * pushed chain and a start index per surface. Chains must therefore be popped in reverse order,
 * and before the surface they were pushed in.
 */
#include "vexil/src/clip.h"

#include <string>

#include <fmt/format.h>

#include "base/fatal.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/ellipse.h"

namespace vexil {

// Named bits are joined with " | ", and bits without a name follow as one hexadecimal number, so
// no set bit is lost from the output.
void ClipNodeFlags::debug_fmt(DebugOut& out) const {
  static constexpr struct {
    uint8_t bit;
    const char* name;
  } kNames[] = {{SAME_SPATIAL_NODE, "SAME_SPATIAL_NODE"},
                {SAME_COORD_SYSTEM, "SAME_COORD_SYSTEM"},
                {USE_FAST_PATH, "USE_FAST_PATH"}};
  if (bits == 0) {
    out.write("(empty)");
    return;
  }
  std::string text;
  uint8_t rest = bits;
  for (const auto& n : kNames) {
    if ((bits & n.bit) == 0) continue;
    if (!text.empty()) text += " | ";
    text += n.name;
    rest &= static_cast<uint8_t>(~n.bit);
  }
  if (rest != 0) {
    if (!text.empty()) text += " | ";
    text += fmt::format("0x{:x}", rest);
  }
  out.write(text);
}

// Picks the simplest mapping that holds: none for the same node, a scale and offset within one
// coordinate system, otherwise a full matrix. That matrix leads from the clip's space to the
// world, not to the primitive's space.
ClipSpaceConversion ClipSpaceConversion::new_(SpatialNodeIndex prim_spatial_node_index,
                                              SpatialNodeIndex clip_spatial_node_index,
                                              const ClipScrollTree& tree) {
  const SpatialNode& prim = tree.node(prim_spatial_node_index);
  const SpatialNode& clip = tree.node(clip_spatial_node_index);
  if (prim_spatial_node_index == clip_spatial_node_index) return {Local{}};
  if (prim.coordinate_system_id == clip.coordinate_system_id) {
    // The clip's scale-offset into the shared system, then the inverse of the primitive's.
    const ScaleOffset& p = prim.content_transform;
    const ScaleOffset& c = clip.content_transform;
    // With a clip scale of 4 and offset 30, and a primitive scale of 2 and offset 10, the result
    // is scale 2 and offset 10: clip x = 5 is 50 in the shared system and 20 for the primitive,
    // which is also 2 · 5 + 10.
    return {ScaleOffset{
        {c.scale.x / p.scale.x, c.scale.y / p.scale.y},
        {(c.offset.x - p.offset.x) / p.scale.x, (c.offset.y - p.offset.y) / p.scale.y}}};
  }
  return {tree.get_world_transform(clip_spatial_node_index).to_matrix()};
}

// Ranges into either list from an earlier frame must not be used after this.
void ClipStore::begin_frame() {
  clip_entries.clear();
  mask_tiles.clear();
}

std::span<const ClipNodeEntry> ClipStore::entries_in(uint32_t first_clip,
                                                     uint32_t clip_count) const {
  // The sum is taken in 64 bits so that two large 32-bit values cannot wrap round and pass the
  // check.
  const uint64_t end = uint64_t{first_clip} + clip_count;
  if (end > clip_entries.size()) fatal_index_out_of_bounds(clip_entries.size(), end - 1);
  return std::span(clip_entries).subspan(first_clip, clip_count);
}

std::optional<std::span<const MaskTile>> ClipStore::mask_tiles_of(
    const ClipNodeEntry& entry) const {
  // No range gives nullopt, which differs from the empty span of a range with count 0.
  if (!entry.mask_tiles) return std::nullopt;
  const MaskTileRange& range = *entry.mask_tiles;
  const uint64_t end = uint64_t{range.first} + range.count;
  if (end > mask_tiles.size()) fatal_index_out_of_bounds(mask_tiles.size(), end - 1);
  return std::span(mask_tiles).subspan(range.first, range.count);
}

void ClipChainStack::push_surface(std::span<const SharedClip> surface_shared_clips) {
  // The lengths are saved before the surface's shared clips are added, so `pop_surface` can cut
  // back to them. Shared clips of outer surfaces stay in force.
  levels.push_back({shared_clips.size(), clips.size(), clip_counts.size()});
  shared_clips.insert(shared_clips.end(), surface_shared_clips.begin(), surface_shared_clips.end());
}

void ClipChainStack::pop_surface() {
  if (levels.empty()) fatal("bug: pop_surface without an open surface level");
  const SurfaceClipLevel level = levels.back();
  levels.pop_back();
  shared_clips.resize(level.shared_clips_start);
  if (clip_counts.size() != level.initial_clip_counts_len) {
    fatal("assertion failed: self.clip_counts.len() == level.initial_clip_counts_len");
  }
  if (clips.size() != level.first_clip_index) {
    fatal("assertion failed: self.clips.len() == level.first_clip_index");
  }
}

void ClipChainStack::push_clip(ClipChainId clip_chain_id, const ClipStore& clip_store) {
  size_t count = 0;
  // INVALID (an item that named no valid clip) ends the chain as NONE does: the item is unclipped.
  for (ClipChainId id = clip_chain_id; id != ClipChainId::NONE && id != ClipChainId::INVALID;) {
    const ClipChainLink& link = clip_store.get_chain_link(id);
    bool shared = false;
    for (const SharedClip& clip : shared_clips) {
      // Clips are matched by handle, not by chain id, since different chains can hold the same
      // clip. A match is skipped, but the walk still goes on to its parents.
      if (clip.handle.uid == link.handle.uid) {
        shared = true;
        break;
      }
    }
    if (!shared) {
      clips.push_back(id);
      count += 1;
    }
    id = link.parent_clip_chain_id;
  }
  // Pushed even when it is 0, so that each `push_clip` has one count for `pop_clip` to remove.
  clip_counts.push_back(count);
}

void ClipChainStack::pop_clip() {
  if (clip_counts.empty()) fatal("bug: pop_clip without a pushed clip chain");
  const size_t count = clip_counts.back();
  clip_counts.pop_back();
  clips.resize(clips.size() - count);
}

std::span<const ClipChainId> ClipChainStack::current_clips() const {
  if (levels.empty()) fatal("bug: no surface level is open");
  // Clips pushed under outer surfaces are left out. The span points into `clips`, so a later push
  // may invalidate it.
  return std::span(clips).subspan(levels.back().first_clip_index);
}

bool rounded_rectangle_contains_point(const geom::LayoutPoint& point, const geom::LayoutRect& rect,
                                      const api::BorderRadius& radii) {
  if (!rect.contains(point)) return false;

  // A corner rejects a point that lies beyond its ellipse's centre on both axes and outside the
  // ellipse.
  const auto outside_corner = [&point](geom::LayoutPoint centre, const geom::LayoutSize& radius) {
    // The ellipse test takes the point relative to the corner's centre. With radii of 10 at the
    // origin, (1, 1) becomes (-9, -9), about 12.7 from the centre, and is rejected.
    return !Ellipse{radius}.contains({point.x - centre.x, point.y - centre.y});
  };
  const float x = rect.origin.x;
  const float y = rect.origin.y;
  const float w = rect.size.width;
  const float h = rect.size.height;

  const geom::LayoutPoint top_left{x + radii.top_left.width, y + radii.top_left.height};
  // The comparisons are strict, so a corner with zero radius has its centre on the rectangle's own
  // corner and rejects nothing inside.
  if (point.x < top_left.x && point.y < top_left.y && outside_corner(top_left, radii.top_left)) {
    return false;
  }
  const geom::LayoutPoint bottom_right{x + w - radii.bottom_right.width,
                                       y + h - radii.bottom_right.height};
  if (point.x > bottom_right.x && point.y > bottom_right.y &&
      outside_corner(bottom_right, radii.bottom_right)) {
    return false;
  }
  const geom::LayoutPoint top_right{x + w - radii.top_right.width, y + radii.top_right.height};
  if (point.x > top_right.x && point.y < top_right.y &&
      outside_corner(top_right, radii.top_right)) {
    return false;
  }
  const geom::LayoutPoint bottom_left{x + radii.bottom_left.width,
                                      y + h - radii.bottom_left.height};
  if (point.x < bottom_left.x && point.y > bottom_left.y &&
      outside_corner(bottom_left, radii.bottom_left)) {
    return false;
  }
  return true;
}

}  // namespace vexil
