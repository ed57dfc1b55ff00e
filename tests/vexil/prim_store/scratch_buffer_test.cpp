/*
 * Checks what PrimitiveScratchBuffer keeps, drops and moves from one frame to the next. Writers
 * take the caller's glyph range or segment set index by reference and update it, and the caller
 * passes the same one back for the next write. Glyph keys and segments outlive begin_frame, which
 * also squeezes out the ranges no longer in use; it is given the text runs, whose ranges must
 * still find their keys afterwards.
 */
#include "vexil/src/prim_store/scratch_buffer.h"

#include "tests/support/death/exact_text.h"
#include "vexil/src/prim_store/prim_store.h"

#include <gtest/gtest.h>

namespace vexil {
namespace {

std::vector<GlyphKey> keys(std::initializer_list<uint32_t> values) {
  std::vector<GlyphKey> out;
  for (uint32_t v : values) out.push_back(GlyphKey{v});
  return out;
}

std::vector<uint32_t> values(std::span<const GlyphKey> ks) {
  std::vector<uint32_t> out;
  for (GlyphKey k : ks) out.push_back(k.value);
  return out;
}

TEST(PrimitiveScratchBufferTest, FrameStartResetsThePerFrameListsAndKeepsTheOthers) {
  PrimitiveScratchBuffer s;
  s.clip_masks = {ClipMaskKind{ClipMaskKind::Clipped{}}, ClipMaskKind{ClipMaskKind::Mask{{3}}}};
  s.visibility_records.push_back(PrimitiveVisibility::pass_through());
  s.gradient_tiles.emplace_back();
  s.border_task_handles.emplace_back();
  s.debug_shapes.push_back(DebugShape{DebugShape::Text{"x", {}, {}}});
  std::vector<TextRunPrimitive> runs(1);
  s.write_glyph_keys(runs[0].glyph_keys_range, keys({7, 8}));
  SegmentSetIndex set = SegmentSetIndex::INVALID();
  // Writing through an INVALID index makes a new set and stores its index in set, which is used
  // below to find the segments again.
  s.write_segment_set(set, std::vector<BrushSegment>(3));

  s.begin_frame(runs);
  // The clip mask list goes back to a single None entry, not to empty, so index 0 exists from the
  // start of a frame.
  EXPECT_EQ(s.clip_masks, std::vector<ClipMaskKind>{ClipMaskKind{ClipMaskKind::None{}}});
  EXPECT_TRUE(s.visibility_records.empty());
  EXPECT_TRUE(s.gradient_tiles.empty());
  EXPECT_TRUE(s.border_task_handles.empty());
  EXPECT_TRUE(s.debug_shapes.empty());
  EXPECT_EQ(values(s.glyph_keys_in(runs[0].glyph_keys_range)), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(s.segments_in(s.segment_sets[set.value]).size(), 3u);
}

TEST(PrimitiveScratchBufferDeathTest, FrameStartWithUnsentRendererItemsIsFatal) {
  PrimitiveScratchBuffer s;
  // Unlike debug_shapes, which begin_frame clears, items still waiting here stop the program, so
  // they must be taken out before the next frame starts.
  s.debug_items.emplace_back();
  EXPECT_DEATH(s.begin_frame({}), vx_test::exact("Should have sent to Renderer"));
}

TEST(PrimitiveScratchBufferTest, RecyclingEmptiesEveryListThroughTheRecycler) {
  PrimitiveScratchBuffer s;
  // 10 items in room for 1000 is too much slack, so this list gets new storage for 12. The glyph
  // keys, 10 in room for 40, keep theirs, which is why one allocation is counted.
  s.segments.reserve(1000);
  s.segments.resize(10);
  s.glyph_keys.reserve(40);
  s.glyph_keys.resize(10);
  s.debug_items.emplace_back();
  Recycler recycler;
  s.recycle(recycler);
  EXPECT_TRUE(s.segments.empty());
  EXPECT_EQ(s.segments.capacity(), 12u);
  EXPECT_TRUE(s.glyph_keys.empty());
  EXPECT_EQ(s.glyph_keys.capacity(), 40u);
  EXPECT_EQ(recycler.num_allocations, 1u);
  EXPECT_EQ(s.debug_items.size(), 1u);  // the renderer's list is not touched
}

// A text run whose glyph count changes every frame (an animation with no new display list) must
// not grow the list without bound; one with an unchanged count rewrites its range in place.
TEST(PrimitiveScratchBufferTest, GlyphKeysAreRewrittenInPlaceOrCompactedAtFrameStart) {
  PrimitiveScratchBuffer s;
  std::vector<TextRunPrimitive> runs(2);
  for (int frame = 0; frame < 50; ++frame) {
    s.begin_frame(runs);
    s.write_glyph_keys(runs[0].glyph_keys_range, keys({1, 2, 3}));
    // Runs through 1, 2, 3, 4 and round again, so the second run's count differs from the frame
    // before in each round, while the first run stays at 3.
    const uint32_t n = 1 + frame % 4;
    std::vector<GlyphKey> changing(n, GlyphKey{static_cast<uint32_t>(frame)});
    s.write_glyph_keys(runs[1].glyph_keys_range, changing);
    // The bound is 3 keys for the first run, up to 4 the second run left from the previous frame,
    // and up to 4 newly appended.
    EXPECT_LE(s.glyph_keys.size(), 3u + 4u + 4u);
    EXPECT_EQ(values(s.glyph_keys_in(runs[0].glyph_keys_range)), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(s.glyph_keys_in(runs[1].glyph_keys_range).size(), n);
    EXPECT_EQ(s.glyph_keys_in(runs[1].glyph_keys_range)[0].value, static_cast<uint32_t>(frame));
  }
  s.begin_frame(runs);
  EXPECT_EQ(s.glyph_keys.size(), 3u + 2u);  // frame 49 wrote 2 keys
  EXPECT_EQ(values(s.glyph_keys_in(runs[0].glyph_keys_range)), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(PrimitiveScratchBufferTest, SegmentSetsKeepTheirIndexWhenTheirLengthChanges) {
  PrimitiveScratchBuffer s;
  // Neither starting value names a stored set, so the first write through each one makes a new
  // set.
  SegmentSetIndex a = SegmentSetIndex::INVALID();
  SegmentSetIndex b = SegmentSetIndex::UNSEGMENTED();
  BrushSegment seg;
  // Marks b's segment, so the last check can tell that b still reaches its own data after the list
  // has been compacted.
  seg.edge_aa = BrushSegment::EDGE_LEFT;
  s.write_segment_set(a, std::vector<BrushSegment>(2));
  s.write_segment_set(b, std::vector<BrushSegment>(1, seg));
  EXPECT_EQ(a.value, 0u);
  EXPECT_EQ(b.value, 1u);
  s.write_segment_set(a, std::vector<BrushSegment>(4));
  EXPECT_EQ(a.value, 0u);
  // Four segments do not fit in a's old two places, so they are appended: 2 + 1 + 4 = 7. The old
  // two stay as a gap until begin_frame, which leaves 5.
  EXPECT_EQ(s.segments.size(), 7u);
  s.begin_frame({});
  EXPECT_EQ(s.segments.size(), 5u);
  EXPECT_EQ(s.segments_in(s.segment_sets[0]).size(), 4u);
  ASSERT_EQ(s.segments_in(s.segment_sets[1]).size(), 1u);
  EXPECT_EQ(s.segments_in(s.segment_sets[1])[0], seg);
}

}  // namespace
}  // namespace vexil
