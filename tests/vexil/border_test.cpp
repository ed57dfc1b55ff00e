/*
 * Checks how a border around a rectangle is cut into edges and corners, and how a nine-patch image
 * is cut into its grid of segments. The border tests go through cut, which normalises the sides
 * and then fills two parallel lists, the brush segments to draw and the descriptors with the cache
 * key and task size of each. An index from Segments::find is valid in both lists. Rects are in
 * layout pixels, and key sizes are in app units, 60 to the pixel. The nine-patch tests call
 * create_nine_patch_segments directly and rely on the order of its result.
 */
#include "vexil/src/border.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "vexil/src/gpu_types.h"

namespace vexil {
namespace {

using api::BorderStyle;
using api::LayoutRect;
using api::LayoutSize;
using K = BorderSegmentKind;

constexpr api::ColorF kRed{1, 0, 0, 1};

// Entry i of brush and entry i of descriptors describe the same segment, so one index from find
// serves both. cut checks that the lists have equal length.
struct Segments {
  std::vector<BrushSegment> brush;
  std::vector<BorderSegmentDescriptor> descriptors;

  // The segment of `kind`, if it was made.
  std::optional<size_t> find(K kind) const {
    for (size_t i = 0; i < descriptors.size(); ++i)
      if (descriptors[i].cache_key.segment == kind) return i;
    return std::nullopt;
  }
};

api::NormalBorder uniform_border(BorderStyle style, api::ColorF color = kRed) {
  const api::BorderSide side{color, style};
  return {side, side, side, side, api::BorderRadius::zero(), true};
}

// Works on a copy because normalisation changes the border in place. It must come before the cut,
// with the same widths, so that the segments are made from the normalised sides.
Segments cut(LayoutSize size, const api::NormalBorder& border, api::LayoutSideOffsets widths) {
  Segments s;
  api::NormalBorder normalized = border;
  normalize_border_sides(normalized, widths);
  create_border_segments(size, normalized, widths, s.brush, s.descriptors);
  EXPECT_EQ(s.brush.size(), s.descriptors.size());
  return s;
}

// The order is top, right, bottom, left, so widths_of(10, 60, 10, 60) makes the left and right
// sides 60 wide.
api::LayoutSideOffsets widths_of(float top, float right, float bottom, float left) {
  return {top, right, bottom, left};
}

TEST(BorderSegmentsTest, ASolidBorderHasFourEdgesAndFourCornersWithTheirTasks) {
  const Segments s = cut({100, 50}, uniform_border(BorderStyle::Solid), widths_of(10, 10, 10, 10));
  // The order is checked as well as the set: edges first from the left, then corners from the top
  // left, both clockwise.
  std::vector<K> kinds;
  for (const BorderSegmentDescriptor& d : s.descriptors) kinds.push_back(d.cache_key.segment);
  EXPECT_EQ(kinds, (std::vector<K>{K::SEGMENT_LEFT, K::SEGMENT_TOP, K::SEGMENT_RIGHT,
                                   K::SEGMENT_BOTTOM, K::SEGMENT_TOP_LEFT, K::SEGMENT_TOP_RIGHT,
                                   K::SEGMENT_BOTTOM_RIGHT, K::SEGMENT_BOTTOM_LEFT}));

  struct Case {
    K kind;
    LayoutRect rect;
    LayoutSize task;  // local task size
    uint8_t brush_flags;
    uint8_t edges;
  };
  using E = BrushSegment;
  // With 10 taken at each end, the left edge is 50 - 20 = 30 high and the top edge 100 - 20 = 80
  // wide. Their tasks measure only 8 along the edge, one tile that is repeated, while a corner's
  // task covers the whole corner.
  const Case cases[] = {
      {K::SEGMENT_LEFT, {{0, 10}, {10, 30}}, {10, 8}, 10, E::EDGE_LEFT | E::EDGE_RIGHT},
      {K::SEGMENT_TOP, {{10, 0}, {80, 10}}, {8, 10}, 6, E::EDGE_TOP | E::EDGE_BOTTOM},
      {K::SEGMENT_RIGHT, {{90, 10}, {10, 30}}, {10, 8}, 10, E::EDGE_LEFT | E::EDGE_RIGHT},
      {K::SEGMENT_BOTTOM, {{10, 40}, {80, 10}}, {8, 10}, 6, E::EDGE_TOP | E::EDGE_BOTTOM},
      {K::SEGMENT_TOP_LEFT, {{0, 0}, {10, 10}}, {10, 10}, 130, E::EDGE_TOP | E::EDGE_LEFT},
      {K::SEGMENT_BOTTOM_RIGHT,
       {{90, 40}, {10, 10}},
       {10, 10},
       130,
       E::EDGE_RIGHT | E::EDGE_BOTTOM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // value() throws if the segment was not made, which fails the test before the index is used.
    const size_t i = s.find(c.kind).value();
    EXPECT_EQ(s.brush[i].rect, c.rect);
    EXPECT_EQ(s.brush[i].brush_flags, c.brush_flags);
    EXPECT_EQ(s.brush[i].edge_aa, c.edges);
    EXPECT_TRUE(s.brush[i].may_need_mask);
    EXPECT_EQ(s.descriptors[i].local_task_size, c.task);
  }

  // Edges carry their task size; corners the unit square of their image rect.
  const size_t left = s.find(K::SEGMENT_LEFT).value();
  EXPECT_EQ(s.brush[left].shader_data, (std::array<float, 4>{0, 0, 10, 8}));
  const BorderSegmentKey& edge_key = s.descriptors[left].cache_key;
  // The task of 10 by 8 in app units is 600 by 480. An edge belongs to one side, so both side keys
  // are the same.
  EXPECT_EQ(edge_key.size, (api::LayoutSizeAu{600, 480}));
  EXPECT_EQ(edge_key.side0, edge_key.side1);
  EXPECT_EQ(edge_key.side0, (BorderSideKey{{255, 0, 0, 255}, BorderStyle::Solid}));
  EXPECT_EQ(edge_key.h_adjacent_corner_outer, (api::LayoutPointAu{0, 0}));

  const size_t tl = s.find(K::SEGMENT_TOP_LEFT).value();
  EXPECT_EQ(s.brush[tl].shader_data, (std::array<float, 4>{0, 0, 1, 1}));
  const BorderSegmentKey& corner_key = s.descriptors[tl].cache_key;
  EXPECT_EQ(corner_key.size, (api::LayoutSizeAu{600, 600}));
  EXPECT_TRUE(corner_key.do_aa);
  // Square neighbours cannot reach the corner: its own far corners stand in, from its origin.
  EXPECT_EQ(corner_key.h_adjacent_corner_outer, (api::LayoutPointAu{600, 0}));
  EXPECT_EQ(corner_key.v_adjacent_corner_outer, (api::LayoutPointAu{0, 600}));
}

TEST(BorderSegmentsTest, OverlappingSidesShareTheOverlapAndClipTheCorners) {
  // Left 60 and right 60 over 100: each keeps 50.
  const Segments s = cut({100, 200}, uniform_border(BorderStyle::Solid), widths_of(10, 60, 10, 60));
  const size_t tl = s.find(K::SEGMENT_TOP_LEFT).value();
  EXPECT_EQ(s.brush[tl].rect, (LayoutRect{{0, 0}, {50, 10}}));
  // The corner image is still made 60 wide, but only 50 of it fits, so the uv rect ends at 50 / 60
  // and the rest is cut off rather than squeezed.
  EXPECT_FLOAT_EQ(s.brush[tl].shader_data[2], 50.0f / 60.0f);
  EXPECT_EQ(s.descriptors[tl].local_task_size, (LayoutSize{60, 10}));
  const size_t tr = s.find(K::SEGMENT_TOP_RIGHT).value();
  EXPECT_EQ(s.brush[tr].rect, (LayoutRect{{50, 0}, {50, 10}}));
  EXPECT_EQ(s.brush[s.find(K::SEGMENT_LEFT).value()].rect, (LayoutRect{{0, 10}, {50, 180}}));
  // Nothing is left between the corners for the top edge.
  EXPECT_FALSE(s.find(K::SEGMENT_TOP));
}

TEST(BorderSegmentsTest, DottedAndDashedEdgesLayOutWholeRepetitions) {
  struct Case {
    const char* name;
    BorderStyle style;
    float width;
    float available;  // along the top edge, between the corners
    // Empty when the edge should be left out, in which case repeat is not read.
    std::optional<LayoutRect> top;
    float repeat;
  };
  // For the first row, the dots take 12 × 8 = 96 of 100, and half of the 4 left over is added to
  // the corner width, so x = 4 + 2 = 6. The short row has 5, below 0.75 × 8 = 6. A dashed tile
  // spans four of the 36 dashes, 100 / 36 × 4 = 11.1.
  const Case cases[] = {
      // Dots of 8: twelve cover 96, centred by an offset of 2.
      {"dotted", BorderStyle::Dotted, 4, 100, LayoutRect{{6, 0}, {96, 4}}, 8},
      // Less than three quarters of a dot: no edge.
      {"dotted short", BorderStyle::Dotted, 4, 5, std::nullopt, 0},
      // ceil(100 / 3) = 34 dashes, rounded up to 36.
      {"dashed", BorderStyle::Dashed, 2, 100, LayoutRect{{2, 0}, {100, 2}}, 100.0f / 36.0f * 4},
      {"solid", BorderStyle::Solid, 2, 100, LayoutRect{{2, 0}, {100, 2}}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Square corners are as wide as the sides, so adding two widths leaves exactly `available`
    // between them.
    const float w = c.available + 2 * c.width;
    const Segments s =
        cut({w, 50}, uniform_border(c.style), widths_of(c.width, c.width, c.width, c.width));
    const std::optional<size_t> top = s.find(K::SEGMENT_TOP);
    ASSERT_EQ(top.has_value(), c.top.has_value());
    if (!top) continue;
    EXPECT_EQ(s.brush[*top].rect, *c.top);
    EXPECT_FLOAT_EQ(s.descriptors[*top].local_task_size.width, c.repeat);
    EXPECT_EQ(s.descriptors[*top].local_task_size.height, c.width);
  }
}

TEST(BorderSegmentsTest, InvisibleSidesDropTheirEdgesAndCornersOnlyWhenBothSidesAre) {
  // Only the left and top sides vary; the right and bottom stay solid. That is why the bottom-left
  // corner is expected in every row, while the top-left one goes once both of its sides are
  // invisible.
  struct Case {
    const char* name;
    api::BorderSide left;
    api::BorderSide top;
    bool left_edge;
    bool top_left_corner;
    bool bottom_left_corner;
  };
  const api::BorderSide solid{kRed, BorderStyle::Solid};
  // Zero alpha makes a side invisible even though its style is solid, the same outcome as a hidden
  // style with an opaque colour.
  const api::BorderSide clear{{1, 0, 0, 0}, BorderStyle::Solid};
  const api::BorderSide hidden{kRed, BorderStyle::Hidden};
  const Case cases[] = {
      {"all visible", solid, solid, true, true, true},
      {"left transparent", clear, solid, false, true, true},
      {"left hidden", hidden, solid, false, true, true},
      {"left hidden, top hidden", hidden, hidden, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::NormalBorder border = uniform_border(BorderStyle::Solid);
    border.left = c.left;
    border.top = c.top;
    const Segments s = cut({100, 50}, border, widths_of(10, 10, 10, 10));
    EXPECT_EQ(s.find(K::SEGMENT_LEFT).has_value(), c.left_edge);
    EXPECT_EQ(s.find(K::SEGMENT_TOP_LEFT).has_value(), c.top_left_corner);
    EXPECT_EQ(s.find(K::SEGMENT_BOTTOM_LEFT).has_value(), c.bottom_left_corner);
  }
  // A corner between two zero widths draws nothing either.
  EXPECT_FALSE(cut({100, 50}, uniform_border(BorderStyle::Solid), widths_of(0, 10, 10, 0))
                   .find(K::SEGMENT_TOP_LEFT));
}

TEST(BorderSegmentsTest, NarrowGroovesAndRidgesAreDrawnAndKeyedSolid) {
  struct Case {
    BorderStyle style;
    float width;
    BorderStyle keyed;
  };
  // A groove turns solid at 1.5 but is kept at exactly 2. The double row shows that narrow width
  // alone does not change the style.
  const Case cases[] = {
      {BorderStyle::Groove, 1.5f, BorderStyle::Solid},
      {BorderStyle::Ridge, 1.5f, BorderStyle::Solid},
      {BorderStyle::Groove, 2.0f, BorderStyle::Groove},
      {BorderStyle::Double, 1.5f, BorderStyle::Double},
  };
  for (const Case& c : cases) {
    const Segments s =
        cut({100, 50}, uniform_border(c.style), widths_of(c.width, c.width, c.width, c.width));
    const size_t top = s.find(K::SEGMENT_TOP).value();
    EXPECT_EQ(s.descriptors[top].cache_key.side0.style, c.keyed) << static_cast<int>(c.style);
  }
}

TEST(BorderSegmentsTest, RadiiWidenTheCornersAndReachingNeighboursShapeTheKey) {
  api::NormalBorder border = uniform_border(BorderStyle::Solid);
  border.radius.top_left = {20, 15};
  // A radius of 85 makes the top-right corner start at x = 100 - 85 = 15, inside the top-left
  // corner, which ends at 20. The two overlap, so each can affect how the other is drawn.
  border.radius.top_right = {85, 10};
  const Segments s = cut({100, 50}, border, widths_of(10, 10, 10, 10));
  const size_t tl = s.find(K::SEGMENT_TOP_LEFT).value();
  EXPECT_EQ(s.brush[tl].rect, (LayoutRect{{0, 0}, {20, 15}}));
  // The key holds the side widths in size and the radii apart, so size stays 10 by 10 although the
  // corner's rect has grown to 20 by 15.
  const BorderSegmentKey& key = s.descriptors[tl].cache_key;
  EXPECT_EQ(key.radius, (api::LayoutSizeAu{1200, 900}));
  EXPECT_EQ(key.size, (api::LayoutSizeAu{600, 600}));
  // The top-right radius reaches back to x = 15 < 20: that corner is kept in the key.
  EXPECT_EQ(key.h_adjacent_corner_outer, (api::LayoutPointAu{6000, 0}));
  // The neighbour's radii of 85 and 10 become 5100 and 600 app units, and its outer point above is
  // the far end of the top side, 100 × 60 = 6000.
  EXPECT_EQ(key.h_adjacent_corner_radius, (api::LayoutSizeAu{5100, 600}));
  // The bottom-left corner, square, is not.
  EXPECT_EQ(key.v_adjacent_corner_outer, (api::LayoutPointAu{0, 900}));
  EXPECT_EQ(key.v_adjacent_corner_radius, (api::LayoutSizeAu{0, 0}));
  // The left edge starts below the radius at 15 and ends at 50 - 10 = 40, so it is 25 high.
  EXPECT_EQ(s.brush[s.find(K::SEGMENT_LEFT).value()].rect, (LayoutRect{{0, 15}, {10, 25}}));
  // 100 − 20 − 85 leaves no top edge.
  EXPECT_FALSE(s.find(K::SEGMENT_TOP));
}

// ---- nine-patch ----

NinePatchDescriptor nine_patch(bool fill, api::RepeatMode h = api::RepeatMode::Stretch,
                               api::RepeatMode v = api::RepeatMode::Stretch) {
  // The source is 30 by 30 with slices of 10, so the uv cuts fall at one and two thirds. The
  // widths of 5 differ from the slices on purpose: slices cut the image, while widths size the
  // segments on screen.
  NinePatchDescriptor d;
  d.width = 30;
  d.height = 30;
  d.slice = {10, 10, 10, 10};
  d.fill = fill;
  d.repeat_horizontal = h;
  d.repeat_vertical = v;
  d.widths = {5, 5, 5, 5};
  return d;
}

TEST(NinePatchTest, SegmentsCoverCornersEdgesAndTheCentreWhenFilled) {
  const std::vector<BrushSegment> plain = create_nine_patch_segments(nine_patch(false), {100, 50});
  EXPECT_EQ(plain.size(), 8u);
  const std::vector<BrushSegment> s = create_nine_patch_segments(nine_patch(true), {100, 50});
  ASSERT_EQ(s.size(), 9u);
  const float third = 1.0f / 3.0f, two_thirds = 2.0f / 3.0f;
  // A rect is an origin and a size, but uv holds two corners, the minimum and then the maximum.
  // The middle column is 100 - 5 - 5 = 90 wide.
  struct Case {
    LayoutRect rect;
    std::array<float, 4> uv;
  };
  // Corners top-left, top-right, bottom-right, bottom-left, the centre, top, bottom, left, right.
  const Case cases[] = {
      {{{0, 0}, {5, 5}}, {0, 0, third, third}},
      {{{95, 0}, {5, 5}}, {two_thirds, 0, 1, third}},
      {{{95, 45}, {5, 5}}, {two_thirds, two_thirds, 1, 1}},
      {{{0, 45}, {5, 5}}, {0, two_thirds, third, 1}},
      {{{5, 5}, {90, 40}}, {third, third, two_thirds, two_thirds}},
      {{{5, 0}, {90, 5}}, {third, 0, two_thirds, third}},
      {{{5, 45}, {90, 5}}, {third, two_thirds, two_thirds, 1}},
      {{{0, 5}, {5, 40}}, {0, third, third, two_thirds}},
      {{{95, 5}, {5, 40}}, {two_thirds, third, 1, two_thirds}},
  };
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].rect, cases[i].rect);
    for (size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(s[i].shader_data[k], cases[i].uv[k]);
    EXPECT_TRUE(s[i].may_need_mask);
    EXPECT_EQ(s[i].edge_aa, 0);
  }

  // An outset grows the outer rect.
  NinePatchDescriptor outset = nine_patch(false);
  // The outer corner moves out by 2 on both axes, but the segment keeps the size of its widths, 5
  // by 5.
  outset.outset = {2, 2, 2, 2};
  EXPECT_EQ(create_nine_patch_segments(outset, {100, 50})[0].rect, (LayoutRect{{-2, -2}, {5, 5}}));
}

TEST(NinePatchTest, RepeatModesSetTheFlagsOfTheEdgesAndTheCentre) {
  using R = api::RepeatMode;
  using F = BrushFlags;
  constexpr uint8_t kBase = F::SEGMENT_RELATIVE | F::TEXEL_RECT;
  struct Case {
    R h, v;
    uint8_t horizontal;  // top and bottom edges
    uint8_t vertical;    // left and right edges
  };
  // Round sets the repeat flag together with its own rounding flag, so the Round cells hold two
  // flags and the Repeat cells one.
  const Case cases[] = {
      {R::Stretch, R::Stretch, 0, 0},
      {R::Repeat, R::Round, F::SEGMENT_REPEAT_X, F::SEGMENT_REPEAT_Y | F::SEGMENT_REPEAT_Y_ROUND},
      {R::Round, R::Repeat, F::SEGMENT_REPEAT_X | F::SEGMENT_REPEAT_X_ROUND, F::SEGMENT_REPEAT_Y},
      // Space is stretched.
      {R::Space, R::Space, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.h));
    const std::vector<BrushSegment> s =
        create_nine_patch_segments(nine_patch(true, c.h, c.v), {100, 50});
    ASSERT_EQ(s.size(), 9u);
    for (size_t corner = 0; corner < 4; ++corner) EXPECT_EQ(s[corner].brush_flags, kBase);
    // The centre comes fifth when filled and repeats along both axes. The top and bottom edges
    // after it follow only the horizontal mode, the left and right edges only the vertical one,
    // and the corners neither.
    EXPECT_EQ(s[4].brush_flags, kBase | F::SEGMENT_NINEPATCH_MIDDLE | c.horizontal | c.vertical);
    EXPECT_EQ(s[5].brush_flags, kBase | c.horizontal);
    EXPECT_EQ(s[6].brush_flags, kBase | c.horizontal);
    EXPECT_EQ(s[7].brush_flags, kBase | c.vertical);
    EXPECT_EQ(s[8].brush_flags, kBase | c.vertical);
  }
}

TEST(NinePatchTest, OnlySegmentsWithAnInvertedUvRectAreLeftOut) {
  // No left slice: the left column is still produced, its uv rects of no width.
  NinePatchDescriptor d = nine_patch(false);
  // The left column's uv now runs from 0 to 0, which is empty but not inverted, so it stays. Its
  // rect is still 5 wide because that comes from widths.
  d.slice.left = 0;
  const std::vector<BrushSegment> s = create_nine_patch_segments(d, {100, 50});
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0].rect, (LayoutRect{{0, 0}, {5, 5}}));
  EXPECT_FLOAT_EQ(s[0].shader_data[0], 0.0f);
  EXPECT_FLOAT_EQ(s[0].shader_data[2], 0.0f);
  EXPECT_EQ(s[6].rect, (LayoutRect{{0, 5}, {5, 40}}));  // the left edge

  // No slices at all: all nine, filled.
  d = nine_patch(true);
  d.slice = {0, 0, 0, 0};
  EXPECT_EQ(create_nine_patch_segments(d, {100, 50}).size(), 9u);

  // Slices that cross (20 + 20 of 30): the middle column is inverted and left out.
  d = nine_patch(true);
  // The left slice ends at 20 / 30 and the right one begins at 10 / 30, so the middle column's uv
  // runs backwards. Top, centre and bottom are dropped, and 9 - 3 = 6 remain, at x = 0 or x = 95.
  d.slice.left = 20;
  d.slice.right = 20;
  const std::vector<BrushSegment> crossed = create_nine_patch_segments(d, {100, 50});
  ASSERT_EQ(crossed.size(), 6u);
  for (const BrushSegment& seg : crossed) {
    EXPECT_TRUE(seg.rect.min_x() < 5.0f || seg.rect.min_x() >= 95.0f);
  }

  // A source of no size leaves nothing, with slices or without.
  for (const int32_t slice : {0, 10}) {
    // Zero slices on a 30 by 30 source gave nine segments above, so an empty result here comes
    // from the missing size. Width is restored before height is cleared, so each axis is tested
    // alone.
    d = nine_patch(true);
    d.slice = {slice, slice, slice, slice};
    d.width = 0;
    EXPECT_TRUE(create_nine_patch_segments(d, {100, 50}).empty());
    d.width = 30;
    d.height = 0;
    EXPECT_TRUE(create_nine_patch_segments(d, {100, 50}).empty());
  }
}

}  // namespace
}  // namespace vexil
