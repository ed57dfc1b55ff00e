// Segments of brush primitives. A clipped rectangle, image or picture is cut into segments along
// the edges of its clips, so that only the segments under rounded corners, mask regions or clips
// of other spaces need a clip mask. `SegmentBuilder` does the cutting: a sweep over the edges of
// every clip item, in sixtieths of a pixel, yields cells with their masked flag and anti-aliased
// edges. `ClipData` is the GPU layout of a rounded-rectangle clip.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/small_vec.h"
#include "geom/units.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_index.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

struct ClipChainInstance;
struct ClipItemKind;
struct ClipMaskKind;
struct FrameBuildingState;
struct PictureState;

// One segment of a brush, relative to the primitive's origin.
struct BrushSegment {
  // Anti-aliased edges.
  static constexpr uint8_t EDGE_LEFT = 1;
  static constexpr uint8_t EDGE_TOP = 2;
  static constexpr uint8_t EDGE_RIGHT = 4;
  static constexpr uint8_t EDGE_BOTTOM = 8;
  static constexpr uint8_t EDGE_ALL = EDGE_LEFT | EDGE_TOP | EDGE_RIGHT | EDGE_BOTTOM;
  // Brush flag: interpolate in a perspective-correct way.
  static constexpr uint8_t PERSPECTIVE_INTERPOLATION = 1;

  geom::LayoutRect rect;
  // A uv rect for nine-patches and borders; zero for built segments.
  std::array<float, 4> shader_data{};
  // The segment lies under a clip feature that needs a mask.
  bool may_need_mask = false;
  uint8_t edge_aa = 0;
  uint8_t brush_flags = 0;

  // The clip-mask outcome of the segment under `clip_chain`, its own clip chain (null when that
  // chain found nothing visible). A mask task is made a child of the surface's port task; the
  // surface must have render tasks.
  ClipMaskKind update_clip_task(const ClipChainInstance* clip_chain,
                                const geom::WorldRect& prim_world_rect,
                                SpatialNodeIndex raster_spatial_node, SurfaceIndex surface_index,
                                const PictureState& pic_state, FrameBuildingState& frame_state,
                                const geom::DeviceRect& unclipped_device_rect,
                                float device_pixel_scale) const;

  bool operator==(const BrushSegment&) const = default;
};

// Room for the nine cells of a rounded clip's 3 × 3 grid and a little more, so that the common
// segmented primitive builds its segments without a heap allocation.
using BrushSegmentVec = SmallVec<BrushSegment, 16>;

// A run of segments with the GPU blocks they are written to.
struct SegmentSet {
  GpuCacheHandle gpu_cache_handle;
  StorageRange range;  // into the scratch buffer's segments
};

struct SegmentItem {
  static constexpr uint8_t IN_X = 1;
  static constexpr uint8_t IN_Y = 2;
  static constexpr uint8_t NEEDS_MASK = 4;

  geom::LayoutRect rect;
  // None for mask regions, which only cut.
  std::optional<api::ClipMode> clip_mode;
  uint8_t flags = 0;
};

// A cell of the sweep, handed to `SegmentBuilder::build`'s callback.
struct SegmentCell {
  geom::LayoutRect rect;
  bool masked = false;
  uint8_t edge_flags = 0;
  int32_t region_x = 0;
  int32_t region_y = 0;
};

class SegmentBuilder {
 public:
  // Starts a primitive: the bounding rect is `prim_rect`, which is pushed together with the local
  // clip rect. These two alone never make the primitive segmented.
  void initialize(const geom::LayoutRect& prim_rect, std::optional<geom::LayoutRect> inner_rect,
                  const geom::LayoutRect& local_clip_rect);
  // A clip rect, with corner radii for a rounded one. A clip-in narrows the bounding rect.
  void push_clip_rect(const geom::LayoutRect& rect, std::optional<api::BorderRadius> radius,
                      api::ClipMode mode);
  // A region that needs a mask, cut around `inner` when it has an area; the inner rect itself is
  // pushed with `inner_clip_mode` when one is given.
  void push_mask_region(const geom::LayoutRect& outer, const geom::LayoutRect& inner,
                        std::optional<api::ClipMode> inner_clip_mode);

  // Calls `callback(const SegmentCell&)` for every non-empty cell, in row-major order.
  template <typename Callback>
  void build(Callback&& callback) {
    build_cells();
    for (const SegmentCell& cell : cells_) callback(cell);
  }

  std::span<const SegmentItem> items() const { return items_; }
  const std::optional<geom::LayoutRect>& bounding_rect() const { return bounding_rect_; }
  bool has_interesting_clips() const { return has_interesting_clips_; }

 private:
  // A sweep event packed into one word, so that sorting compares integers: the value (sign bit
  // flipped), then the item index, then the kind. Regions sort after every item at their value.
  using Event = uint64_t;
  enum EventKind : uint8_t { kBegin = 0, kEnd = 1, kRegion = 2 };
  static constexpr uint32_t kRegionIndex = (1u << 30) - 1;
  static constexpr Event make_event(api::Px60 value, uint32_t item_index, EventKind kind) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u) << 32) |
           (static_cast<uint64_t>(item_index) << 2) | kind;
  }
  static constexpr api::Px60 event_value(Event e) {
    return static_cast<api::Px60>(static_cast<uint32_t>(e >> 32) ^ 0x80000000u);
  }
  static constexpr uint32_t event_index(Event e) {
    return static_cast<uint32_t>(e >> 2) & kRegionIndex;
  }
  static constexpr EventKind event_kind(Event e) { return static_cast<EventKind>(e & 3); }
  struct RawCell {
    api::Px60 x0, y0, x1, y1;
    bool masked = false;
    bool empty = false;
    int32_t region_x = 0;
    int32_t region_y = 0;
  };
  struct Column {
    api::Px60 x0, x1;
    int32_t region_x = 0;
  };

  void push_item(const geom::LayoutRect& rect, std::optional<api::ClipMode> mode, uint8_t flags);
  // Fills `cells_` with the non-empty cells.
  void build_cells();
  // Appends the cell with the masked and empty flags of the items over it.
  // `x_bits` holds the IN_X bits over the cell's column.
  void push_cell(api::Px60 x0, api::Px60 y0, api::Px60 x1, api::Px60 y1, int32_t rx, int32_t ry,
                 const uint64_t* x_bits);
  // Toggles an item's IN_X or IN_Y flag, mirrored in the matching bit set.
  void set_in(uint32_t item, uint8_t flag, bool on);

  std::vector<SegmentItem> items_;
  std::optional<geom::LayoutRect> inner_rect_;
  std::optional<geom::LayoutRect> bounding_rect_;
  bool has_interesting_clips_ = false;
  // Reused between primitives.
  std::vector<Event> x_events_;
  std::vector<Event> y_events_;
  std::vector<RawCell> raw_cells_;
  std::vector<SegmentCell> cells_;
  // One bit per item, 64 items a word: inside the sweep's current column and row, needs a mask,
  // and clips out without a mask. A cell tests them word by word rather than item by item.
  std::vector<uint64_t> in_x_bits_;
  std::vector<uint64_t> in_y_bits_;
  std::vector<uint64_t> mask_bits_;
  std::vector<uint64_t> clip_out_bits_;
  // The columns of one sweep across, with the IN_X bits over each (`in_x_bits_.size()` words a
  // column), and the IN_X bits the sweep starts from.
  std::vector<Column> columns_;
  std::vector<uint64_t> column_bits_;
  std::vector<uint64_t> start_x_bits_;
};

// One clip of a primitive's clip chain as segmentation sees it.
struct SegmentClipSource {
  const ClipItemKind* kind = nullptr;
  // The clip is defined in the primitive's own spatial node.
  bool same_spatial_node = false;
};

// Area at or below which a primitive clipped only by plain rectangles is not segmented.
inline constexpr float kMinBrushSplitArea = 65536.0f;

// `api::px_to_px60` with the rounding done in integers: the same value for every input (halves
// away from zero, the same clamps), without a call into the maths library for each edge.
api::Px60 segment_px60(float px);
// Side of the uniform grid's regions for clips of other spaces, and their count per axis.
inline constexpr float kUniformGridCellSize = 128.0f;
inline constexpr int32_t kMaxUniformGridCells = 8;

// The segments of a primitive with rect `prim_rect` under the clips of its clip chain, relative
// to the rect's origin; empty when it draws unsegmented (small and only rectangle-clipped, or
// clipped by an image mask).
BrushSegmentVec build_prim_segments(SegmentBuilder& builder, const geom::LayoutRect& prim_rect,
                                    const geom::LayoutRect& local_clip_rect,
                                    std::span<const SegmentClipSource> clips);

// A rounded-rectangle clip in its own local space (origin at 0, 0), as the clip shaders read it.
struct ClipData {
  struct Rect {
    geom::LayoutRect rect;
    float mode = 0;  // 0 clip-in, 1 clip-out
  };
  struct Corner {
    geom::LayoutRect rect;
    float outer_radius_x = 0;
    float outer_radius_y = 0;
    float inner_radius_x = 0;
    float inner_radius_y = 0;
  };

  Rect rect;
  Corner top_left;
  Corner top_right;
  Corner bottom_left;
  Corner bottom_right;

  static ClipData rounded_rect(geom::LayoutSize size, const api::BorderRadius& radii,
                               api::ClipMode mode);
  static ClipData uniform(geom::LayoutSize size, float radius, api::ClipMode mode);

  // Ten blocks: the rect, (mode, 0, 0, 0), then each corner's rect and radii in the order
  // top-left, top-right, bottom-left, bottom-right.
  void write(GpuDataRequest& request) const;
};

}  // namespace vexil
