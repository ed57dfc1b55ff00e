// What the preparation pass knows of the picture whose primitives it prepares: the picture's
// context (its surface, its spatial and raster nodes, its subpixel mode) and state (the mappers
// between its spaces and, for the root of a preserve-3D group, the plane splitter), and the dirty
// regions that cull and clip its content.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geom/units.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/internal_types.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/picture_state.h"
#include "vexil/src/space.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil/src/surface_index.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

enum class SubpixelMode : uint8_t { Allow = 0, Deny = 1 };

// Bit i stands for dirty rect i of the current dirty region.
using DirtyRectMask = uint16_t;
inline constexpr DirtyRectMask kDirtyRectMaskAll = 0xffff;
inline constexpr size_t DIRTY_RECT_LIMIT = 16;

struct DirtyRect {
  geom::WorldRect world_rect;
  DirtyRectMask visibility_mask = 0;
};

// Up to `DIRTY_RECT_LIMIT` world rects to redraw, with their union.
struct DirtyRegion {
  std::vector<DirtyRect> dirty_rects;
  geom::WorldRect combined;

  // One rect covering `rect`, named by every mask bit.
  static DirtyRegion covering(const geom::WorldRect& rect) {
    return {{DirtyRect{rect, kDirtyRectMaskAll}}, rect};
  }

  // Appends a dirty rect named by the next mask bit; past the limit, the rect is merged into the
  // last entry and shares its bit. Returns the rect's mask; `combined` grows by it.
  DirtyRectMask add_dirty_rect(const geom::WorldRect& rect);
  // Every rect grown by `inflation` on each side, masks kept.
  DirtyRegion inflate(float inflation) const;
};

struct PictureContext {
  PictureIndex pic_index;
  // The surface the content draws into: the picture's own, or its parent's when it has none.
  SurfaceIndex surface_index;
  // Dirty regions pushed when the context was taken.
  uint64_t dirty_region_depth = 0;
  SpatialNodeIndex surface_node;
  SpatialNodeIndex raster_node;
  bool uses_local_clip_rect = true;
  // The picture draws straight into its parent's surface.
  bool is_passthrough = false;
  SubpixelMode subpixel_mode = SubpixelMode::Allow;
};

// The size a blur source is drawn at: while both deviations exceed 4 and the down-scaled size
// is at least 8 device pixels on each side, the source is halved once more; the result is the
// down-scaled size times the factor, so that it is a multiple of the factor and covers `size`.
geom::DeviceIntSize downscaled_blur_source_size(geom::DeviceIntSize size,
                                                geom::DeviceSize std_deviation);

// The scale of `m`'s 2D part along x and along its image of y: (√(m11² + m12²), |det| / that),
// both 0 when the 2D determinant is 0.
geom::Vector2D<float> transform_scale_factors(
    const geom::Transform3D<float, geom::UnknownUnit, geom::UnknownUnit>& m);

// The blur parameters of a drop-shadow filter at device-pixel scale `s`: the largest deviation
// (rounded), the reach of the blur around the content (three deviations, rounded up), and each
// shadow's own deviation.
struct DropShadowBlurs {
  float max_std_deviation = 0;
  float reach = 0;
  std::vector<float> std_deviations;
};
DropShadowBlurs drop_shadow_blurs(std::span<const api::Shadow> shadows, float s);

// The raster space a picture's content is drawn in: under an asynchronously zooming node, a
// local space at the power of two at or above its scale to the root (at most 8); otherwise what
// the picture asked for.
api::RasterSpace get_raster_space(const PicturePrimitive& picture,
                                  const ClipScrollTree& spatial_tree);

// The source UVs of a picture task that renders `pic_rect` through `transform` into `task_rect`:
// the four corners (top-left, top-right, bottom-left, bottom-right) as homogeneous points
// relative to the task rect, snapped to device pixels when snapping is supported and the
// transform keeps rects axis-aligned.
UvLayout calculate_uv_rect_kind(
    const geom::PictureRect& pic_rect,
    const geom::SpaceTransform<geom::PicturePixel, geom::RasterPixel>& transform,
    const geom::DeviceIntRect& task_rect, float device_pixel_scale, bool supports_snapping);

// GPU data of filters, read by the shaders of filtered pictures.
// Five blocks for one drop shadow of a picture whose precise rect is `precise_rect`.
void write_drop_shadow_blocks(GpuDataRequest& request, const api::Shadow& shadow,
                              const geom::LayoutRect& precise_rect);
// The twenty values in five blocks, in order.
void write_color_matrix_blocks(GpuDataRequest& request, const std::array<float, 20>& matrix);
// The colour, not premultiplied.
void write_flood_blocks(GpuDataRequest& request, const api::ColorF& color);
// Requests the extra GPU data of a drop-shadow, colour-matrix or flood filter (one handle per
// shadow, else one handle), writing it when the cache has lost it; other filters have none.
void update_filter_gpu_data(const Filter& filter, const geom::LayoutRect& precise_rect,
                            std::vector<GpuCacheHandle>& extra_block_handles, GpuCache& gpu_cache);

}  // namespace vexil
