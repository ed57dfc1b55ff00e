// Image tiling: cutting a repeated image into repetitions, cutting a large image stored as tiles
// into the tiles a primitive shows, tile sizes along one axis, and the tiles of a blob image that
// stay valid when its area changes. Pure functions, shared by the frame passes and the resource
// cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "geom/units.h"
#include "vexil/src/gpu_types.h"
#include "vexil_api/src/image.h"

namespace vexil::image {

// A rectangle of tiles: origin (column, row) and size (columns, rows).
using TileRange = geom::Rect<int32_t, api::TileCoordinate>;

// One copy of a repeated image: where it starts and which of the primitive's edges it touches.
struct Repetition {
  geom::LayoutPoint origin;
  EdgeAaSegmentMask edge_flags;
};

// The copies of a repeated image that a visible rectangle meets, row by row.
class RepetitionIterator {
 public:
  RepetitionIterator() = default;
  RepetitionIterator(int32_t column_count, int32_t row_count, geom::LayoutPoint first_origin,
                     geom::LayoutSize stride);

  std::optional<Repetition> next();
  int32_t column_count() const { return num_columns_; }
  int32_t row_count() const { return num_rows_; }

 private:
  int32_t current_x_ = 0;
  int32_t num_columns_ = 0;
  int32_t current_y_ = 0;
  int32_t num_rows_ = 0;
  uint8_t row_flags_ = 0;
  geom::LayoutPoint current_origin_;
  geom::LayoutPoint initial_origin_;
  geom::LayoutSize stride_;
};

// The repetitions of an image drawn every `stride` from the primitive rect's origin that meet
// the visible rect. A stride that is not positive on both axes repeats nothing (logged).
RepetitionIterator repetitions(const geom::LayoutRect& prim_rect,
                               const geom::LayoutRect& visible_rect, geom::LayoutSize stride);

// One tile of a tiled image as a primitive draws it: its layout rect, its (column, row) in the
// image's tile grid, and the image edges it lies on.
struct ImageTile {
  geom::LayoutRect rect;
  api::TileOffset offset;
  EdgeAaSegmentMask edge_flags;
};

// One axis of a tile iteration.
struct TileIteratorExtent {
  // Tiles of the image that the visible part of the primitive shows, [start, end).
  int32_t visible_start = 0;
  int32_t visible_end = 0;
  // Every tile of the image, [start, end).
  int32_t image_start = 0;
  int32_t image_end = 0;
  // Layout sizes of the image's first and last tiles (the outer tiles may be partial).
  float first_tile_layout_size = 0;
  float last_tile_layout_size = 0;
  // Layout position of tile 0.
  float tile_origin = 0;
  // Where the primitive starts on this axis.
  float prim_start = 0;
};

// The visible tiles of an image, row by row (top to bottom, left to right).
class TileIterator {
 public:
  TileIterator(TileIteratorExtent x, TileIteratorExtent y, geom::LayoutSize regular_tile_size);

  std::optional<ImageTile> next();
  const TileIteratorExtent& x() const { return x_; }
  const TileIteratorExtent& y() const { return y_; }
  geom::LayoutSize regular_tile_size() const { return regular_tile_size_; }

 private:
  api::TileOffset current_;
  TileIteratorExtent x_;
  TileIteratorExtent y_;
  geom::LayoutSize regular_tile_size_;
};

// The tiles of an image stored in `device_tile_size` squares that a primitive (stretching the
// image's valid rect over `prim_rect`) shows inside `visible_rect`. A tile size that is not
// positive shows nothing (logged).
TileIterator tiles(const geom::LayoutRect& prim_rect, const geom::LayoutRect& visible_rect,
                   const geom::DeviceIntRect& device_image_rect, int32_t device_tile_size);

// The size of tile `tile_index` of an image spanning [image_start, image_end) cut into tiles of
// `tile_size`: the outer tiles are what is left of the image, the inner ones full. Fatal for a
// tile size of 0 and for a tile that would come out empty.
int32_t compute_tile_size_1d(int32_t image_start, int32_t image_end, int32_t tile_size,
                             int32_t tile_index);

// Calls `action` with every tile of `range`, rows top to bottom, columns left to right.
void for_each_tile_in_range(const TileRange& range,
                            const std::function<void(api::TileOffset)>& action);

// The tiles that keep their pixels when an image's area goes from `prev_rect` to `new_rect`:
// none when the area is unchanged (every tile stays), the empty range when the two do not
// overlap, else the tiles wholly inside both along each edge that moved. Fatal for a tile size
// of 0.
std::optional<TileRange> compute_valid_tiles_if_bounds_change(const geom::DeviceIntRect& prev_rect,
                                                              const geom::DeviceIntRect& new_rect,
                                                              uint16_t tile_size);

}  // namespace vexil::image
