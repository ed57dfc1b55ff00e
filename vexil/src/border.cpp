/*
 * Cuts a rectangle's border into brush segments to be drawn. For an ordinary border, corner sizes
 * come first, edge patterns are then laid out in the length left between the corners, and a sink
 * that drops invisible pieces adds a brush segment together with a descriptor of the cached
 * drawing it samples. The descriptor's key is built from what shapes the drawing, so that like
 * pieces of different borders can share one. A nine-patch border needs no such keys: its grid is
 * cut from the slices of an existing source, and only brush segments are returned.
 */
#include "vexil/src/border.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/fatal.h"
#include "vexil/src/gpu_types.h"

namespace vexil {

namespace {

using api::BorderStyle;
using api::LayoutPoint;
using api::LayoutRect;
using api::LayoutSize;

// The larger of the two; a NaN operand gives the other.
float max_of(float a, float b) { return std::fmax(a, b); }

// The key holds the converted `ColorU` and not the side's own colour, so colours that convert to
// the same value give equal keys.
BorderSideKey side_key(const api::BorderSide& side) {
  return {api::ColorU::from(side.color), side.style};
}

// Where an edge's cached pattern sits along the edge: an offset into the available length, the
// length it covers and the length of one repetition of the cached drawing.
struct EdgeLayout {
  // Non-zero only for dotted edges, and negative when a single dot is longer than the room it has.
  float offset = 0;
  float used_length = 0;
  float repeat_size = 0;
};

// ceil(x) as a count: 0 for NaN or x ≤ 0, saturated far beyond any count that matters.
int64_t ceil_count(float x) {
  // The negated test also catches NaN, and the cap is applied before the cast because converting
  // an out-of-range double to an integer is undefined.
  const double c = std::ceil(static_cast<double>(x));
  if (!(c > 0)) return 0;
  return c >= 2147483647.0 ? 2147483647 : static_cast<int64_t>(c);
}

// An edge with no width or no room gets the all-zero layout, whose zero `used_length` later makes
// `add_edge` drop it.
EdgeLayout edge_layout(BorderStyle style, float width, float available) {
  if (width <= 0 || available <= 0) return {};
  switch (style) {
    case BorderStyle::Dotted: {
      // Only whole repetitions are used, centred in the room. With width 4 and 30 available, a
      // repetition is 8, three fit and use 24, and the offset is round(3) = 3.
      const float dot = 2.0f * width;
      // With width 4, less than 6 available gives no dot at all. From 6 up to 8 the count is
      // raised to one, so 6 available gives a length of 8 at offset -1, reaching slightly into the
      // corners.
      if (available < 0.75f * dot) return {};
      const float count = max_of(std::floor(available / dot), 1.0f);
      const float used = count * dot;
      return {std::round((available - used) * 0.5f), used, dot};
    }
    case BorderStyle::Dashed: {
      // The edge is cut into pieces of about 1.5 widths, their count is rounded up to a multiple
      // of four, and one repetition spans four pieces, so whole repetitions fill the edge exactly.
      // Width 2 and 50 available: 16.7 becomes 17, then 20, and a repetition is 50 / 20 * 4 = 10.
      int64_t n = ceil_count(available / (1.5f * width));
      // Rounding up would keep a zero count at zero, and the division below would not be finite.
      if (n == 0) return {0, available, 0};
      n = (n + 3) / 4 * 4;
      return {0, available, available / static_cast<float>(n) * 4.0f};
    }
    // The repetition is a fixed 8, whatever the width or length of the edge.
    default: return {0, available, 8.0f};
  }
}

// An adjacent corner as a segment's key sees it: its outer point and radius.
struct AdjacentCorner {
  // In the border's own coordinates, where its top left is the origin; `add_corner` makes it
  // relative to the segment for the key.
  LayoutPoint outer;
  LayoutSize radius;
};

bool is_edge(BorderSegmentKind segment) {
  return segment == BorderSegmentKind::SEGMENT_LEFT || segment == BorderSegmentKind::SEGMENT_TOP ||
         segment == BorderSegmentKind::SEGMENT_RIGHT ||
         segment == BorderSegmentKind::SEGMENT_BOTTOM;
}

// Borrows the caller's two vectors, so it must not outlive them. An accepted segment appends one
// entry to both, which keeps the new entries of the two in step.
struct SegmentSink {
  std::vector<BrushSegment>& brush_segments;
  std::vector<BorderSegmentDescriptor>& border_segments;
  bool do_aa;

  // The cached drawing covers one repetition, not the whole edge: `repeat_size` along the edge and
  // `width` across it. The brush segment covers the full `rect` and repeats the drawing along its
  // length.
  void add_edge(const LayoutRect& rect, const api::BorderSide& side, BorderSegmentKind segment,
                uint8_t edge_flags, float repeat_size, float width) {
    if (side.color.a <= 0 || api::is_hidden(side.style)) return;
    if (!is_edge(segment)) fatal("bug: expected an edge segment");
    const bool vertical =
        segment == BorderSegmentKind::SEGMENT_LEFT || segment == BorderSegmentKind::SEGMENT_RIGHT;
    const LayoutSize task_size =
        vertical ? LayoutSize{width, repeat_size} : LayoutSize{repeat_size, width};
    const uint8_t brush_flags =
        BrushFlags::SEGMENT_RELATIVE |
        (vertical ? BrushFlags::SEGMENT_REPEAT_Y : BrushFlags::SEGMENT_REPEAT_X);
    // Drops edges with an empty layout, and those whose width fell to zero or below when
    // overlapping sides were narrowed.
    if (rect.size.width <= 0 || rect.size.height <= 0) return;

    // The texel rect is the size of one repetition and goes without `TEXEL_RECT`, unlike the
    // corners, which set that flag and give fractions of their image.
    brush_segments.push_back(BrushSegment{
        rect, {0, 0, task_size.width, task_size.height}, true, edge_flags, brush_flags});
    // An edge has one side, so it fills both side slots, and radius and neighbours stay empty. The
    // edge's length enters only through the repetition size: solid left edges of equal width,
    // colour and `do_aa` give equal keys however long they are.
    const BorderSideKey key_side = side_key(side);
    border_segments.push_back(
        BorderSegmentDescriptor{task_size, BorderSegmentKey{api::AuHelpers::to_au(task_size),
                                                            {},
                                                            key_side,
                                                            key_side,
                                                            segment,
                                                            do_aa,
                                                            {},
                                                            {},
                                                            {},
                                                            {}}});
  }

  // `image_rect` is the whole corner drawing and `side_clip_rect` the area the opposite sides
  // leave to it; only their intersection is drawn. The neighbours are taken by value because they
  // may be replaced below.
  void add_corner(const LayoutRect& image_rect, const LayoutRect& side_clip_rect,
                  const api::BorderSide& side0, const api::BorderSide& side1, LayoutSize widths,
                  LayoutSize radius, BorderSegmentKind segment, uint8_t edge_flags,
                  AdjacentCorner h_adjacent, AdjacentCorner v_adjacent) {
    // These three tests drop a corner only when both of its sides fail the same one, so a corner
    // between a visible and an invisible side is kept.
    if (side0.color.a <= 0 && side1.color.a <= 0) return;
    if (widths.width <= 0 && widths.height <= 0) return;
    if (api::is_hidden(side0.style) && api::is_hidden(side1.style)) return;
    const std::optional<LayoutRect> rect = image_rect.intersection(side_clip_rect);
    if (!rect) return;

    const LayoutRect& i = image_rect;
    // The texel rect picks the visible part of the full drawing: an image from x 0 to 20 clipped
    // at 15 samples 0 to 0.75.
    brush_segments.push_back(BrushSegment{
        *rect,
        {(rect->min_x() - i.min_x()) / i.width(), (rect->min_y() - i.min_y()) / i.height(),
         (rect->max_x() - i.min_x()) / i.width(), (rect->max_y() - i.min_y()) / i.height()},
        true,
        edge_flags,
        static_cast<uint8_t>(BrushFlags::SEGMENT_RELATIVE | BrushFlags::TEXEL_RECT)});

    // A neighbour whose radius cannot reach this segment does not shape it: the key then holds
    // the segment's own corner point with a zero radius instead.
    auto unless = [](bool keep, AdjacentCorner& corner, LayoutPoint own) {
      if (!keep) corner = {own, {}};
    };
    AdjacentCorner& h = h_adjacent;
    AdjacentCorner& v = v_adjacent;
    // A neighbour's curve starts one radius in from its outer point. If a top-left image ends at x
    // 60 in a border 100 wide, a top-right radius of 50 starts at 50 and is kept, while one of 30
    // starts at 70 and is replaced. Replacing it keeps the border's size out of the key where it
    // has no effect.
    switch (segment) {
      case BorderSegmentKind::SEGMENT_TOP_LEFT:
        unless(i.max_x() > h.outer.x - h.radius.width, h, {i.max_x(), i.min_y()});
        unless(i.max_y() > v.outer.y - v.radius.height, v, {i.min_x(), i.max_y()});
        break;
      case BorderSegmentKind::SEGMENT_TOP_RIGHT:
        unless(i.min_x() < h.outer.x + h.radius.width, h, {i.min_x(), i.min_y()});
        unless(i.max_y() > v.outer.y - v.radius.height, v, {i.max_x(), i.max_y()});
        break;
      case BorderSegmentKind::SEGMENT_BOTTOM_RIGHT:
        unless(i.min_x() < h.outer.x + h.radius.width, h, {i.min_x(), i.max_y()});
        unless(i.min_y() < v.outer.y + v.radius.height, v, {i.max_x(), i.min_y()});
        break;
      case BorderSegmentKind::SEGMENT_BOTTOM_LEFT:
        unless(i.max_x() > h.outer.x - h.radius.width, h, {i.max_x(), i.max_y()});
        unless(i.min_y() < v.outer.y + v.radius.height, v, {i.min_x(), i.min_y()});
        break;
      default: fatal("bug: expected a corner segment");
    }

    // Positions relative to the image keep the key the same wherever the corner lies in its
    // border.
    auto relative = [&i](LayoutPoint p) {
      return api::AuHelpers::to_au(LayoutPoint{p.x - i.min_x(), p.y - i.min_y()});
    };
    // The size is that of the whole image, not of the clipped part. It needs no field in the key,
    // since `create_border_segments` derives it from the widths and radius that are already there.
    border_segments.push_back(BorderSegmentDescriptor{
        i.size, BorderSegmentKey{api::AuHelpers::to_au(widths), api::AuHelpers::to_au(radius),
                                 side_key(side0), side_key(side1), segment, do_aa,
                                 relative(h.outer), api::AuHelpers::to_au(h.radius),
                                 relative(v.outer), api::AuHelpers::to_au(v.radius)}});
  }
};

}  // namespace

// Edits the styles in place. `create_border_segments` does not call this but reads the styles for
// its layout and keys, so it has to run first to take effect. A width of exactly 2 keeps its
// style.
void normalize_border_sides(api::NormalBorder& border, const api::LayoutSideOffsets& widths) {
  auto normalize = [](api::BorderSide& side, float width) {
    if ((side.style == BorderStyle::Groove || side.style == BorderStyle::Ridge) && width < 2.0f) {
      side.style = BorderStyle::Solid;
    }
  };
  normalize(border.left, widths.left);
  normalize(border.right, widths.right);
  normalize(border.top, widths.top);
  normalize(border.bottom, widths.bottom);
}

// Appends to both vectors without clearing them, first the edges and then the corners, in
// coordinates that start at the border's top left.
void create_border_segments(LayoutSize size, const api::NormalBorder& border,
                            const api::LayoutSideOffsets& widths,
                            std::vector<BrushSegment>& brush_segments,
                            std::vector<BorderSegmentDescriptor>& border_segments) {
  const float w = size.width;
  const float h = size.height;
  const api::BorderRadius& r = border.radius;

  // A corner takes its radius but is at least as large as the two sides that meet in it, so a zero
  // radius between sides 4 and 6 wide still gives a 4×6 corner for the join.
  const LayoutSize tl{max_of(r.top_left.width, widths.left), max_of(r.top_left.height, widths.top)};
  const LayoutSize tr{max_of(r.top_right.width, widths.right),
                      max_of(r.top_right.height, widths.top)};
  const LayoutSize br{max_of(r.bottom_right.width, widths.right),
                      max_of(r.bottom_right.height, widths.bottom)};
  const LayoutSize bl{max_of(r.bottom_left.width, widths.left),
                      max_of(r.bottom_left.height, widths.bottom)};

  // Corners that meet or overlap leave zero or negative room, which gives an empty layout and so
  // no edge. The layouts use the full widths, before any narrowing.
  const EdgeLayout top = edge_layout(border.top.style, widths.top, w - tl.width - tr.width);
  const EdgeLayout bottom =
      edge_layout(border.bottom.style, widths.bottom, w - bl.width - br.width);
  const EdgeLayout left = edge_layout(border.left.style, widths.left, h - tl.height - bl.height);
  const EdgeLayout right = edge_layout(border.right.style, widths.right, h - tr.height - br.height);

  // Opposite sides wider than the border between them share the overlap equally.
  const float ox = max_of(widths.left + widths.right - w, 0) / 2;
  const float oy = max_of(widths.top + widths.bottom - h, 0) / 2;
  // With sides of 30 and 40 in a width of 50, the overlap is 20, `ox` is 10 and the sides become
  // 20 and 30. A side thinner than its share goes negative and `add_edge` drops it.
  const float nl = widths.left - ox;
  const float nr = widths.right - ox;
  const float nt = widths.top - oy;
  const float nb = widths.bottom - oy;

  SegmentSink sink{brush_segments, border_segments, border.do_aa};
  using K = BorderSegmentKind;
  using E = BrushSegment;

  // The edge flags name the two long sides; the short ends that meet the corners are left out.
  sink.add_edge({{0, tl.height + left.offset}, {nl, left.used_length}}, border.left,
                K::SEGMENT_LEFT, E::EDGE_LEFT | E::EDGE_RIGHT, left.repeat_size, nl);
  sink.add_edge({{tl.width + top.offset, 0}, {top.used_length, nt}}, border.top, K::SEGMENT_TOP,
                E::EDGE_TOP | E::EDGE_BOTTOM, top.repeat_size, nt);
  sink.add_edge({{w - nr, tr.height + right.offset}, {nr, right.used_length}}, border.right,
                K::SEGMENT_RIGHT, E::EDGE_LEFT | E::EDGE_RIGHT, right.repeat_size, nr);
  sink.add_edge({{bl.width + bottom.offset, h - nb}, {bottom.used_length, nb}}, border.bottom,
                K::SEGMENT_BOTTOM, E::EDGE_TOP | E::EDGE_BOTTOM, bottom.repeat_size, nb);

  // These hold the plain radii, not the corner sizes raised to the side widths, because the reach
  // test in `add_corner` concerns only the curve.
  const AdjacentCorner c_tl{{0, 0}, r.top_left};
  const AdjacentCorner c_tr{{w, 0}, r.top_right};
  const AdjacentCorner c_br{{w, h}, r.bottom_right};
  const AdjacentCorner c_bl{{0, h}, r.bottom_left};
  // The clip stops a large corner short of the opposite sides. Sides are passed in clockwise order
  // around the corner, the horizontal neighbour comes before the vertical one, and the key gets
  // the full widths, not the narrowed ones.
  sink.add_corner({{0, 0}, tl}, LayoutRect::from_min_max({0, 0}, {w - nr, h - nb}), border.left,
                  border.top, {widths.left, widths.top}, r.top_left, K::SEGMENT_TOP_LEFT,
                  E::EDGE_TOP | E::EDGE_LEFT, c_tr, c_bl);
  sink.add_corner({{w - tr.width, 0}, tr}, LayoutRect::from_min_max({nl, 0}, {w, h - nb}),
                  border.top, border.right, {widths.right, widths.top}, r.top_right,
                  K::SEGMENT_TOP_RIGHT, E::EDGE_TOP | E::EDGE_RIGHT, c_tl, c_br);
  sink.add_corner({{w - br.width, h - br.height}, br}, LayoutRect::from_min_max({nl, nt}, {w, h}),
                  border.right, border.bottom, {widths.right, widths.bottom}, r.bottom_right,
                  K::SEGMENT_BOTTOM_RIGHT, E::EDGE_RIGHT | E::EDGE_BOTTOM, c_bl, c_tr);
  sink.add_corner({{0, h - bl.height}, bl}, LayoutRect::from_min_max({0, nt}, {w - nr, h}),
                  border.bottom, border.left, {widths.left, widths.bottom}, r.bottom_left,
                  K::SEGMENT_BOTTOM_LEFT, E::EDGE_BOTTOM | E::EDGE_LEFT, c_br, c_tl);
}

// Four lines per axis, in the target and in the source, make a grid of up to nine cells.
std::vector<BrushSegment> create_nine_patch_segments(const NinePatchDescriptor& d,
                                                     LayoutSize size) {
  // A source of no size has no texels to stretch: its texel lines would not be finite.
  if (d.width <= 0 || d.height <= 0) return {};
  // Widths are measured from the outset edge: with a size of 100, outsets of 10 and widths of 20,
  // the x lines are -10, 10, 90 and 110.
  const float x0 = -d.outset.left;
  const float y0 = -d.outset.top;
  const float x3 = size.width + d.outset.right;
  const float y3 = size.height + d.outset.bottom;
  const float x1 = x0 + d.widths.left;
  const float x2 = x3 - d.widths.right;
  const float y1 = y0 + d.widths.top;
  const float y2 = y3 - d.widths.bottom;

  const float sw = static_cast<float>(d.width);
  const float sh = static_cast<float>(d.height);
  const float s0 = 0, t0 = 0, s3 = 1, t3 = 1;
  // Slices become fractions of the source: 15 texels on both sides of a 60 wide source give 0.25
  // and 0.75. Slices of 40 would cross, at 0.67 and 0.33, and `add` then leaves out the middle
  // column.
  const float s1 = static_cast<float>(d.slice.left) / sw;
  const float s2 = (sw - static_cast<float>(d.slice.right)) / sw;
  const float t1 = static_cast<float>(d.slice.top) / sh;
  const float t2 = (sh - static_cast<float>(d.slice.bottom)) / sh;

  auto repeat_x = [](api::RepeatMode mode) -> uint8_t {
    switch (mode) {
      case api::RepeatMode::Repeat: return BrushFlags::SEGMENT_REPEAT_X;
      case api::RepeatMode::Round:
        return BrushFlags::SEGMENT_REPEAT_X | BrushFlags::SEGMENT_REPEAT_X_ROUND;
      default: return 0;  // stretched
    }
  };
  auto repeat_y = [](api::RepeatMode mode) -> uint8_t {
    switch (mode) {
      case api::RepeatMode::Repeat: return BrushFlags::SEGMENT_REPEAT_Y;
      case api::RepeatMode::Round:
        return BrushFlags::SEGMENT_REPEAT_Y | BrushFlags::SEGMENT_REPEAT_Y_ROUND;
      default: return 0;
    }
  };
  // Repetition applies only along a stretchable axis: top and bottom cells take the horizontal
  // flags, left and right cells the vertical ones, the middle both and the corners none.
  const uint8_t h_flags = repeat_x(d.repeat_horizontal);
  const uint8_t v_flags = repeat_y(d.repeat_vertical);

  std::vector<BrushSegment> segments;
  segments.reserve(9);
  auto add = [&segments](float xa, float ya, float xb, float yb, float s, float t, float s_,
                         float t_, uint8_t flags) {
    // Only an inverted uv rect is left out: equal texel lines (a zero slice) keep their segment.
    if (!(s <= s_) || !(t <= t_)) return;
    segments.push_back(BrushSegment{
        LayoutRect::from_min_max({xa, ya}, {xb, yb}),
        {s, t, s_, t_},
        true,
        0,
        static_cast<uint8_t>(BrushFlags::SEGMENT_RELATIVE | BrushFlags::TEXEL_RECT | flags)});
  };
  add(x0, y0, x1, y1, s0, t0, s1, t1, 0);
  add(x2, y0, x3, y1, s2, t0, s3, t1, 0);
  add(x2, y2, x3, y3, s2, t2, s3, t3, 0);
  add(x0, y2, x1, y3, s0, t2, s1, t3, 0);
  // Without `fill` the centre stays open and at most eight segments result.
  if (d.fill) {
    add(x1, y1, x2, y2, s1, t1, s2, t2,
        static_cast<uint8_t>(BrushFlags::SEGMENT_NINEPATCH_MIDDLE | h_flags | v_flags));
  }
  add(x1, y0, x2, y1, s1, t0, s2, t1, h_flags);
  add(x1, y2, x2, y3, s1, t2, s2, t3, h_flags);
  add(x0, y1, x1, y2, s0, t1, s1, t2, v_flags);
  add(x2, y1, x3, y2, s2, t1, s3, t2, v_flags);
  return segments;
}

}  // namespace vexil
