/*
 * Works out what drawing a picture into a surface needs: the areas to redraw, the size of a blur
 * source, the raster scale, the corner positions within the task rect and the filter data for the
 * GPU. Most functions are independent calculations, but get_raster_space takes its scale from
 * transform_scale_factors, and update_filter_gpu_data picks a block writer by filter kind. Dirty
 * rects and the caller's cache handles carry over between calls.
 */
#include "vexil/src/picture_context.h"

#include <algorithm>
#include <cmath>

#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/spatial_node.h"

namespace vexil {

namespace {

// Entries of a 2D block of a matrix count as non-zero above this magnitude.
constexpr float kAxisAlignedEpsilon = 1.0f / 4096.0f;

constexpr float kMinDownscalingStdDeviation = 4.0f;
constexpr int32_t kMinDownscalingSize = 8;
constexpr float kBlurReach = 3.0f;
constexpr float kMaxZoomRasterScale = 8.0f;

bool significant(float v) { return std::abs(v) > kAxisAlignedEpsilon; }

// m14 = m24 = 0 and no row or column of the upper 2×2 block with two significant entries.
template <typename Src, typename Dst>
bool preserves_2d_axis_alignment(const geom::SpaceTransform<Src, Dst>& m) {
  // Non-zero m14 or m24 would make w vary across the rect. A plain scale passes, as does a quarter
  // turn, where only m12 and m21 are significant; a 45 degree rotation fills all four entries and
  // fails.
  if (m.m14 != 0 || m.m24 != 0) return false;
  const bool a = significant(m.m11), b = significant(m.m12);
  const bool c = significant(m.m21), d = significant(m.m22);
  return !(a && b) && !(c && d) && !(a && c) && !(b && d);
}

}  // namespace

DirtyRectMask DirtyRegion::add_dirty_rect(const geom::WorldRect& rect) {
  DirtyRectMask mask;
  if (dirty_rects.size() < DIRTY_RECT_LIMIT) {
    mask = static_cast<DirtyRectMask>(1u << dirty_rects.size());
    dirty_rects.push_back(DirtyRect{rect, mask});
  } else {
    // Bits 0 to 15 are taken, so a seventeenth rect gets 0x8000, the bit of the sixteenth. The
    // union may cover ground that neither rect had, which redraws more but loses nothing.
    mask = static_cast<DirtyRectMask>(1u << (DIRTY_RECT_LIMIT - 1));
    DirtyRect& last = dirty_rects[DIRTY_RECT_LIMIT - 1];
    last.world_rect = last.world_rect.union_rect(rect);
  }
  combined = combined.union_rect(rect);
  return mask;
}

// The union is rebuilt from the grown rects, so an empty region keeps a default combined rect
// rather than a grown one.
DirtyRegion DirtyRegion::inflate(float inflation) const {
  DirtyRegion out;
  out.dirty_rects.reserve(dirty_rects.size());
  for (const DirtyRect& r : dirty_rects) {
    const geom::WorldRect grown = r.world_rect.inflate(inflation, inflation);
    out.dirty_rects.push_back(DirtyRect{grown, r.visibility_mask});
    out.combined = out.combined.union_rect(grown);
  }
  return out;
}

// For 101×50 with deviations of 10, two halvings bring the deviations to 2.5 and k to 4; the
// down-scaled size is 26×13 and the result 104×52. The size test precedes each halving, so a side
// of 8 can still become 4.
geom::DeviceIntSize downscaled_blur_source_size(geom::DeviceIntSize size,
                                                geom::DeviceSize std_deviation) {
  int32_t k = 1;
  geom::DeviceIntSize adjusted = size;
  float sx = std_deviation.width;
  float sy = std_deviation.height;
  while (sx > kMinDownscalingStdDeviation && sy > kMinDownscalingStdDeviation &&
         adjusted.width >= kMinDownscalingSize && adjusted.height >= kMinDownscalingSize) {
    sx *= 0.5f;
    sy *= 0.5f;
    k *= 2;
    // Rounding up ensures that multiplying back by k never yields less than the original size.
    adjusted = {(size.width + k - 1) / k, (size.height + k - 1) / k};
  }
  return {adjusted.width * k, adjusted.height * k};
}

geom::Vector2D<float> transform_scale_factors(
    const geom::Transform3D<float, geom::UnknownUnit, geom::UnknownUnit>& m) {
  const float det = m.m11 * m.m22 - m.m12 * m.m21;
  if (det == 0) return {0, 0};
  const float sx = std::sqrt(m.m11 * m.m11 + m.m12 * m.m12);
  // The squares can underflow to 0 although the determinant did not; this avoids dividing by zero.
  if (sx == 0) return {0, 0};
  return {sx, std::abs(det) / sx};
}

// Deviations are rounded after scaling and stay in shadow order. At s = 1.5, radii 1 and 3 give 2
// and 5, a maximum of 5 and a reach of 15. No shadows give a reach of 0.
DropShadowBlurs drop_shadow_blurs(std::span<const api::Shadow> shadows, float s) {
  DropShadowBlurs out;
  float max_radius = 0;
  for (const api::Shadow& shadow : shadows) {
    max_radius = std::max(max_radius, shadow.blur_radius);
    out.std_deviations.push_back(std::round(shadow.blur_radius * s));
  }
  out.max_std_deviation = std::round(max_radius * s);
  out.reach = std::ceil(out.max_std_deviation * kBlurReach);
  return out;
}

api::RasterSpace get_raster_space(const PicturePrimitive& picture,
                                  const ClipScrollTree& spatial_tree) {
  const SpatialNode& node = spatial_tree.node(picture.spatial_node_index);
  if (!node.is_ancestor_or_self_zooming) return picture.raster_space_request;
  const LayoutMapping mapping =
      spatial_tree.get_relative_transform(picture.spatial_node_index, kRootSpatialNodeIndex);
  geom::Vector2D<float> scale{1, 1};
  if (const ScaleOffset* so = mapping.as_scale_offset()) {
    scale = {so->scale.x, so->scale.y};
  } else if (const auto* m = mapping.as_transform()) {
    scale = transform_scale_factors(m->cast_unit<geom::UnknownUnit, geom::UnknownUnit>());
  }
  // fmax ignores a NaN operand; fmin turns a NaN maximum into the limit.
  const float largest = std::fmin(std::fmax(scale.x, scale.y), kMaxZoomRasterScale);
  // A degenerate transform draws nothing; keep a usable scale for it.
  if (!(largest > 0)) return api::RasterSpace::local(1.0f);
  // A scale of 3 becomes 4 and 0.3 becomes 0.5. All scales above 2 and up to 4 share one raster
  // space, so zooming within that range does not change it.
  return api::RasterSpace::local(std::exp2(std::ceil(std::log2(largest))));
}

UvLayout calculate_uv_rect_kind(
    const geom::PictureRect& pic_rect,
    const geom::SpaceTransform<geom::PicturePixel, geom::RasterPixel>& transform,
    const geom::DeviceIntRect& task_rect, float device_pixel_scale, bool supports_snapping) {
  const bool snap = supports_snapping && preserves_2d_axis_alignment(transform);
  const geom::DeviceRect rendered = task_rect.to_f32();
  auto corner = [&](geom::PicturePoint p) {
    const auto h = transform.transform_point2d_homogeneous(p);
    float x = h.x * device_pixel_scale;
    float y = h.y * device_pixel_scale;
    float w = h.w;
    // Snapping needs real pixel positions, so it divides by w here and then sets w to 1 to prevent
    // a second division.
    if (snap) {
      x = std::floor(x / w + 0.5f);
      y = std::floor(y / w + 0.5f);
      w = 1.0f;
    }
    // The origin is multiplied by w because the point is still homogeneous: dividing by w later
    // gives (x/w - origin) / size. The task rect must not be empty, as its size is the divisor.
    return geom::HomogeneousVector<float>{(x - rendered.origin.x * w) / rendered.size.width,
                                          (y - rendered.origin.y * w) / rendered.size.height, 0, w};
  };
  return UvLayout{UvLayout::Quad{corner(pic_rect.min()), corner(pic_rect.top_right()),
                                 corner(pic_rect.bottom_left()), corner(pic_rect.max())}};
}

void write_drop_shadow_blocks(GpuDataRequest& request, const api::Shadow& shadow,
                              const geom::LayoutRect& precise_rect) {
  const api::PremultipliedColorF c = shadow.color.premultiplied();
  request.push(std::array<float, 4>{c.r, c.g, c.b, c.a});
  request.push(std::array<float, 4>{1, 1, 1, 1});
  request.push(std::array<float, 4>{precise_rect.size.width, precise_rect.size.height, 0, 0});
  request.push(geom::LayoutRect{
      {precise_rect.origin.x + shadow.offset.x, precise_rect.origin.y + shadow.offset.y},
      precise_rect.size});
  request.push(GpuBlockData::empty());
}

void write_color_matrix_blocks(GpuDataRequest& request, const std::array<float, 20>& matrix) {
  for (size_t i = 0; i < 20; i += 4) {
    request.push(std::array<float, 4>{matrix[i], matrix[i + 1], matrix[i + 2], matrix[i + 3]});
  }
}

void write_flood_blocks(GpuDataRequest& request, const api::ColorF& color) { request.push(color); }

void update_filter_gpu_data(const Filter& filter, const geom::LayoutRect& precise_rect,
                            std::vector<GpuCacheHandle>& extra_block_handles, GpuCache& gpu_cache) {
  if (const auto* drop = std::get_if<Filter::DropShadows>(&filter.value)) {
    // Resizing keeps the handles of shadows that remain, so data still in the cache is not written
    // again.
    extra_block_handles.resize(drop->shadows.size());
    for (size_t i = 0; i < drop->shadows.size(); ++i) {
      if (std::optional<GpuDataRequest> request = gpu_cache.request(extra_block_handles[i])) {
        write_drop_shadow_blocks(*request, drop->shadows[i], precise_rect);
      }
    }
  } else if (const auto* matrix = std::get_if<Filter::ColorMatrix>(&filter.value)) {
    if (extra_block_handles.empty()) extra_block_handles.emplace_back();
    if (std::optional<GpuDataRequest> request = gpu_cache.request(extra_block_handles[0])) {
      // A moved-from matrix holds no values: the identity is written in its place.
      static constexpr std::array<float, 20> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                                          1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
      write_color_matrix_blocks(*request, matrix->matrix ? *matrix->matrix : kIdentity);
    }
  } else if (const auto* flood = std::get_if<Filter::Flood>(&filter.value)) {
    if (extra_block_handles.empty()) extra_block_handles.emplace_back();
    if (std::optional<GpuDataRequest> request = gpu_cache.request(extra_block_handles[0])) {
      write_flood_blocks(*request, flood->color);
    }
  }
}

}  // namespace vexil
