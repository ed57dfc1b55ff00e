/*
 * Checks how an image is split for drawing, either into repeated copies at a stride or into tiles
 * cut from a larger image. The iterators are drained into vectors, so that order, position and
 * edge flags can be compared piece by piece. The remaining tests cover the integer arithmetic
 * underneath: the size of one tile, the walk over a tile range, and the tiles that stay valid when
 * the image bounds change.
 */
#include "vexil/src/image.h"

#include "base/log.h"
#include "tests/support/death/exact_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexil::image {
namespace {

using geom::DeviceIntRect;
using geom::LayoutRect;
using geom::LayoutSize;

// Short names for the edge bits, which are combined with `|` to spell out the flags expected of a
// piece.
constexpr uint8_t L = EdgeAaSegmentMask::LEFT;
constexpr uint8_t T = EdgeAaSegmentMask::TOP;
constexpr uint8_t R = EdgeAaSegmentMask::RIGHT;
constexpr uint8_t B = EdgeAaSegmentMask::BOTTOM;

// Takes the iterator by value, so draining it leaves the caller's own iterator where it was.
std::vector<Repetition> all(RepetitionIterator it) {
  std::vector<Repetition> out;
  while (std::optional<Repetition> r = it.next()) out.push_back(*r);
  return out;
}

std::vector<ImageTile> all(TileIterator it) {
  std::vector<ImageTile> out;
  while (std::optional<ImageTile> t = it.next()) out.push_back(*t);
  return out;
}

TEST(ImageTest, RepetitionsRunRowByRowWithTheEdgesTheyTouch) {
  const LayoutRect prim{{0, 0}, {100, 100}};
  // Copies start at 0, 30, 60 and 90, so 100 needs four per axis. The last one would run to 120,
  // past the primitive, yet it still counts as the one on the right or bottom edge.
  const std::vector<Repetition> reps = all(repetitions(prim, prim, LayoutSize{30, 30}));
  ASSERT_EQ(reps.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const int col = i % 4;
    const int row = i / 4;
    SCOPED_TRACE(testing::Message() << "column " << col << " row " << row);
    EXPECT_EQ(reps[i].origin.x, 30.0f * col);
    EXPECT_EQ(reps[i].origin.y, 30.0f * row);
    uint8_t want = 0;
    if (col == 0) want |= L;
    if (col == 3) want |= R;
    if (row == 0) want |= T;
    if (row == 3) want |= B;
    EXPECT_EQ(reps[i].edge_flags.bits, want);
  }
}

TEST(ImageTest, RepetitionsStartAtTheFirstCopyTheVisibleRectMeets) {
  const LayoutRect prim{{0, 0}, {100, 100}};
  // The visible part begins at x = 45, inside the copy that spans 30 to 60, so the walk starts
  // there and visits 30, 60 and 90. The flags follow the copies visited: the one at 30 gets the
  // left flag although it is not the primitive's first.
  RepetitionIterator it = repetitions(prim, LayoutRect{{45, 0}, {55, 20}}, LayoutSize{30, 30});
  EXPECT_EQ(it.column_count(), 3);
  EXPECT_EQ(it.row_count(), 1);
  const std::vector<Repetition> reps = all(it);
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_EQ(reps[0].origin.x, 30.0f);
  // A single row touches both the top and the bottom edge.
  EXPECT_EQ(reps[0].edge_flags.bits, L | T | B);
  EXPECT_EQ(reps[2].edge_flags.bits, R | T | B);
}

TEST(ImageTest, NoRepetitionsWithoutOverlapOrWithoutAPositiveStride) {
  const LayoutRect prim{{0, 0}, {100, 100}};
  log::CaptureSink sink;
  // The visible rectangle starts exactly where the primitive ends, and a shared edge is no
  // overlap. This is an ordinary case and must log nothing, unlike the bad strides below.
  EXPECT_TRUE(all(repetitions(prim, LayoutRect{{100, 0}, {10, 10}}, LayoutSize{30, 30})).empty());
  EXPECT_TRUE(sink.messages("vexil::prim_store").empty());
  EXPECT_TRUE(all(repetitions(prim, prim, LayoutSize{0, 30})).empty());
  EXPECT_TRUE(all(repetitions(prim, prim, LayoutSize{30, -1})).empty());
  EXPECT_EQ(sink.messages("vexil::prim_store"),
            (std::vector<std::string>{
                "Repeated image with a stride of Size2D(0.0, 30.0): nothing is drawn",
                "Repeated image with a stride of Size2D(30.0, -1.0): nothing is drawn"}));
}

TEST(ImageTest, TilesOfAnImageCutAtTheTileSizeWithPartialOuterTiles) {
  struct Case {
    // The tile grid starts at image coordinate 0, not at the start of the image. An image from
    // -100 to 900 therefore has 100 pixels in tile -1, three full tiles, and 900 - 768 = 132 in
    // tile 3.
    int32_t image_start;
    int32_t image_end;
    std::vector<int32_t> columns;
    std::vector<float> widths;
  };
  const Case cases[] = {
      {0, 1000, {0, 1, 2, 3}, {256, 256, 256, 232}},
      {-100, 900, {-1, 0, 1, 2, 3}, {100, 256, 256, 256, 132}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image_start << ".." << c.image_end);
    // One layout pixel per image pixel, the primitive covering the image.
    const float w = static_cast<float>(c.image_end - c.image_start);
    const LayoutRect prim{{0, 0}, {w, 10}};
    const DeviceIntRect image{{c.image_start, 0}, {c.image_end - c.image_start, 10}};
    const std::vector<ImageTile> got = all(tiles(prim, prim, image, 256));
    ASSERT_EQ(got.size(), c.columns.size());
    // The running sum of the widths is where the next tile must begin, so a gap or an overlap
    // between neighbours would fail here.
    float x = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset.x, c.columns[i]);
      EXPECT_EQ(got[i].offset.y, 0);
      EXPECT_FLOAT_EQ(got[i].rect.origin.x, x);
      EXPECT_FLOAT_EQ(got[i].rect.size.width, c.widths[i]);
      x += c.widths[i];
    }
    EXPECT_EQ(got.front().edge_flags.bits, L | T | B);
    EXPECT_EQ(got.back().edge_flags.bits, R | T | B);
  }
}

TEST(ImageTest, TilesSkipWhatTheVisibleRectLeavesOut) {
  // 1024 × 1024 image drawn at half size: 256-layout-pixel tiles.
  const LayoutRect prim{{0, 0}, {512, 512}};
  const DeviceIntRect image{{0, 0}, {1024, 1024}};
  const std::vector<ImageTile> got =
      all(tiles(prim, LayoutRect{{300, 10}, {100, 100}}, image, 512));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offset, (api::TileOffset{1, 0}));
  EXPECT_EQ(got[0].rect, (LayoutRect{{256, 0}, {256, 256}}));
  // Tile flags follow the image and not the visible part: tile (1, 0) is in the last column and
  // the first row of a 2 × 2 grid, so it gets right and top, although it is the sole tile
  // returned.
  EXPECT_EQ(got[0].edge_flags.bits, R | T);
  EXPECT_TRUE(all(tiles(prim, LayoutRect{{600, 0}, {10, 10}}, image, 512)).empty());

  log::CaptureSink sink;
  EXPECT_TRUE(all(tiles(prim, prim, image, 0)).empty());
  EXPECT_EQ(sink.messages("vexil::prim_store"),
            std::vector<std::string>{"Image tiles of size 0: nothing is drawn"});
}

TEST(ImageTest, TileSizesAlongOneAxis) {
  struct Case {
    int32_t start, end, size, index, want;
  };
  // In the case of 300 to 400 both ends fall inside tile 1, which spans 256 to 512, so it is cut
  // on both sides to 100. An image that ends exactly on a tile boundary, like 0 to 512, keeps a
  // full last tile.
  const Case cases[] = {
      {0, 100, 256, 0, 100},   {0, 1000, 256, 0, 256},    {0, 1000, 256, 2, 256},
      {0, 1000, 256, 3, 232},  {-100, 900, 256, -1, 100}, {-100, 900, 256, 3, 132},
      {300, 400, 256, 1, 100}, {0, 512, 512, 0, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " tile " << c.index);
    EXPECT_EQ(compute_tile_size_1d(c.start, c.end, c.size, c.index), c.want);
  }
  EXPECT_DEATH(compute_tile_size_1d(0, 100, 0, 0), vx_test::exact("attempt to divide by zero"));
  // An empty image range would give a tile of size 0, which the function refuses with an
  // assertion.
  EXPECT_DEATH(compute_tile_size_1d(0, 0, 256, 0),
               vx_test::exact("assertion failed: actual_size > 0"));
}

TEST(ImageTest, TilesOfARangeGoRowByRow) {
  std::vector<api::TileOffset> seen;
  // The range is an origin and a size, so it holds columns -1 and 0 and rows 2 and 3. The column
  // changes fastest.
  for_each_tile_in_range(TileRange{{-1, 2}, {2, 2}}, [&](api::TileOffset t) { seen.push_back(t); });
  const std::vector<api::TileOffset> want = {{-1, 2}, {0, 2}, {-1, 3}, {0, 3}};
  EXPECT_EQ(seen, want);
}

TEST(ImageTest, ValidTilesAfterABoundsChange) {
  struct Case {
    DeviceIntRect prev;
    DeviceIntRect next;
    // No value and an empty range mean different things: the first is expected when the bounds are
    // unchanged, the second when no old tile can be kept.
    std::optional<TileRange> want;
  };
  const Case cases[] = {
      // Growing to the right keeps every old tile.
      {{{0, 0}, {512, 512}}, {{0, 0}, {600, 512}}, TileRange{{0, 0}, {2, 2}}},
      {{{0, 0}, {512, 512}}, {{0, 0}, {512, 512}}, std::nullopt},
      {{{0, 0}, {512, 512}}, {{600, 0}, {100, 100}}, TileRange{}},
      // The left edge moved into tile 0: that tile is no longer whole.
      {{{0, 0}, {512, 512}}, {{100, 0}, {412, 512}}, TileRange{{1, 0}, {1, 2}}},
      // A sliver narrower than a tile on both sides leaves no whole tile.
      {{{0, 0}, {512, 512}}, {{10, 0}, {20, 512}}, TileRange{{1, 0}, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.next.origin.x << "," << c.next.size.width);
    EXPECT_EQ(compute_valid_tiles_if_bounds_change(c.prev, c.next, 256), c.want);
  }
}

}  // namespace
}  // namespace vexil::image
