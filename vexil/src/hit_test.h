// Hit testing: which tagged items lie under a point, topmost first. Scene building fills a
// `HitTestingScene` in display-list order, then shares it read-only with the render backend,
// which makes a `HitTester` from it and the updated spatial tree each time the tree's transforms
// change, and answers host queries and the cursor lookups of scrolling with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "geom/units.h"
#include "vexil/src/clip.h"
#include "vexil/src/clip_chain_id.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/util.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/ids.h"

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

namespace api {
struct HitTestResult;
}  // namespace api

struct ClipScrollTree;

// The hit-test form of one clip. Alternative index = tag: 0 clips nothing, 1 a rectangle,
// 2 a rounded rectangle.
struct HitTestRegion {
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };
  struct Rectangle {
    geom::LayoutRect rect;
    api::ClipMode mode = api::ClipMode::Clip;

    bool operator==(const Rectangle&) const = default;
  };
  struct RoundedRectangle {
    geom::LayoutRect rect;
    api::BorderRadius radii;
    api::ClipMode mode = api::ClipMode::Clip;

    bool operator==(const RoundedRectangle&) const = default;
  };

  std::variant<Invalid, Rectangle, RoundedRectangle> value;

  // Whether a point of the clip's space survives the clip.
  bool contains(const geom::LayoutPoint& point) const;

  bool operator==(const HitTestRegion&) const = default;
};

struct HitTestClipChainNode {
  HitTestRegion region;
  SpatialNodeIndex spatial_node_index;
  ClipChainId parent_clip_chain_id = ClipChainId::NONE;
};

struct HitTestSpatialNode {
  api::PipelineId pipeline_id;
  FastTransform<geom::LayoutPixel, geom::WorldPixel> world_content_transform;
  // From the node's viewport space, without its own scroll offset.
  FastTransform<geom::LayoutPixel, geom::WorldPixel> world_viewport_transform;
  // The external scroll offsets of the node and its scroll-frame ancestors up to the nearest
  // reference frame.
  geom::LayoutVector external_scroll_offset;
};

// What one query knows of a clip chain.
enum class ClipChainState : uint8_t { Unknown = 0, ClippedIn = 1, ClippedOut = 2 };

struct HitTester;

// One query. Its cache lives as long as the query.
struct HitTest {
  // Present: only items of this pipeline count.
  std::optional<api::PipelineId> pipeline_id;
  // World pixels, or relative to the pipeline's viewport.
  geom::WorldPoint point;
  uint8_t flags = 0;  // the api::kHitTest* bits
  // By `ClipChainId`; sized on first use.
  std::vector<ClipChainState> clip_chain_cache;
  // Scratch of the clip-chain walk, kept to reuse its storage.
  std::vector<ClipChainId> clip_chain_path;

  HitTest(std::optional<api::PipelineId> pipeline_id, geom::WorldPoint point, uint8_t flags)
      : pipeline_id(pipeline_id), point(point), flags(flags) {}

  // The query point in world space; none for a viewport-relative point whose pipeline has no
  // node in the hit tester's tree.
  std::optional<geom::WorldPoint> get_absolute_point(const HitTester& hit_tester) const;
};

struct HitTester {
  std::shared_ptr<const HitTestingScene> scene;
  // Indexed like the spatial tree.
  std::vector<HitTestSpatialNode> spatial_nodes;
  // Indexed by `ClipChainId`, like the clip store's links.
  std::vector<HitTestClipChainNode> clip_chains;
  // Each pipeline's lowest node.
  HashMap<api::PipelineId, SpatialNodeIndex> pipeline_root_nodes;

  HitTester() = default;

  // From an updated tree and the clip store's links. `clip_data_store[link.handle]` is the
  // interned clip node of a link, and `hit_test_region(node)`, declared with the node's type,
  // its hit-test form. A link whose clip slot is empty is fatal ("Bad datastore lookup").
  template <typename ClipDataStore>
  HitTester(std::shared_ptr<const HitTestingScene> scene, const ClipScrollTree& clip_scroll_tree,
            const ClipStore& clip_store, const ClipDataStore& clip_data_store)
      : HitTester(std::move(scene), clip_scroll_tree) {
    clip_chains.reserve(clip_store.chain_links.size());
    for (const ClipChainLink& link : clip_store.chain_links) {
      const auto& node = clip_data_store[link.handle];
      clip_chains.push_back(
          {hit_test_region(node), node.item.spatial_node_index, link.parent_clip_chain_id});
    }
  }

  // The tagged items under the query point, topmost first, consecutive duplicates removed; only
  // the topmost one without api::kHitTestFindAll.
  api::HitTestResult hit_test(HitTest test) const;

  // The spatial node of the topmost item under the query point, of any pipeline.
  std::optional<SpatialNodeIndex> find_node_under_point(HitTest test) const;

  // Whether a world point survives every clip of the chain that starts at `clip_chain_id`.
  // Answers are cached in the query.
  bool is_point_clipped_in_for_clip_chain(const geom::WorldPoint& point, ClipChainId clip_chain_id,
                                          HitTest& test) const;

  // Fatal for an index outside the tree.
  const HitTestSpatialNode& spatial_node(SpatialNodeIndex index) const;

 private:
  // The spatial nodes and pipeline roots; no clip chains.
  HitTester(std::shared_ptr<const HitTestingScene> scene, const ClipScrollTree& clip_scroll_tree);

  // Whether the item's rectangle, clip rectangle and clip chains keep the point: `local_point`
  // in the item's space, `world_point` for the chains.
  bool item_contains(const HitTestingItem& item, const geom::LayoutPoint& local_point,
                     const geom::WorldPoint& world_point, HitTest& test) const;
};

}  // namespace vexil
