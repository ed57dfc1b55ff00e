// The clip store of one scene: the clip chains that primitives name by `ClipChainId`, and the
// per-frame clip state of the frame side. Scene building appends the chain links; the frame side
// reads them, gathers the clips in force for each primitive (`set_active_clips`), decides which of
// them cut it (`build_clip_chain_instance`) and keeps those as the frame's clip entries, which
// segment building, mask allocation and clip-mask batching read. The hit tester walks the links.
//
// The records and the scene-side operations are defined in clip.cpp. The operations that read
// clip nodes, the GPU cache and image templates are declared here, with the store, and defined on
// the frame side, in clip_chain.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/debug_form.h"
#include "geom/units.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/clip_key.h"
#include "vexil/src/intern.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/util.h"
#include "vexil_api/src/image.h"

namespace vexil {

struct ClipNode;
struct ClipScrollTree;
struct GpuCache;
class ClipImageResources;
template <typename F, typename T>
struct SpaceMapper;

// The frame side's store of interned clips.
using ClipDataStore = DataStore<ClipIntern, ClipNode>;

// One node of a clip chain: an interned clip and the rest of the chain.
struct ClipChainLink {
  ClipDataHandle handle;
  // The node the clip is defined in.
  SpatialNodeIndex spatial_node_index;
  ClipChainId parent_clip_chain_id = ClipChainId::NONE;
};

// How a clip kept for a primitive is drawn.
struct ClipNodeFlags {
  static constexpr uint8_t SAME_SPATIAL_NODE = 1u << 0;
  static constexpr uint8_t SAME_COORD_SYSTEM = 1u << 1;
  // A rounded rectangle with one radius, in an axis-aligned space: the fast clip shader.
  static constexpr uint8_t USE_FAST_PATH = 1u << 2;

  uint8_t bits = 0;

  constexpr bool contains(uint8_t flags) const { return (bits & flags) == flags; }
  constexpr bool operator==(const ClipNodeFlags&) const = default;
  // The names of the set bits joined by " | ", then any unknown bits as 0x<hex>; "(empty)".
  void debug_fmt(DebugOut& out) const;
};

// How a clip's space relates to a primitive's. Alternative index = tag.
struct ClipSpaceConversion {
  // The clip and the primitive share the spatial node.
  struct Local {
    constexpr bool operator==(const Local&) const = default;
  };
  // 1: a `ScaleOffset` from the clip's space into the primitive's. 2: the clip's world transform
  // (from the clip's space into world space, not into the primitive's).
  std::variant<Local, ScaleOffset, geom::LayoutToWorldTransform> value;

  // Fatal for a node outside the tree.
  static ClipSpaceConversion new_(SpatialNodeIndex prim_spatial_node_index,
                                  SpatialNodeIndex clip_spatial_node_index,
                                  const ClipScrollTree& tree);

  bool operator==(const ClipSpaceConversion&) const = default;
};

// A clip gathered for the next primitive.
struct ActiveClip {
  ClipDataHandle handle;
  SpatialNodeIndex spatial_node_index;
  ClipSpaceConversion conversion;
};

// One tile of a tiled image mask that a primitive shows.
struct MaskTile {
  api::TileOffset tile_offset;
  // In the clip's space.
  geom::LayoutRect tile_rect;

  bool operator==(const MaskTile&) const = default;
};

// A run of the store's `mask_tiles`.
struct MaskTileRange {
  uint32_t first = 0;
  uint32_t count = 0;

  bool operator==(const MaskTileRange&) const = default;
};

// One clip kept for one primitive in one frame.
struct ClipNodeEntry {
  ClipDataHandle handle;
  ClipNodeFlags flags;
  SpatialNodeIndex spatial_node_index;
  // For a tiled image mask: its visible tiles, in the store's `mask_tiles`.
  std::optional<MaskTileRange> mask_tiles;
};

// One primitive's clip result for a frame.
struct ClipChainInstance {
  // This primitive's entries in the store's `clip_entries`.
  uint32_t first_clip = 0;
  uint32_t clip_count = 0;
  // The combined clip rect in the primitive's space (not intersected with the primitive's rect).
  geom::LayoutRect local_clip_rect;
  // The primitive's rect clipped by the local clip rect, in the picture's space.
  geom::PictureRect picture_clip_rect;
  // The node of that picture space.
  SpatialNodeIndex picture_spatial_node;
  // Some examined clip was in another spatial node's space.
  bool clips_in_other_spaces = false;
  // Some kept clip is drawn into a clip mask.
  bool mask_needed = false;
};

// The clips a primitive kept, gathered once for the chains of all its segments.
struct SegmentClips {
  std::vector<ActiveClip> clips;
  // The primitive's local clip rect.
  geom::LayoutRect local_clip_rect;
  // One per clip: an earlier segment's chain refreshed its GPU data.
  std::vector<uint8_t> refreshed;
};

struct ClipStore {
  // Indexed by `ClipChainId`; links are only appended, so a parent's id is below its child's.
  std::vector<ClipChainLink> chain_links;
  // The clips kept this frame, in the order primitives were built; each `ClipChainInstance`
  // names a run of them. Emptied by `begin_frame`.
  std::vector<ClipNodeEntry> clip_entries;
  // The tiles of the frame's tiled image masks, named by their entries.
  std::vector<MaskTile> mask_tiles;
  // What `set_active_clips` gathered for the next primitive.
  std::vector<ActiveClip> active_clips;
  // The intersection of the active clips that reduce to a rect in the primitive's space; none
  // when they leave nothing.
  std::optional<geom::LayoutRect> active_local_clip_rect;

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

  // Drops the previous frame's entries and tiles; at the start of each frame build.
  void begin_frame();

  // The entries `first_clip` to `first_clip + clip_count`; fatal for a range outside
  // `clip_entries`.
  std::span<const ClipNodeEntry> entries_in(uint32_t first_clip, uint32_t clip_count) const;
  std::span<const ClipNodeEntry> entries_of(const ClipChainInstance& instance) const {
    return entries_in(instance.first_clip, instance.clip_count);
  }
  // The visible tiles of a tiled image mask's entry; none for other entries.
  std::optional<std::span<const MaskTile>> mask_tiles_of(const ClipNodeEntry& entry) const;

  // Start loading, a few primitives ahead of the walk that reads them, the clip nodes of the
  // first `max_links` links of a chain, or of a built chain's entries. Each reads only the links
  // or entries the walk itself would and skips what is out of range; nothing changes.
  void prefetch_chain_nodes(ClipChainId clip_chain_id, const ClipDataStore& clip_data_store,
                            size_t max_links) const;
  void prefetch_entry_nodes(const ClipChainInstance& instance,
                            const ClipDataStore& clip_data_store) const;

  // ---- frame side (clip_chain.cpp) ----

  // Gathers the clips of `clip_chain_ids` (link ids, in order) into `active_clips` with how each
  // relates to the primitive's space, and intersects `local_prim_clip_rect` with the clips that
  // reduce to a rect there. Stops at the first clip that leaves nothing: `active_local_clip_rect`
  // is then none. An empty data-store slot is fatal ("Bad datastore lookup").
  void set_active_clips(const geom::LayoutRect& local_prim_clip_rect,
                        SpatialNodeIndex prim_spatial_node_index,
                        std::span<const ClipChainId> clip_chain_ids, const ClipScrollTree& tree,
                        const ClipDataStore& clip_data_store);

  // Gathers the clips that a primitive kept, to build a chain for a part of it (a segment) with
  // the primitive's local clip rect.
  void set_active_clips_from_clip_chain(const ClipChainInstance& prim_clip_chain,
                                        SpatialNodeIndex prim_spatial_node_index,
                                        const ClipScrollTree& tree,
                                        const ClipDataStore& clip_data_store);

  // What `set_active_clips_from_clip_chain` gathers, into `out` rather than the store, for the
  // chains of the primitive's segments; none of them is refreshed yet.
  void gather_segment_clips(const ClipChainInstance& prim_clip_chain,
                            SpatialNodeIndex prim_spatial_node_index, const ClipScrollTree& tree,
                            const ClipDataStore& clip_data_store, SegmentClips& out) const;

  // The chain of one segment of the primitive whose clips `segment_clips` holds, as
  // `build_clip_chain_instance` builds it after `set_active_clips_from_clip_chain` (resources not
  // requested), except that a clip's GPU data, refreshed for one segment at this scale, is not
  // refreshed again for the next. The active clips are left alone.
  std::optional<ClipChainInstance> build_segment_clip_chain_instance(
      SegmentClips& segment_clips, const geom::LayoutRect& local_segment_rect,
      const SpaceMapper<geom::LayoutPixel, geom::PicturePixel>& prim_to_pic_mapper,
      const SpaceMapper<geom::PicturePixel, geom::WorldPixel>& pic_to_world_mapper,
      const ClipScrollTree& tree, GpuCache& gpu_cache, ClipImageResources& resources,
      float device_pixel_scale, const geom::WorldRect& world_rect, ClipDataStore& clip_data_store);

  // Classifies the active clips against the primitive's local rect and keeps those that cut it
  // as entries, writing their GPU data (and, for box shadows, the mask's cache key at
  // `device_pixel_scale`). None when the primitive is invisible: its rect misses the local clip
  // rect or cannot be mapped, or a clip removes it. Consumes the active clips once past the rect
  // checks. With `request_resources`, the images of kept image masks are requested for the
  // frame. `world_rect` is the visible world area.
  std::optional<ClipChainInstance> build_clip_chain_instance(
      const geom::LayoutRect& local_prim_rect,
      const SpaceMapper<geom::LayoutPixel, geom::PicturePixel>& prim_to_pic_mapper,
      const SpaceMapper<geom::PicturePixel, geom::WorldPixel>& pic_to_world_mapper,
      const ClipScrollTree& tree, GpuCache& gpu_cache, ClipImageResources& resources,
      float device_pixel_scale, const geom::WorldRect& world_rect, ClipDataStore& clip_data_store,
      bool request_resources);
};

// A clip that a surface applies itself, so that the primitives drawn into it skip it.
struct SharedClip {
  ClipDataHandle handle;
  SpatialNodeIndex spatial_node_index;
};

// One surface being visited by the visibility pass.
struct SurfaceClipLevel {
  // The level's shared clips: `ClipChainStack::shared_clips` from here to the next level's start.
  size_t shared_clips_start = 0;
  // The length of `clips` when the level was opened.
  size_t first_clip_index = 0;
  // The length of `clip_counts` when the level was opened.
  size_t initial_clip_counts_len = 0;
};

// The clip chains in force while the visibility pass walks the pictures: one level per surface,
// and per pushed chain the links it added. Empty between frames.
struct ClipChainStack {
  std::vector<SurfaceClipLevel> levels;
  // The shared clips of every open level, outermost first.
  std::vector<SharedClip> shared_clips;
  // Link ids in force, innermost last.
  std::vector<ClipChainId> clips;
  // One per pushed chain: how many ids of `clips` it added.
  std::vector<size_t> clip_counts;

  void push_surface(std::span<const SharedClip> surface_shared_clips);
  // Fatal without an open level, or when the level's chains were not all popped.
  void pop_surface();
  // Pushes the links of the chain from `clip_chain_id` to its root, skipping the clips that an
  // open level shares (same uid). Fatal for a link id outside the store.
  void push_clip(ClipChainId clip_chain_id, const ClipStore& clip_store);
  // Fatal without a pushed chain.
  void pop_clip();
  // The ids pushed since the top level was opened; fatal without an open level.
  std::span<const ClipChainId> current_clips() const;
};

// Whether `point` lies in `rect` (half-open, as rectangles contain points) and, in each corner,
// inside the ellipse of that corner's radii.
bool rounded_rectangle_contains_point(const geom::LayoutPoint& point, const geom::LayoutRect& rect,
                                      const api::BorderRadius& radii);

}  // namespace vexil
