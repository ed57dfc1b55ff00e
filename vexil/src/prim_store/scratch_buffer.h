// Per-frame results of the visibility and preparation passes: the visibility records of visible
// primitives, their clip-mask outcomes, and the glyph keys, segments and tiles that primitives
// draw with. One buffer per document, reused from frame to frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "geom/units.h"
#include "vexil/src/clip.h"
#include "vexil/src/freelist.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil/src/prim_store/segment.h"
#include "vexil/src/render_task_id.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/color.h"

namespace vexil {

struct TextRunPrimitive;

// Index of a primitive's first clip-mask outcome; 0 is "no mask".
struct ClipMaskIndex {
  uint16_t value = 0;
  constexpr bool operator==(const ClipMaskIndex&) const = default;
};

// The clip-mask outcome of a primitive or of one of its segments. Alternative index = tag.
struct ClipMaskKind {
  struct Mask {
    RenderTaskId task;
    constexpr bool operator==(const Mask&) const = default;
  };
  // Needs no mask.
  struct None {
    constexpr bool operator==(const None&) const = default;
  };
  // Nothing of it is visible.
  struct Clipped {
    constexpr bool operator==(const Clipped&) const = default;
  };
  std::variant<Mask, None, Clipped> value{None{}};

  uint32_t tag() const { return static_cast<uint32_t>(value.index()); }
  constexpr bool operator==(const ClipMaskKind&) const = default;
};

// The visibility record of one visible primitive.
struct PrimitiveVisibility {
  ClipChainInstance clip_chain;
  // Its bounds in world space, clipped to the culling rectangle.
  geom::WorldRect world_rect;
  geom::LayoutRect draw_clip_rect;
  ClipMaskIndex clip_mask_index;
  // The dirty rectangles of the current dirty region that the primitive touches.
  uint16_t dirty_mask = 0;

  // The record of a picture drawn straight into its parent's surface.
  static PrimitiveVisibility pass_through() {
    return {ClipChainInstance{}, geom::WorldRect{{-1e9f, -1e9f}, {2e9f, 2e9f}}, geom::LayoutRect{},
            ClipMaskIndex{}, 0};
  }
};

// One visible tile of a repeated gradient.
struct VisibleGradientTile {
  GpuCacheHandle handle;
  geom::LayoutRect local_rect;
  geom::LayoutRect local_clip_rect;
};

// A rectangle or a line of text drawn over the frame for debugging.
struct DebugShape {
  struct Rect {
    api::ColorF outer_color;
    api::ColorF inner_color;
    geom::DeviceRect rect;
  };
  struct Text {
    std::string msg;
    api::ColorF color;
    geom::DevicePoint position;
  };
  std::variant<Rect, Text> value;
};

struct PrimitiveScratchBuffer {
  // Index 0 is always `None`, so that `ClipMaskIndex` 0 means no mask.
  std::vector<ClipMaskKind> clip_masks;
  // Keep their content across frames; a primitive whose length is unchanged rewrites its range in
  // place, others append and the left-over ranges are compacted away at frame start.
  std::vector<GlyphKey> glyph_keys;
  std::vector<RenderTaskCacheEntryHandle> border_task_handles;
  std::vector<BrushSegment> segments;
  std::vector<SegmentSet> segment_sets;
  std::vector<VisibleGradientTile> gradient_tiles;
  std::vector<PrimitiveVisibility> visibility_records;
  std::vector<DebugShape> debug_shapes;
  // Handed to the renderer with the frame; frame building moves them out at the end of a frame.
  std::vector<DebugShape> debug_items;
  // Primitives of this frame that needed clip-mask outcomes once `clip_masks` had grown past
  // what a `ClipMaskIndex` addresses; they are not drawn, and frame building reports the count.
  size_t primitives_without_clip_mask_room = 0;

  // Empties every list but the renderer's, shrinking over-grown ones; at a scene swap.
  void recycle(Recycler& recycler);

  // Resets the per-frame lists and compacts the glyph keys (whose owners are `text_runs`) and the
  // segments. Fatal when the renderer's list was not sent.
  void begin_frame(std::span<TextRunPrimitive> text_runs);

  // Writes `keys` into `range`: in place when the length is unchanged, else appended.
  void write_glyph_keys(StorageRange& range, std::span<const GlyphKey> keys);
  // Writes `segments` into the set `index` (a new set when it is none or a marker); in place when
  // the length is unchanged, else appended.
  void write_segment_set(SegmentSetIndex& index, std::span<const BrushSegment> segs);

  std::span<const GlyphKey> glyph_keys_in(StorageRange range) const {
    return std::span(glyph_keys).subspan(range.start, range.end - range.start);
  }
  std::span<const BrushSegment> segments_in(const SegmentSet& set) const {
    return std::span(segments).subspan(set.range.start, set.range.end - set.range.start);
  }
};

}  // namespace vexil
