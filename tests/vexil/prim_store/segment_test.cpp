/*
 * Checks how SegmentBuilder cuts a primitive into cells along the edges of its clips, and how
 * ClipData lays out a rounded clip for the GPU cache. Many tests go through build_prim_segments,
 * where an empty result means the primitive stays unsegmented. The others drive the builder
 * itself: initialize, then the pushes, then build, which hands the cells to a callback. A
 * randomised test compares that sweep with a slower search written here, and both must give the
 * same cells in the same order.
 */
#include "vexil/src/prim_store/segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "tests/support/frame/gpu_cache_frame.h"
#include "vexil/src/clip_node.h"
#include "vexil_api/src/units.h"

namespace vexil {
namespace {

using geom::LayoutRect;
constexpr uint8_t L = BrushSegment::EDGE_LEFT;
constexpr uint8_t T = BrushSegment::EDGE_TOP;
constexpr uint8_t R = BrushSegment::EDGE_RIGHT;
constexpr uint8_t B = BrushSegment::EDGE_BOTTOM;

// Rects are written as origin and size, so this one spans -1e9 to 1e9 on both axes and cuts
// nothing off the primitives used with it.
const LayoutRect kNoClip{{-1e9f, -1e9f}, {2e9f, 2e9f}};

ClipItemKind rect_clip(LayoutRect r, api::ClipMode mode = api::ClipMode::Clip) {
  return {ClipItemKind::Rectangle{r, mode}};
}
ClipItemKind rounded_clip(LayoutRect r, float radius) {
  return {
      ClipItemKind::RoundedRectangle{r, api::BorderRadius::uniform(radius), api::ClipMode::Clip}};
}

// A clip source holds the address of its item, so callers keep the item in a named variable until
// this returns. The builder is new for each call, so no items carry over.
BrushSegmentVec segments_of(LayoutRect prim, std::vector<SegmentClipSource> clips,
                            LayoutRect local_clip = kNoClip) {
  SegmentBuilder builder;
  return build_prim_segments(builder, prim, local_clip, clips);
}

TEST(SegmentBuilder, WithoutInterestingClipsEmitsTheBoundingRectWithEveryEdge) {
  // The primitive spans x 10 to 40 and the local clip ends at 35, which leaves a width of 25. Its
  // y range, 20 to 60, lies inside the clip, so the height stays 40.
  const BrushSegmentVec segs = segments_of({{10, 20}, {30, 40}}, {}, {{0, 0}, {35, 100}});
  ASSERT_EQ(segs.size(), 1u);
  // The local clip narrows the bounds but is not itself a reason to cut; rects are relative to
  // the primitive's origin.
  EXPECT_EQ(segs[0], (BrushSegment{{{0, 0}, {25, 40}}, {}, false, L | T | R | B, 1}));
}

TEST(SegmentBuilder, SmallPrimitivesClippedOnlyByRectanglesStayUnsegmented) {
  const ClipItemKind clip = rect_clip({{20, 20}, {150, 150}});
  EXPECT_TRUE(segments_of({{0, 0}, {200, 200}}, {{&clip, true}}).empty());
  const ClipItemKind big_clip = rect_clip({{20, 20}, {250, 250}});
  const BrushSegmentVec segs = segments_of({{0, 0}, {300, 300}}, {{&big_clip, true}});
  // The clip covers 20 to 270 on both axes, and nothing outside it is emitted. The segment's own
  // edges carry out the clip, so no mask is needed.
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].rect, (LayoutRect{{20, 20}, {250, 250}}));
  EXPECT_FALSE(segs[0].may_need_mask);
}

TEST(SegmentBuilder, ClipsOfOtherNodesGetAUniformGridOfMaskedRegions) {
  const ClipItemKind clip = rounded_clip({{0, 0}, {50, 50}}, 5);
  const BrushSegmentVec segs = segments_of({{0, 0}, {1000, 100}}, {{&clip, false}});
  // The width of 1000 is cut into 8 columns of 125 and the height of 100 stays one row. The clip's
  // own 50 by 50 rect has no say in the cuts: segments beyond it are masked too.
  ASSERT_EQ(segs.size(), 8u);
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].rect, (LayoutRect{{125.0f * static_cast<float>(i), 0}, {125, 100}})) << i;
    EXPECT_TRUE(segs[i].may_need_mask) << i;
  }
  // A cut between two drawn neighbours gets no edge flag, so L and R appear just at the two ends
  // of the row.
  EXPECT_EQ(segs[0].edge_aa, L | T | B);
  EXPECT_EQ(segs[3].edge_aa, T | B);
  EXPECT_EQ(segs[7].edge_aa, T | R | B);
  // A small primitive with only such clips draws whole with one mask.
  EXPECT_TRUE(segments_of({{0, 0}, {100, 100}}, {{&clip, false}}).empty());
}

TEST(SegmentBuilder, RoundedClipMasksOnlyItsCorners) {
  const ClipItemKind clip = rounded_clip({{0, 0}, {300, 300}}, 10);
  const BrushSegmentVec segs = segments_of({{0, 0}, {300, 300}}, {{&clip, true}});
  // The radius cuts both axes at 10 and 290, giving three rows of three. The cells come out row by
  // row from the left, which is the order of the corners expected below.
  ASSERT_EQ(segs.size(), 9u);
  std::vector<LayoutRect> masked;
  for (const BrushSegment& s : segs)
    if (s.may_need_mask) masked.push_back(s.rect);
  EXPECT_EQ(
      masked,
      (std::vector<LayoutRect>{
          {{0, 0}, {10, 10}}, {{290, 0}, {10, 10}}, {{0, 290}, {10, 10}}, {{290, 290}, {10, 10}}}));
}

TEST(SegmentBuilder, OverlappingCornerRadiiMakeOneMaskedItem) {
  SegmentBuilder builder;
  builder.initialize({{0, 0}, {100, 100}}, std::nullopt, kNoClip);
  // Two radii of 60 need 120 along a side of 100, so the corners cannot be cut apart and the whole
  // rect becomes one masked item.
  builder.push_clip_rect({{0, 0}, {100, 100}}, api::BorderRadius::uniform(60), api::ClipMode::Clip);
  ASSERT_EQ(builder.items().size(), 3u);
  EXPECT_EQ(builder.items()[2].flags, SegmentItem::NEEDS_MASK);
  std::vector<SegmentCell> cells;
  builder.build([&](const SegmentCell& c) { cells.push_back(c); });
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_TRUE(cells[0].masked);
  EXPECT_EQ(cells[0].edge_flags, L | T | R | B);
}

TEST(SegmentBuilder, ClipOutEmptiesItsCellsAndGivesTheirNeighboursEdges) {
  const ClipItemKind clip = rect_clip({{100, 100}, {100, 100}}, api::ClipMode::ClipOut);
  const BrushSegmentVec segs = segments_of({{0, 0}, {300, 300}}, {{&clip, true}});
  ASSERT_EQ(segs.size(), 8u);  // the centre is not emitted
  // With the centre missing, index 3 is the cell left of the hole and index 4 the one right of it.
  // Sides facing the hole are flagged like outer ones: the cell above it has B as well as T.
  const std::array<uint8_t, 8> edges = {L | T, T | B, T | R, L | R, L | R, L | B, T | B, R | B};
  for (size_t i = 0; i < segs.size(); ++i) EXPECT_EQ(segs[i].edge_aa, edges[i]) << i;
  EXPECT_EQ(segs[3].rect, (LayoutRect{{0, 100}, {100, 100}}));
}

TEST(SegmentBuilder, AnImageMaskLeavesThePrimitiveUnsegmented) {
  const ClipItemKind rounded = rounded_clip({{0, 0}, {300, 300}}, 10);
  const ClipItemKind mask{ClipItemKind::Image{api::ImageKey{}, {{0, 0}, {300, 300}}, false}};
  // The rounded clip alone would give nine segments; adding the image mask is enough to give that
  // up.
  EXPECT_TRUE(segments_of({{0, 0}, {300, 300}}, {{&rounded, true}, {&mask, true}}).empty());
}

TEST(SegmentBuilder, CellEdgesAreQuantisedToSixtiethsOfAPixel) {
  // 1/7 of a pixel is not a whole number of sixtieths: the cut lands on the nearest one.
  const ClipItemKind clip = rect_clip({{100.0f + 1.0f / 7.0f, 0}, {400, 400}});
  const BrushSegmentVec segs = segments_of({{0, 0}, {400, 400}}, {{&clip, true}});
  ASSERT_EQ(segs.size(), 1u);
  // 100 and 1/7 pixels is about 6008.57 sixtieths, so the cut goes to 6009, which is 100.15
  // pixels.
  EXPECT_FLOAT_EQ(segs[0].rect.origin.x, 6009.0f / 60.0f);
}

// The sweep's own rounding to sixtieths against the library's: halves either side of zero, the
// floats next to them, the 2^23 boundary where fractions end, the clamps, infinities and NaN, and
// a spread of bit patterns.
TEST(SegmentBuilder, SweepRoundingToSixtiethsIsTheLibrarys) {
  std::vector<float> inputs;
  // Divided by 60 here, these land on or next to a tie when the function multiplies by 60 again.
  // 8388607.5 is the largest float that still has a fraction.
  for (float half : {0.5f, 1.5f, 2.5f, 100.5f, 8388607.5f / 60.0f}) {
    for (float v : {half / 60.0f, -half / 60.0f}) {
      inputs.push_back(v);
      inputs.push_back(std::nextafter(v, 0.0f));
      // Aiming at 2 * v steps away from zero for both signs, so each tie is tried with its
      // neighbour on either side.
      inputs.push_back(std::nextafter(v, 2 * v));
    }
  }
  for (float v :
       {0.0f, -0.0f, 8388608.0f / 60.0f, -8388608.0f / 60.0f, 139810.13f, 1e7f, -1e7f, 3e38f,
        -3e38f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN()}) {
    inputs.push_back(v);
    // For an infinity this gives the largest finite float of that sign; zero and NaN just repeat
    // themselves.
    inputs.push_back(std::nextafter(v, 0.0f));
  }
  // Every 2^12th bit pattern of the positive and negative floats.
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4096) {
    inputs.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  }
  for (const float v : inputs) {
    // Stops at the first mismatch, since a wrong rounding rule could otherwise print a message for
    // a great many of the million inputs.
    ASSERT_EQ(segment_px60(v), api::px_to_px60(v)) << v;
  }
}

// The cells of the sweep, found again without it: the grid of every distinct item edge inside the
// bounds, where a cell lies under an item when the item's rect (in sixtieths) contains it.
std::vector<SegmentCell> cells_by_containment(const SegmentBuilder& builder) {
  std::vector<SegmentCell> cells;
  // Read without a check, so the caller must first rule out a builder whose bounding rect is
  // empty.
  const LayoutRect bounds = *builder.bounding_rect();
  const auto px60 = [](float v) { return api::px_to_px60(v); };
  std::vector<api::Px60> xs;
  std::vector<api::Px60> ys;
  for (const SegmentItem& item : builder.items()) {
    for (float x : {item.rect.min_x(), item.rect.max_x()}) {
      // Edges are rounded before they are compared, so two that fall on the same sixtieth count as
      // one line. Those outside the bounds are moved onto the bounds, and the repeats are dropped
      // below.
      xs.push_back(std::clamp(px60(x), px60(bounds.min_x()), px60(bounds.max_x())));
    }
    for (float y : {item.rect.min_y(), item.rect.max_y()}) {
      ys.push_back(std::clamp(px60(y), px60(bounds.min_y()), px60(bounds.max_y())));
    }
  }
  for (std::vector<api::Px60>* v : {&xs, &ys}) {
    // Sorting has to come first, because unique removes equal values just where they are adjacent.
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  // One line on an axis encloses no area. With no lines at all, size() - 1 below would wrap to a
  // huge number.
  if (xs.size() < 2 || ys.size() < 2) return cells;
  const size_t columns = xs.size() - 1;
  const size_t rows = ys.size() - 1;
  std::vector<uint8_t> empty(columns * rows);
  std::vector<uint8_t> masked(columns * rows);
  for (size_t row = 0; row < rows; ++row) {
    for (size_t col = 0; col < columns; ++col) {
      for (const SegmentItem& item : builder.items()) {
        // Item edges within the bounds are themselves grid lines, so a cell lies either wholly
        // inside an item or wholly outside it, and testing its four sides settles the matter.
        const bool inside =
            px60(item.rect.min_x()) <= xs[col] && xs[col + 1] <= px60(item.rect.max_x()) &&
            px60(item.rect.min_y()) <= ys[row] && ys[row + 1] <= px60(item.rect.max_y());
        if (!inside) continue;
        const bool needs_mask = (item.flags & SegmentItem::NEEDS_MASK) != 0;
        masked[row * columns + col] |= needs_mask;
        // A clip-out item that needs a mask does not empty the cell, since the mask decides what
        // is left of it. A cell can collect both marks from different items, and then empty wins,
        // because such cells are skipped below.
        empty[row * columns + col] |= item.clip_mode == api::ClipMode::ClipOut && !needs_mask;
      }
    }
  }
  const auto is_empty = [&](size_t col, size_t row) { return empty[row * columns + col] != 0; };
  for (size_t row = 0; row < rows; ++row) {
    for (size_t col = 0; col < columns; ++col) {
      if (is_empty(col, row)) continue;
      uint8_t edges = 0;
      // The test for the grid's border comes first, so col - 1 is not evaluated for column 0,
      // where it would wrap.
      if (col == 0 || is_empty(col - 1, row)) edges |= L;
      if (col + 1 == columns || is_empty(col + 1, row)) edges |= R;
      if (row == 0 || is_empty(col, row - 1)) edges |= T;
      if (row + 1 == rows || is_empty(col, row + 1)) edges |= B;
      // The size is the difference in sixtieths divided once, not the difference of two rounded
      // floats. The caller compares rects for exact equality, so another order of arithmetic could
      // fail in the last bit.
      const LayoutRect rect{{xs[col] / 60.0f, ys[row] / 60.0f},
                            {(xs[col + 1] - xs[col]) / 60.0f, (ys[row + 1] - ys[row]) / 60.0f}};
      // The last two fields are left at 0, and the caller does not compare them.
      cells.push_back(SegmentCell{rect, masked[row * columns + col] != 0, edges, 0, 0});
    }
  }
  return cells;
}

TEST(SegmentBuilder, SweptCellsAreTheCellsTheItemsContain) {
  // A fixed seed, so a round that fails does so again on the next run and can be found by its
  // traced number.
  uint32_t seed = 7;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator have short periods, the lowest merely alternating, so the
    // bottom 8 are shifted out before the remainder is taken.
    return (seed >> 8) % n;
  };
  // Quarter pixels make edges meet; sevenths fall between sixtieths.
  auto coord = [&](uint32_t n) {
    // A quarter pixel is exactly 15 sixtieths, so those edges survive rounding; a seventh is about
    // 8.57 and has to move.
    return static_cast<float>(next(n)) * (next(4) == 0 ? 1.0f / 7.0f : 0.25f);
  };
  auto rect = [&] { return LayoutRect{{coord(800), coord(800)}, {coord(600), coord(600)}}; };
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    SegmentBuilder builder;
    builder.initialize(rect(), std::nullopt, rect());
    // Up to 80 items, past one word of the builder's bit sets.
    const uint32_t clips = next(10);
    for (uint32_t c = 0; c < clips; ++c) {
      const api::ClipMode mode = next(3) == 0 ? api::ClipMode::ClipOut : api::ClipMode::Clip;
      switch (next(3)) {
        case 0: builder.push_clip_rect(rect(), std::nullopt, mode); break;
        case 1: builder.push_clip_rect(rect(), api::BorderRadius::uniform(coord(200)), mode); break;
        default: {
          // Callers cut a region around an inner rect inside it.
          const LayoutRect outer = rect();
          // The inset stops at half the size, so the inner rect cannot get a negative one: for a
          // width of 30 and a draw of 20, dx is 15 and the inner width is 0.
          const float dx = std::min(coord(100), outer.size.width * 0.5f);
          const float dy = std::min(coord(100), outer.size.height * 0.5f);
          builder.push_mask_region(outer, outer.inflate(-dx, -dy),
                                   next(2) ? std::optional(mode) : std::nullopt);
          break;
        }
      }
    }
    std::vector<SegmentCell> swept;
    builder.build([&](const SegmentCell& cell) { swept.push_back(cell); });
    // The primitive and its local clip are drawn independently and may not meet, in which case
    // build must not call back at all.
    if (!builder.bounding_rect()) {
      EXPECT_TRUE(swept.empty());
      continue;
    }
    if (!builder.has_interesting_clips()) {
      // Not swept: the bounds themselves, unquantised.
      ASSERT_EQ(swept.size(), 1u);
      EXPECT_EQ(swept[0].rect, *builder.bounding_rect());
      continue;
    }
    const std::vector<SegmentCell> expected = cells_by_containment(builder);
    // The loop below indexes both lists by position, so a difference in length has to end the test
    // here.
    ASSERT_EQ(swept.size(), expected.size());
    for (size_t c = 0; c < swept.size(); ++c) {
      EXPECT_EQ(swept[c].rect, expected[c].rect) << c;
      EXPECT_EQ(swept[c].masked, expected[c].masked) << c;
      EXPECT_EQ(swept[c].edge_flags, expected[c].edge_flags) << c;
    }
  }
}

TEST(ClipData, UniformLayoutPutsEachCornerInItsPlace) {
  const ClipData data = ClipData::uniform({100, 50}, 10, api::ClipMode::ClipOut);
  EXPECT_EQ(data.rect.rect, (LayoutRect{{0, 0}, {100, 50}}));
  EXPECT_EQ(data.rect.mode, 1.0f);
  // A corner's box has the size of its radius and sits flush in the corner: x is 100 - 10 = 90,
  // and for the bottom ones y is 50 - 10 = 40.
  EXPECT_EQ(data.top_right.rect, (LayoutRect{{90, 0}, {10, 10}}));
  EXPECT_EQ(data.bottom_left.rect, (LayoutRect{{0, 40}, {10, 10}}));
  EXPECT_EQ(data.bottom_right.rect, (LayoutRect{{90, 40}, {10, 10}}));
}

TEST(ClipData, WriteEmitsTenBlocksInShaderOrder) {
  test::CacheInFrame frame;
  GpuCacheHandle handle;
  // Eight different numbers, so a swapped corner or a swapped width and height would show up in
  // the blocks.
  api::BorderRadius radii{{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  {
    // The request lives in this inner scope, so it has been destroyed by the time frame.blocks()
    // is read.
    std::optional<GpuDataRequest> request = frame.cache.request(handle);
    ASSERT_TRUE(request);
    ClipData::rounded_rect({100, 50}, radii, api::ClipMode::Clip).write(*request);
    EXPECT_EQ(request->block_count(), 10u);
  }
  // The rect and its mode take one block apiece, then each corner takes two, its box and its
  // radii, making 2 + 4 * 2 = 10. The bottom right box starts at 100 - 7 = 93 and 50 - 8 = 42.
  EXPECT_EQ(frame.blocks(), (std::vector<std::array<float, 4>>{{0, 0, 100, 50},
                                                               {0, 0, 0, 0},
                                                               {0, 0, 1, 2},
                                                               {1, 2, 0, 0},
                                                               {97, 0, 3, 4},
                                                               {3, 4, 0, 0},
                                                               {0, 44, 5, 6},
                                                               {5, 6, 0, 0},
                                                               {93, 42, 7, 8},
                                                               {7, 8, 0, 0}}));
}

}  // namespace
}  // namespace vexil
