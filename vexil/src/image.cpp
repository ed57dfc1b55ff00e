/*
 * Works out which copies or tiles of an image a primitive has to draw, and how big each one is.
 * The factories first clip the primitive to the visible rect, then reduce each axis to a count or
 * a half-open index range, and the iterator they return yields one piece per `next()` from its own
 * cursor. The axes are handled independently; the integer helpers at the top serve both the
 * layout-space tiling and the device-space tile sizes, so the two agree on which tiles are
 * partial. An empty result is an iterator whose first `next()` returns nothing.
 */
#include "vexil/src/image.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/debug_form.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/numeric.h"

namespace vexil::image {
namespace {

constexpr std::string_view kLogTarget = "vexil::prim_store";

// Narrows the results of the 64-bit tile arithmetic, saturating at the int32 limits where a plain
// cast would wrap.
int32_t clamp_to_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The tiles [start, end) that cover [image_start, image_end): the first tile holds the start, the
// last one the pixel before the end. Computed in 64 bits so that no host range overflows.
struct TileSpan {
  int32_t start = 0;
  int32_t end = 0;
};

// C++ division truncates toward zero, so a negative remainder means the start needs one more step
// down, and a positive one means the end needs one more step up. For [-10, 300) and 256: -10 / 256
// is 0 with remainder -10, giving start -1; 300 / 256 is 1 with remainder 44, giving end 2.
TileSpan tile_range_1d(int64_t image_start, int64_t image_end, int64_t tile_size) {
  int64_t start = image_start / tile_size;
  if (image_start % tile_size < 0) start -= 1;
  int64_t end = image_end / tile_size;
  if (image_end % tile_size > 0) end += 1;
  return {clamp_to_i32(start), clamp_to_i32(end)};
}

// Device sizes of the first and last tiles of [image_start, image_end), at most the image's
// length.
int64_t first_tile_size_1d(int64_t image_start, int64_t image_end, int64_t tile_size) {
  const int64_t m = image_start % tile_size;
  // A positive remainder counts pixels from the tile's left boundary, a negative one the pixels up
  // to its right boundary: with 256, a start of 10 leaves 246 and a start of -10 leaves 10.
  const int64_t size = m == 0 ? tile_size : (m > 0 ? tile_size - m : -m);
  // The cap matters when the whole image lies inside one tile: [10, 20) gives 10, not 246.
  return std::min(size, image_end - image_start);
}

int64_t last_tile_size_1d(int64_t image_start, int64_t image_end, int64_t tile_size) {
  const int64_t r = image_end % tile_size;
  // Mirror of the first tile: with 256, an end of 300 leaves 44, and an end of -10 leaves 246,
  // because tile -1 begins at -256.
  const int64_t size = r == 0 ? tile_size : (r > 0 ? r : tile_size + r);
  return std::min(size, image_end - image_start);
}

// One axis of `tiles`: `layout_tile_size` layout units per device tile of `device_tile_size`,
// the visible layout range, the primitive's layout start and the image's device range.
TileIteratorExtent tiles_1d(float layout_tile_size, float visible_start, float visible_end,
                            float prim_start, int32_t image_start, int32_t image_end,
                            int32_t device_tile_size) {
  // `tiles()` turns away sizes of zero or less before it gets here, so this guards the divisions
  // below against another caller.
  if (device_tile_size == 0) fatal("attempt to calculate the remainder with a divisor of zero");
  const int64_t a = image_start;
  const int64_t b = image_end;
  const int64_t t = device_tile_size;
  const float per_device_px = layout_tile_size / static_cast<float>(t);

  const int64_t first_device_size = first_tile_size_1d(a, b, t);
  const int64_t last_device_size = last_tile_size_1d(a, b, t);
  const TileSpan image_tiles = tile_range_1d(a, b, t);

  // Tile 0 is anchored at device pixel 0, not at the image's start. With 0.5 layout units per
  // pixel, an image starting at pixel 64 and a primitive at 100, tile 0 sits at 100 - 64 * 0.5 =
  // 68.
  const float tile_origin = prim_start - static_cast<float>(a) * per_device_px;
  // Rounding outward keeps partly visible tiles. With the origin at 68 and tiles 128 wide, visible
  // [200, 330) gives floor(1.03) = 1 and ceil(2.05) = 3, so tiles 1 and 2.
  const int32_t visible_first = saturating_float_to_int<int32_t>(
      std::floor((visible_start - tile_origin) / layout_tile_size));
  const int32_t visible_last =
      saturating_float_to_int<int32_t>(std::ceil((visible_end - tile_origin) / layout_tile_size));

  const int32_t end = std::min(image_tiles.end, visible_last);
  // Capping the start at the end turns a visible range that misses the image into an empty range,
  // never a reversed one.
  const int32_t start = std::min(std::max(image_tiles.start, visible_first), end);

  TileIteratorExtent extent;
  extent.visible_start = start;
  extent.visible_end = end;
  extent.image_start = image_tiles.start;
  extent.image_end = image_tiles.end;
  // The partial size applies only if the image's first tile is itself visible; otherwise the
  // iteration starts on a full tile. The end below follows the same rule.
  extent.first_tile_layout_size = start == image_tiles.start
                                      ? static_cast<float>(first_device_size) * per_device_px
                                      : layout_tile_size;
  extent.last_tile_layout_size = end == image_tiles.end
                                     ? static_cast<float>(last_device_size) * per_device_px
                                     : layout_tile_size;
  extent.tile_origin = tile_origin;
  extent.prim_start = prim_start;
  return extent;
}

}  // namespace

RepetitionIterator::RepetitionIterator(int32_t column_count, int32_t row_count,
                                       geom::LayoutPoint first_origin, geom::LayoutSize stride)
    : num_columns_(column_count),
      num_rows_(row_count),
      row_flags_(EdgeAaSegmentMask::TOP),
      current_origin_(first_origin),
      initial_origin_(first_origin),
      stride_(stride) {
  // `next()` recomputes the row flags only when it moves to a new row, so a single row must get
  // both its flags here.
  if (row_count == 1) row_flags_ |= EdgeAaSegmentMask::BOTTOM;
}

std::optional<Repetition> RepetitionIterator::next() {
  // The row change is put off until the call after the last column. A default-constructed iterator
  // has 0 columns and 0 rows, so it takes this branch at once and then stops at the row check.
  if (current_x_ == num_columns_) {
    current_x_ = 0;
    current_y_ += 1;
    row_flags_ = current_y_ == num_rows_ - 1 ? EdgeAaSegmentMask::BOTTOM : 0;
    current_origin_.x = initial_origin_.x;
    current_origin_.y += stride_.height;
  }
  if (current_y_ >= num_rows_) return std::nullopt;

  uint8_t flags = row_flags_;
  if (current_x_ == 0) flags |= EdgeAaSegmentMask::LEFT;
  if (current_x_ == num_columns_ - 1) flags |= EdgeAaSegmentMask::RIGHT;
  Repetition repetition{current_origin_, EdgeAaSegmentMask{flags}};
  current_origin_.x += stride_.width;
  current_x_ += 1;
  return repetition;
}

RepetitionIterator repetitions(const geom::LayoutRect& prim_rect,
                               const geom::LayoutRect& visible_rect, geom::LayoutSize stride) {
  // A stride of 0 (or NaN) comes straight from display-list sizes; it would repeat forever.
  if (!(stride.width > 0.0f) || !(stride.height > 0.0f)) {
    VX_WARN(kLogTarget, "Repeated image with a stride of {}: nothing is drawn", dbg(stride));
    return {};
  }
  const std::optional<geom::LayoutRect> visible = prim_rect.intersection(visible_rect);
  if (!visible) return {};

  // Skips the whole copies that end before the visible rect. With the primitive at 0, a stride of
  // 100 and visible [250, 450), nx is 2, the first copy starts at 200, and ceil(250 / 100) gives 3
  // columns: 200, 300 and 400.
  const float nx = visible->min_x() > prim_rect.min_x()
                       ? std::floor((visible->min_x() - prim_rect.min_x()) / stride.width)
                       : 0.0f;
  const float ny = visible->min_y() > prim_rect.min_y()
                       ? std::floor((visible->min_y() - prim_rect.min_y()) / stride.height)
                       : 0.0f;
  const geom::LayoutPoint first{prim_rect.min_x() + nx * stride.width,
                                prim_rect.min_y() + ny * stride.height};
  const int32_t columns =
      saturating_float_to_int<int32_t>(std::ceil((visible->max_x() - first.x) / stride.width));
  const int32_t rows =
      saturating_float_to_int<int32_t>(std::ceil((visible->max_y() - first.y) / stride.height));
  if (columns <= 0 || rows <= 0) return {};
  return RepetitionIterator(columns, rows, first, stride);
}

TileIterator::TileIterator(TileIteratorExtent x, TileIteratorExtent y,
                           geom::LayoutSize regular_tile_size)
    : current_{x.visible_start, y.visible_start},
      x_(x),
      y_(y),
      regular_tile_size_(regular_tile_size) {}

std::optional<ImageTile> TileIterator::next() {
  // Needed because the row check alone would not stop an empty column range: the wrap below would
  // reset x and a tile would still be returned while rows remain.
  if (x_.visible_start >= x_.visible_end) return std::nullopt;
  if (current_.x >= x_.visible_end) {
    current_.x = x_.visible_start;
    current_.y += 1;
  }
  if (current_.y >= y_.visible_end) return std::nullopt;

  const api::TileOffset offset = current_;
  // Each position is computed from the tile's index instead of being accumulated, so rounding
  // errors do not build up along a row.
  geom::LayoutRect rect{{x_.tile_origin + static_cast<float>(offset.x) * regular_tile_size_.width,
                         y_.tile_origin + static_cast<float>(offset.y) * regular_tile_size_.height},
                        regular_tile_size_};
  uint8_t flags = 0;
  // The grid position of a partial first tile lies before the primitive, so both origin and size
  // are replaced. With tile 0 at 68, the primitive at 100 and 192 device pixels at 0.5, it covers
  // 100 to 196, exactly where tile 1 starts (68 + 128).
  if (offset.x == x_.image_start) {
    rect.origin.x = x_.prim_start;
    rect.size.width = x_.first_tile_layout_size;
    flags |= EdgeAaSegmentMask::LEFT;
  }
  // Only the size changes here, since a last tile is cut at its far side. If one tile is both
  // first and last, this overwrites the width set above with the same value, as both sizes are
  // capped at the image's length.
  if (offset.x == x_.image_end - 1) {
    rect.size.width = x_.last_tile_layout_size;
    flags |= EdgeAaSegmentMask::RIGHT;
  }
  if (offset.y == y_.image_start) {
    rect.origin.y = y_.prim_start;
    rect.size.height = y_.first_tile_layout_size;
    flags |= EdgeAaSegmentMask::TOP;
  }
  if (offset.y == y_.image_end - 1) {
    rect.size.height = y_.last_tile_layout_size;
    flags |= EdgeAaSegmentMask::BOTTOM;
  }
  current_.x += 1;
  return ImageTile{rect, offset, EdgeAaSegmentMask{flags}};
}

TileIterator tiles(const geom::LayoutRect& prim_rect, const geom::LayoutRect& visible_rect,
                   const geom::DeviceIntRect& device_image_rect, int32_t device_tile_size) {
  const std::optional<geom::LayoutRect> visible = prim_rect.intersection(visible_rect);
  if (device_tile_size <= 0) {
    VX_WARN(kLogTarget, "Image tiles of size {}: nothing is drawn", device_tile_size);
  }
  // The default extents have empty visible ranges, so the iterator yields nothing, yet `x()` and
  // `y()` still report where the primitive starts.
  if (!visible || device_tile_size <= 0) {
    TileIteratorExtent x;
    x.prim_start = prim_rect.min_x();
    TileIteratorExtent y;
    y.prim_start = prim_rect.min_y();
    return TileIterator(x, y, geom::LayoutSize{0, 0});
  }
  const float t = static_cast<float>(device_tile_size);
  // Scales a device tile by the image's stretch: a 256-pixel tile of a 1024-pixel image drawn 512
  // wide covers 128 layout units.
  const geom::LayoutSize layout_tile_size{
      t / static_cast<float>(device_image_rect.width()) * prim_rect.width(),
      t / static_cast<float>(device_image_rect.height()) * prim_rect.height()};
  const TileIteratorExtent x =
      tiles_1d(layout_tile_size.width, visible->min_x(), visible->max_x(), prim_rect.min_x(),
               device_image_rect.min_x(), device_image_rect.max_x(), device_tile_size);
  const TileIteratorExtent y =
      tiles_1d(layout_tile_size.height, visible->min_y(), visible->max_y(), prim_rect.min_y(),
               device_image_rect.min_y(), device_image_rect.max_y(), device_tile_size);
  return TileIterator(x, y, layout_tile_size);
}

int32_t compute_tile_size_1d(int32_t image_start, int32_t image_end, int32_t tile_size,
                             int32_t tile_index) {
  if (tile_size == 0) fatal("attempt to divide by zero");
  const TileSpan range = tile_range_1d(image_start, image_end, tile_size);
  int64_t actual_size = tile_size;
  // For [-10, 300) and 256, tile -1 is 10, tile 0 is 256 and tile 1 is 44. A lone tile takes the
  // first branch, whose cap already accounts for both ends.
  if (tile_index == range.start) {
    actual_size = first_tile_size_1d(image_start, image_end, tile_size);
  } else if (tile_index == range.end - 1) {
    actual_size = last_tile_size_1d(image_start, image_end, tile_size);
  }
  VX_ASSERT(actual_size > 0);
  return clamp_to_i32(actual_size);
}

void for_each_tile_in_range(const TileRange& range,
                            const std::function<void(api::TileOffset)>& action) {
  // An empty range, such as the one returned for areas that do not overlap, makes no calls.
  for (int32_t y = range.min_y(); y < range.max_y(); ++y) {
    for (int32_t x = range.min_x(); x < range.max_x(); ++x) action(api::TileOffset{x, y});
  }
}

std::optional<TileRange> compute_valid_tiles_if_bounds_change(const geom::DeviceIntRect& prev_rect,
                                                              const geom::DeviceIntRect& new_rect,
                                                              uint16_t tile_size) {
  if (tile_size == 0) fatal("attempt to divide by zero");
  const std::optional<geom::DeviceIntRect> overlap = prev_rect.intersection(new_rect);
  if (!overlap) return TileRange{};

  const bool left = prev_rect.min_x() != new_rect.min_x();
  const bool top = prev_rect.min_y() != new_rect.min_y();
  const bool right = prev_rect.max_x() != new_rect.max_x();
  const bool bottom = prev_rect.max_y() != new_rect.max_y();
  if (!left && !top && !right && !bottom) return std::nullopt;

  // In tiles; f64 holds every i32 edge exactly.
  const double t = tile_size;
  const double x0 = overlap->min_x() / t;
  const double y0 = overlap->min_y() / t;
  const double x1 = overlap->max_x() / t;
  const double y1 = overlap->max_y() / t;
  // An edge that moved rounds inward, since its partial tile now covers different pixels; one that
  // stayed rounds outward and keeps its partial tile. With 256, growing [0, 300) to [0, 600) gives
  // floor(1.17) = 1, keeping only column 0; if just the bottom moved, ceil(1.17) = 2 keeps column
  // 1 as well.
  const int32_t min_x = saturating_float_to_int<int32_t>(left ? std::ceil(x0) : std::floor(x0));
  const int32_t min_y = saturating_float_to_int<int32_t>(top ? std::ceil(y0) : std::floor(y0));
  const int32_t max_x = saturating_float_to_int<int32_t>(right ? std::floor(x1) : std::ceil(x1));
  const int32_t max_y = saturating_float_to_int<int32_t>(bottom ? std::floor(y1) : std::ceil(y1));
  // A sliver narrower than a tile leaves no whole tile: an empty range, not a negative one.
  return TileRange{{min_x, min_y}, {std::max(0, max_x - min_x), std::max(0, max_y - min_y)}};
}

}  // namespace vexil::image
