/*
 * Turns a primitive's clips into a grid of cells and keeps those that can show something, marked
 * with whether they need a mask. build_prim_segments drives a SegmentBuilder that is reused
 * between primitives: initialize resets it, the push functions gather rects as items, and build
 * sweeps the item edges along x and y, with bit sets telling which items cover the current column
 * and row. The order matters, since initialize discards what was pushed before. ClipData stands
 * apart: it lays out a rounded rect and its corners as GPU blocks.
 */
#include "vexil/src/prim_store/segment.h"

#include <algorithm>
#include <cmath>

#include "base/fatal.h"
#include "base/numeric.h"
#include "vexil/src/clip_node.h"
#include "vexil_api/src/units.h"

namespace vexil {

namespace {

using geom::LayoutPoint;
using geom::LayoutRect;

LayoutRect rect_from_points(LayoutPoint p0, LayoutPoint p1) {
  return {p0, {p1.x - p0.x, p1.y - p0.y}};
}

// The eight rects around an inner rect `p1..p2` of an outer rect `p0..p3`: the four corners
// (top-left, top-right, bottom-right, bottom-left), then the top, right, bottom and left edges.
std::array<LayoutRect, 8> rects_around(LayoutPoint p0, LayoutPoint p1, LayoutPoint p2,
                                       LayoutPoint p3) {
  // Keep this order: push_clip_rect tells corners from edges by position and gives only the first
  // four a mask.
  return {
      rect_from_points(p0, p1),
      rect_from_points({p2.x, p0.y}, {p3.x, p1.y}),
      rect_from_points(p2, p3),
      rect_from_points({p0.x, p2.y}, {p1.x, p3.y}),
      rect_from_points({p1.x, p0.y}, {p2.x, p1.y}),
      rect_from_points({p2.x, p1.y}, {p3.x, p2.y}),
      rect_from_points({p1.x, p2.y}, {p2.x, p3.y}),
      rect_from_points({p0.x, p1.y}, {p1.x, p2.y}),
  };
}

// The largest rect inside a rounded rect that no corner touches, snapped inwards to whole
// pixels; none when the corners overlap.
std::optional<LayoutRect> rounded_inner_rect(const LayoutRect& r, const api::BorderRadius& rad) {
  // The offsets are rounded, not the absolute positions. A 100 by 50 rect with radii of 10.5 gives
  // xl 11, xr 89, yt 11 and yb 39, so the inner rect is 78 by 28.
  const float xl = std::ceil(std::max(rad.top_left.width, rad.bottom_left.width));
  const float xr = std::floor(r.size.width - std::max(rad.top_right.width, rad.bottom_right.width));
  const float yt = std::ceil(std::max(rad.top_left.height, rad.top_right.height));
  const float yb =
      std::floor(r.size.height - std::max(rad.bottom_left.height, rad.bottom_right.height));
  // Equality passes, so corners that just meet give an inner rect of zero width or height. The
  // negated form also rejects NaN.
  if (!(xl <= xr && yt <= yb)) return std::nullopt;
  return LayoutRect{{r.origin.x + xl, r.origin.y + yt}, {xr - xl, yb - yt}};
}

// std::clamp requires that lo is not above hi.
api::Px60 clamp_px60(api::Px60 v, api::Px60 lo, api::Px60 hi) { return std::clamp(v, lo, hi); }

float px60_to_px(api::Px60 v) { return static_cast<float>(v) / 60.0f; }

}  // namespace

// Converts to sixtieths, so 1.5 px becomes 90. Values for which the integer rounding gives no
// result go through the api function.
api::Px60 segment_px60(float px) {
  if (auto small = round_small_f32(px * api::kPx60PerPixel)) return *small;
  return api::px_to_px60(px);
}

void SegmentBuilder::initialize(const LayoutRect& prim_rect, std::optional<LayoutRect> inner_rect,
                                const LayoutRect& local_clip_rect) {
  items_.clear();
  inner_rect_ = inner_rect;
  bounding_rect_ = prim_rect;
  // Pushing the two rects as ordinary items gives the sweep the outer edges of the grid. They also
  // narrow the bounding rect to the part of the primitive inside its local clip.
  push_clip_rect(prim_rect, std::nullopt, api::ClipMode::Clip);
  push_clip_rect(local_clip_rect, std::nullopt, api::ClipMode::Clip);
  // Must follow the two pushes, since push_clip_rect sets the flag. While it stays false,
  // build_cells skips the sweep.
  has_interesting_clips_ = false;
}

void SegmentBuilder::push_item(const LayoutRect& rect, std::optional<api::ClipMode> mode,
                               uint8_t flags) {
  items_.push_back(SegmentItem{rect, mode, flags});
}

void SegmentBuilder::push_clip_rect(const LayoutRect& rect, std::optional<api::BorderRadius> radius,
                                    api::ClipMode mode) {
  has_interesting_clips_ = true;
  // A clip-out leaves the bounds alone because the primitive still shows around it. A clip-in of
  // 50 to 300 on a primitive of 0 to 200 narrows the bounds to 50 to 200. Once the bounds are none
  // they stay none until the next initialize.
  if (mode == api::ClipMode::Clip && bounding_rect_) {
    bounding_rect_ = bounding_rect_->intersection(rect);
  }
  if (!radius) {
    push_item(rect, mode, 0);
    return;
  }
  const std::optional<LayoutRect> inner = rounded_inner_rect(rect, *radius);
  // With no room between the corners there is no part that can do without the mask, so the whole
  // rect is one masked item.
  if (!inner) {
    push_item(rect, mode, SegmentItem::NEEDS_MASK);
    return;
  }
  const std::array<LayoutRect, 8> around =
      rects_around(rect.min(), inner->min(), inner->max(), rect.max());
  // Only the corners are curved. For a clip-out this means that cells under the edges and the
  // inner rect are dropped, while the corner cells are kept and masked.
  for (size_t i = 0; i < 8; ++i) {
    push_item(around[i], mode, i < 4 ? SegmentItem::NEEDS_MASK : 0);
  }
  push_item(*inner, mode, 0);
}

void SegmentBuilder::push_mask_region(const LayoutRect& outer, const LayoutRect& inner,
                                      std::optional<api::ClipMode> inner_clip_mode) {
  has_interesting_clips_ = true;
  if (inner.size.width > 0 && inner.size.height > 0) {
    // Unlike for a rounded clip, the edges need the mask as much as the corners do. The inner rect
    // is cut out by the edges of its neighbours even when it is not pushed itself, and no item of
    // this region masks it then.
    for (const LayoutRect& r : rects_around(outer.min(), inner.min(), inner.max(), outer.max())) {
      push_item(r, std::nullopt, SegmentItem::NEEDS_MASK);
    }
    if (inner_clip_mode) push_item(inner, inner_clip_mode, 0);
  } else {
    push_item(outer, std::nullopt, SegmentItem::NEEDS_MASK);
  }
}

// An item covers the cell when its bit is set for both the column and the row. One covering item
// is enough to set either flag, and a cell with both counts as empty, since build_cells skips it.
// x_bits must hold as many words as in_y_bits_.
void SegmentBuilder::push_cell(api::Px60 x0, api::Px60 y0, api::Px60 x1, api::Px60 y1, int32_t rx,
                               int32_t ry, const uint64_t* x_bits) {
  uint64_t masked = 0;
  uint64_t empty = 0;
  for (size_t w = 0; w < in_y_bits_.size(); ++w) {
    const uint64_t inside = x_bits[w] & in_y_bits_[w];
    masked |= inside & mask_bits_[w];
    empty |= inside & clip_out_bits_[w];
  }
  // Written field by field in place: a record built aside and copied in stalls on the copy.
  RawCell& cell = raw_cells_.emplace_back();
  cell.x0 = x0;
  cell.y0 = y0;
  cell.x1 = x1;
  cell.y1 = y1;
  cell.masked = masked != 0;
  cell.empty = empty != 0;
  cell.region_x = rx;
  cell.region_y = ry;
}

// The flag and the bit must change together, because build_cells seeds the bit sets from the
// flags. Item 70 is bit 6 of word 1.
void SegmentBuilder::set_in(uint32_t item, uint8_t flag, bool on) {
  std::vector<uint64_t>& bits = flag == SegmentItem::IN_X ? in_x_bits_ : in_y_bits_;
  const uint64_t bit = uint64_t{1} << (item % 64);
  if (on) {
    items_[item].flags |= flag;
    bits[item / 64] |= bit;
  } else {
    items_[item].flags &= static_cast<uint8_t>(~flag);
    bits[item / 64] &= ~bit;
  }
}

void SegmentBuilder::build_cells() {
  cells_.clear();
  if (!bounding_rect_) return;
  const LayoutRect bounds = *bounding_rect_;
  // With only the primitive and its local clip there is nothing to cut. The single cell keeps the
  // exact bounds, without rounding to sixtieths.
  if (!has_interesting_clips_) {
    cells_.push_back(SegmentCell{bounds, false, BrushSegment::EDGE_ALL, 0, 0});
    return;
  }

  // Has to come before the bit sets and events are built, because both refer to items by their
  // position in the list.
  std::erase_if(items_, [&](const SegmentItem& item) { return !item.rect.intersects(bounds); });
  // Item indices share an event word with the region marker; no list of clips comes near it.
  if (items_.size() >= kRegionIndex) fatal("bug: too many segment items");

  // Rounds up to whole words: 66 items, as from a full 8 by 8 grid and the two initial rects, take
  // two.
  const size_t words = (items_.size() + 63) / 64;
  for (std::vector<uint64_t>* bits : {&in_x_bits_, &in_y_bits_, &mask_bits_, &clip_out_bits_}) {
    bits->assign(words, 0);
  }
  x_events_.clear();
  y_events_.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    const SegmentItem& item = items_[i];
    const auto index = static_cast<uint32_t>(i);
    const uint64_t bit = uint64_t{1} << (i % 64);
    const bool needs_mask = (item.flags & SegmentItem::NEEDS_MASK) != 0;
    if (needs_mask) mask_bits_[i / 64] |= bit;
    // A masked clip-out, such as a rounded corner, still lets part of the primitive show, so it
    // must not empty the cells under it.
    if (item.clip_mode == api::ClipMode::ClipOut && !needs_mask) clip_out_bits_[i / 64] |= bit;
    if (item.flags & SegmentItem::IN_X) in_x_bits_[i / 64] |= bit;
    if (item.flags & SegmentItem::IN_Y) in_y_bits_[i / 64] |= bit;
    const LayoutRect& r = item.rect;
    x_events_.push_back(make_event(segment_px60(r.min_x()), index, kBegin));
    x_events_.push_back(make_event(segment_px60(r.max_x()), index, kEnd));
    y_events_.push_back(make_event(segment_px60(r.min_y()), index, kBegin));
    y_events_.push_back(make_event(segment_px60(r.max_y()), index, kEnd));
  }
  // Each of these events raises the region counter by one, so cells before the inner rect have
  // region 0, those within it 1 and those after it 2 on that axis.
  if (inner_rect_) {
    x_events_.push_back(make_event(segment_px60(inner_rect_->min_x()), kRegionIndex, kRegion));
    x_events_.push_back(make_event(segment_px60(inner_rect_->max_x()), kRegionIndex, kRegion));
    y_events_.push_back(make_event(segment_px60(inner_rect_->min_y()), kRegionIndex, kRegion));
    y_events_.push_back(make_event(segment_px60(inner_rect_->max_y()), kRegionIndex, kRegion));
  }
  // Equal words are identical events, so the unstable sort gives the one sequence.
  std::sort(x_events_.begin(), x_events_.end());
  std::sort(y_events_.begin(), y_events_.end());
  if (x_events_.empty() || y_events_.empty()) return;

  // Events outside the bounds are clamped to these limits rather than skipped. An item from -600
  // to 3000 over bounds of 0 to 6000 still opens at 0 and so covers the first column.
  const api::Px60 p0x = segment_px60(bounds.min_x());
  const api::Px60 p0y = segment_px60(bounds.min_y());
  const api::Px60 p1x = segment_px60(bounds.max_x());
  const api::Px60 p1y = segment_px60(bounds.max_y());

  auto apply = [this](Event e, uint8_t flag, int32_t& region) {
    switch (event_kind(e)) {
      case kBegin: set_in(event_index(e), flag, true); break;
      case kEnd: set_in(event_index(e), flag, false); break;
      case kRegion: region += 1; break;
    }
  };

  // The column sweep is the same for every row whenever it leaves the items' IN_X flags as it
  // found them (every item it enters it also leaves), so it runs once: each column keeps its
  // edges, its region and the IN_X bits over it, and the rows read them back.
  start_x_bits_ = in_x_bits_;
  columns_.clear();
  column_bits_.clear();
  {
    int32_t region_x = 0;
    api::Px60 prev_x = clamp_px60(event_value(x_events_.front()), p0x, p1x);
    for (const Event ex : x_events_) {
      const api::Px60 cur_x = clamp_px60(event_value(ex), p0x, p1x);
      // The column is stored before the event is applied, so its bits describe the span that ends
      // at this event. Events at one position make no column between them, but all of them take
      // effect before the next one.
      if (cur_x != prev_x) {
        columns_.push_back(Column{prev_x, cur_x, region_x});
        column_bits_.insert(column_bits_.end(), in_x_bits_.begin(), in_x_bits_.end());
        prev_x = cur_x;
      }
      apply(ex, SegmentItem::IN_X, region_x);
    }
  }
  // An item whose end lies below its begin is cleared first and set afterwards, so its bit
  // outlives the sweep and the next row would start from other bits.
  const bool columns_repeat = in_x_bits_ == start_x_bits_;
  if (!columns_repeat) {
    // Each row starts where the previous one left the flags: sweep the columns row by row, from
    // the state the first row starts in.
    for (size_t i = 0; i < items_.size(); ++i) {
      set_in(static_cast<uint32_t>(i), SegmentItem::IN_X,
             ((start_x_bits_[i / 64] >> (i % 64)) & 1) != 0);
    }
  }

  raw_cells_.clear();
  // Counted in the first row only. Each row is cut at the same x positions, so the count serves as
  // the row stride of raw_cells_.
  size_t columns = 0;
  size_t rows = 0;
  int32_t region_y = 0;
  api::Px60 prev_y = clamp_px60(event_value(y_events_.front()), p0y, p1y);
  for (const Event ey : y_events_) {
    const api::Px60 cur_y = clamp_px60(event_value(ey), p0y, p1y);
    // As with the columns, the row is emitted before the event is applied, while in_y_bits_ still
    // describes the span from prev_y to cur_y.
    if (cur_y != prev_y) {
      if (columns_repeat) {
        for (size_t c = 0; c < columns_.size(); ++c) {
          const Column& col = columns_[c];
          push_cell(col.x0, prev_y, col.x1, cur_y, col.region_x, region_y,
                    column_bits_.data() + c * words);
        }
        if (rows == 0) columns = columns_.size();
      } else {
        // The region counter restarts with each row, but the IN_X bits carry over from the row
        // before.
        int32_t region_x = 0;
        api::Px60 prev_x = clamp_px60(event_value(x_events_.front()), p0x, p1x);
        for (const Event ex : x_events_) {
          const api::Px60 cur_x = clamp_px60(event_value(ex), p0x, p1x);
          if (cur_x != prev_x) {
            push_cell(prev_x, prev_y, cur_x, cur_y, region_x, region_y, in_x_bits_.data());
            if (rows == 0) ++columns;
            prev_x = cur_x;
          }
          apply(ex, SegmentItem::IN_X, region_x);
        }
      }
      prev_y = cur_y;
      ++rows;
    }
    apply(ey, SegmentItem::IN_Y, region_y);
  }

  // Empty cells stay in raw_cells_ so that a neighbour can be found by its index.
  auto is_empty = [&](size_t col, size_t row) { return raw_cells_[row * columns + col].empty; };
  for (size_t row = 0; row < rows; ++row) {
    for (size_t col = 0; col < columns; ++col) {
      const RawCell& c = raw_cells_[row * columns + col];
      if (c.empty) continue;
      // An edge is anti-aliased where it borders the outside of the grid or an empty cell, not
      // where two drawn cells meet. In a 3 by 3 grid with an empty centre, the middle cell of the
      // left column gets EDGE_LEFT and EDGE_RIGHT, which is 5.
      uint8_t edges = 0;
      if (col == 0 || is_empty(col - 1, row)) edges |= BrushSegment::EDGE_LEFT;
      if (col + 1 == columns || is_empty(col + 1, row)) edges |= BrushSegment::EDGE_RIGHT;
      if (row == 0 || is_empty(col, row - 1)) edges |= BrushSegment::EDGE_TOP;
      if (row + 1 == rows || is_empty(col, row + 1)) edges |= BrushSegment::EDGE_BOTTOM;
      const LayoutRect rect{{px60_to_px(c.x0), px60_to_px(c.y0)},
                            {px60_to_px(c.x1 - c.x0), px60_to_px(c.y1 - c.y0)}};
      cells_.push_back(SegmentCell{rect, c.masked, edges, c.region_x, c.region_y});
    }
  }
}

// Gathers the clips of the primitive's own node as items and then lets the builder cut. The early
// returns leave items in the builder, which the next initialize clears. Without clips, the result
// is at most one segment, the part of the primitive inside its local clip rect.
BrushSegmentVec build_prim_segments(SegmentBuilder& builder, const LayoutRect& prim_rect,
                                    const LayoutRect& local_clip_rect,
                                    std::span<const SegmentClipSource> clips) {
  BrushSegmentVec segments;
  builder.initialize(prim_rect, std::nullopt, local_clip_rect);

  bool rect_clips_only = true;
  bool any_same_node = false;
  for (const SegmentClipSource& clip : clips) {
    // The rect of such a clip is given in another space, so its edges cannot be used as cuts here.
    if (!clip.same_spatial_node) continue;
    any_same_node = true;
    const auto& kind = clip.kind->value;
    if (const auto* r = std::get_if<ClipItemKind::Rectangle>(&kind)) {
      builder.push_clip_rect(r->rect, std::nullopt, r->mode);
    } else if (const auto* rr = std::get_if<ClipItemKind::RoundedRectangle>(&kind)) {
      rect_clips_only = false;
      builder.push_clip_rect(rr->rect, rr->radius, rr->mode);
    } else if (const auto* bs = std::get_if<ClipItemKind::BoxShadow>(&kind)) {
      rect_clips_only = false;
      const BoxShadowClipSource& source = bs->source;
      const LayoutRect inner =
          source.prim_shadow_rect.inflate(-0.5f * source.shadow_rect_alloc_size.width,
                                          -0.5f * source.shadow_rect_alloc_size.height);
      // For an inset shadow the inner rect becomes a clip-out, so its cells are dropped. Otherwise
      // its cells are drawn, and this clip asks no mask for them.
      const std::optional<api::ClipMode> inner_mode =
          source.clip_mode == api::BoxShadowClipMode::Inset
              ? std::optional<api::ClipMode>(api::ClipMode::ClipOut)
              : std::nullopt;
      builder.push_mask_region(source.prim_shadow_rect, inner, inner_mode);
    } else {
      return segments;  // an image mask: drawn whole with one mask
    }
  }

  if (!clips.empty()) {
    // A 256 by 256 primitive is exactly at the limit and stays whole, while one of 300 by 300 is
    // cut. Clips of other nodes were skipped above and do not clear rect_clips_only, so they do
    // not keep a small primitive from returning here.
    if (prim_rect.area() <= kMinBrushSplitArea && rect_clips_only) return segments;
    // No clip gave edges to cut along, so a uniform grid of masked regions is used. It lets each
    // region get a mask outcome of its own.
    if (!any_same_node) {
      const float x = prim_rect.origin.x;
      const float y = prim_rect.origin.y;
      const float w = prim_rect.size.width;
      const float h = prim_rect.size.height;
      const auto cells = [](float len) {
        // A length of 300 gives 3 regions of 100 each, and 2000 gives 16, which is capped at 8.
        const float n = std::trunc(std::ceil(len / kUniformGridCellSize));
        // NaN and negative lengths give no grid.
        if (!(n > 0)) return int32_t{0};
        // The cap is tested on the float, because converting one that is out of range for int32_t
        // is undefined.
        return n >= kMaxUniformGridCells ? kMaxUniformGridCells : static_cast<int32_t>(n);
      };
      const int32_t nx = cells(w);
      const int32_t ny = cells(h);
      for (int32_t j = 0; j < ny; ++j) {
        for (int32_t i = 0; i < nx; ++i) {
          // Both ends are computed from the index instead of adding up a step, so the end of one
          // region and the start of the next come from the same expression and leave no gap.
          const float x0 = x + w * static_cast<float>(i) / static_cast<float>(nx);
          const float y0 = y + h * static_cast<float>(j) / static_cast<float>(ny);
          const float x1 = x + w * static_cast<float>(i + 1) / static_cast<float>(nx);
          const float y1 = y + h * static_cast<float>(j + 1) / static_cast<float>(ny);
          // The zero inner rect has no area, so push_mask_region adds the region as a single
          // masked item.
          builder.push_mask_region(LayoutRect{{x0, y0}, {x1 - x0, y1 - y0}}, LayoutRect::zero(),
                                   std::nullopt);
        }
      }
    }
  }

  // Cells come back in the primitive's layout space. With the origin at (40, 10), a cell at (50,
  // 10) becomes a segment at (10, 0).
  const geom::LayoutVector to_local{-prim_rect.origin.x, -prim_rect.origin.y};
  builder.build([&](const SegmentCell& cell) {
    segments.push_back(BrushSegment{cell.rect.translate(to_local),
                                    {},
                                    cell.masked,
                                    cell.edge_flags,
                                    BrushSegment::PERSPECTIVE_INTERPOLATION});
  });
  return segments;
}

ClipData ClipData::rounded_rect(geom::LayoutSize size, const api::BorderRadius& radii,
                                api::ClipMode mode) {
  const float w = size.width;
  const float h = size.height;
  // Each corner rect is as large as its own radii and sits flush in its corner: a top-right radius
  // of 10 on a width of 100 starts at x 90. Radii are taken as given, even when two of them exceed
  // the side they share. The inner radii stay zero.
  auto corner = [](float x, float y, geom::LayoutSize r) {
    return Corner{LayoutRect{{x, y}, r}, r.width, r.height, 0, 0};
  };
  return ClipData{
      Rect{LayoutRect{{0, 0}, size}, mode == api::ClipMode::Clip ? 0.0f : 1.0f},
      corner(0, 0, radii.top_left),
      corner(w - radii.top_right.width, 0, radii.top_right),
      corner(0, h - radii.bottom_left.height, radii.bottom_left),
      corner(w - radii.bottom_right.width, h - radii.bottom_right.height, radii.bottom_right),
  };
}

ClipData ClipData::uniform(geom::LayoutSize size, float radius, api::ClipMode mode) {
  return rounded_rect(size, api::BorderRadius::uniform(radius), mode);
}

void ClipData::write(GpuDataRequest& request) const {
  request.push(rect.rect);
  request.push(std::array<float, 4>{rect.mode, 0, 0, 0});
  // The bottom-left corner comes before the bottom-right one here, unlike in rects_around. The
  // reader finds blocks by position, so the order and the count must stay as they are.
  for (const Corner* c : {&top_left, &top_right, &bottom_left, &bottom_right}) {
    request.push(c->rect);
    request.push(std::array<float, 4>{c->outer_radius_x, c->outer_radius_y, c->inner_radius_x,
                                      c->inner_radius_y});
  }
}

}  // namespace vexil
