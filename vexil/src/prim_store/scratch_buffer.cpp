/*
 * Manages the lists that primitives fill while a frame is built and reclaims the space they
 * abandon. begin_frame must run before the frame's writes: it clears the per-frame lists and
 * compacts glyph keys and segments, whose ranges live on in the text runs and segment sets. The
 * write functions then reuse a range of equal length or append, which leaves the old elements as a
 * gap for the next begin_frame.
 */
#include "vexil/src/prim_store/scratch_buffer.h"

#include <algorithm>

#include "base/fatal.h"
#include "vexil/src/prim_store/prim_store.h"

namespace vexil {

namespace {

uint32_t range_len(StorageRange r) { return r.end - r.start; }

// The end check keeps a range that reaches past the list, such as one kept from before it was
// emptied, from being written out of bounds. With a list of 20, range [4, 7) takes three items in
// place, while five items move it to [20, 25).
template <typename T>
void write_range(std::vector<T>& list, StorageRange& range, std::span<const T> items) {
  if (range_len(range) == items.size() && range.end <= list.size()) {
    std::copy(items.begin(), items.end(), list.begin() + range.start);
    return;
  }
  range.start = static_cast<uint32_t>(list.size());
  list.insert(list.end(), items.begin(), items.end());
  range.end = static_cast<uint32_t>(list.size());
}

// Rebuilds `list` with only the elements of `ranges`, in order, when they hold fewer elements
// than the list, and moves the ranges along.
template <typename T>
void compact(std::vector<T>& list, const std::vector<StorageRange*>& ranges) {
  size_t live = 0;
  for (const StorageRange* r : ranges) live += range_len(*r);
  if (live == list.size()) return;
  std::vector<T> fresh;
  fresh.reserve(live);
  // Ranges [0, 4) and [7, 10) of a ten-element list keep seven elements, and the second range
  // becomes [4, 7).
  for (StorageRange* r : ranges) {
    const uint32_t start = static_cast<uint32_t>(fresh.size());
    if (r->start <= r->end && r->end <= list.size()) {
      fresh.insert(fresh.end(), list.begin() + r->start, list.begin() + r->end);
      *r = {start, static_cast<uint32_t>(fresh.size())};
    } else {
      *r = {start, start};  // not of this list: written afresh on next use
    }
  }
  list = std::move(fresh);
}

}  // namespace

void PrimitiveScratchBuffer::recycle(Recycler& recycler) {
  recycler.recycle_vec(clip_masks);
  recycler.recycle_vec(visibility_records);
  recycler.recycle_vec(glyph_keys);
  recycler.recycle_vec(border_task_handles);
  recycler.recycle_vec(segments);
  recycler.recycle_vec(segment_sets);
  recycler.recycle_vec(gradient_tiles);
  recycler.recycle_vec(debug_shapes);
}

void PrimitiveScratchBuffer::begin_frame(std::span<TextRunPrimitive> text_runs) {
  clip_masks.clear();
  clip_masks.push_back(ClipMaskKind{ClipMaskKind::None{}});
  primitives_without_clip_mask_room = 0;
  border_task_handles.clear();
  gradient_tiles.clear();
  visibility_records.clear();
  debug_shapes.clear();
  if (!debug_items.empty()) fatal("Should have sent to Renderer");

  // Pointers, because compact rewrites the owners' ranges. Keys of a run that is not in text_runs
  // are dropped whenever the list is rebuilt.
  std::vector<StorageRange*> ranges;
  for (TextRunPrimitive& run : text_runs) ranges.push_back(&run.glyph_keys_range);
  compact(glyph_keys, ranges);
  ranges.clear();
  // The sets themselves are not cleared here, so a SegmentSetIndex stays valid from one frame to
  // the next.
  for (SegmentSet& set : segment_sets) ranges.push_back(&set.range);
  compact(segments, ranges);
}

void PrimitiveScratchBuffer::write_glyph_keys(StorageRange& range, std::span<const GlyphKey> keys) {
  write_range(glyph_keys, range, keys);
}

void PrimitiveScratchBuffer::write_segment_set(SegmentSetIndex& index,
                                               std::span<const BrushSegment> segs) {
  if (index.value >= segment_sets.size()) {
    index = SegmentSetIndex{static_cast<uint32_t>(segment_sets.size())};
    segment_sets.push_back(SegmentSet{GpuCacheHandle{}, StorageRange{}});
  }
  write_range(segments, segment_sets[index.value].range, segs);
}

}  // namespace vexil
