#include "vexil/src/prim_store/image_data.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "base/log.h"
#include "base/numeric.h"
#include "vexil/src/render_task_cache.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/resource_cache.h"

namespace vexil {
namespace {

// The padding, in image pixels, that one spacing adds to a copy of `size` pixels stretched to
// `stretch`. None for a stretch that is not positive or a negative spacing, and never so much
// that the padded size overflows.
int32_t spacing_padding(float spacing, int32_t size, float stretch) {
  if (!(stretch > 0.0f)) return 0;
  const int32_t padding = saturating_f32_to_i32(spacing * static_cast<float>(size) / stretch);
  return std::clamp(padding, 0, std::numeric_limits<int32_t>::max() - std::max(size, 0));
}

}  // namespace

void ImageData::write_prim_gpu_blocks(GpuDataRequest& request) const {
  request.push(color.premultiplied().to_array());
  request.push(std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f});
  request.push(std::array<float, 4>{stretch_size.width + tile_spacing.width,
                                    stretch_size.height + tile_spacing.height, 0.0f, 0.0f});
}

void ImageData::update(PrimTemplateCommonData& common, const ImageTemplate* image,
                       GpuCache& gpu_cache, RenderTaskCache& render_task_cache,
                       RenderTaskTextureCache& texture_cache, RenderTaskGraph& graph) {
  if (std::optional<GpuDataRequest> request = gpu_cache.request(common.gpu_cache_handle)) {
    write_prim_gpu_blocks(*request);
  }

  if (!image) {
    common.opacity = PrimitiveOpacity::opaque();
    return;
  }
  const api::ImageDescriptor& descriptor = image->descriptor;

  // Worked out afresh each frame: the image's descriptor or tiling may have changed.
  source.value = ImageDataSource::Default{};
  const bool has_spacing = tile_spacing.width != 0.0f || tile_spacing.height != 0.0f;
  const bool each_repetition = draws_each_repetition(common.prim_size, image->tiling.has_value());
  if (has_spacing && !image->tiling && !each_repetition) {
    source.value = ImageDataSource::Cache{descriptor.size, std::nullopt};
  }
  if (sub_rect) source.value = ImageDataSource::Cache{sub_rect->size, std::nullopt};

  ImageDataSource::Cache* cache = std::get_if<ImageDataSource::Cache>(&source.value);
  if (!cache) {
    // Repetitions drawn one by one leave the gaps between them uncovered.
    common.opacity = descriptor.is_opaque() && !each_repetition
                         ? PrimitiveOpacity::from_alpha(color.a)
                         : PrimitiveOpacity::translucent();
    return;
  }

  // The spacing goes to the right of and below each copy.
  const geom::DeviceIntSideOffsets padding{
      0, spacing_padding(tile_spacing.width, cache->size.width, stretch_size.width),
      spacing_padding(tile_spacing.height, cache->size.height, stretch_size.height), 0};
  cache->size.width += padding.right;
  cache->size.height += padding.bottom;

  const ImageCacheKey image_key{ImageRequest{key, image_rendering, std::nullopt}, sub_rect};
  const RenderTargetKind target_kind = api::bytes_per_pixel(descriptor.format) == 1
                                           ? RenderTargetKind::Alpha
                                           : RenderTargetKind::Color;
  const geom::DeviceIntSize size = cache->size;
  // The padding is transparent, so a padded copy is never opaque.
  const bool no_padding = padding.right == 0 && padding.bottom == 0;
  const bool copy_is_opaque = no_padding && descriptor.is_opaque();
  cache->handle = render_task_cache.request_render_task(
      RenderTaskCacheKey{size, {image_key}}, texture_cache, gpu_cache, graph, std::nullopt,
      copy_is_opaque, [&](RenderTaskGraph& g) {
        return add_image_tasks(g, size, image_key, target_kind, padding);
      });
  if (!cache->handle) {
    // The copy was refused (too large): the primitive has nothing to draw from this frame.
    VX_WARN("vexil::prim_store::image", "Failed to request a render task from the resource cache!");
  }

  common.opacity =
      copy_is_opaque ? PrimitiveOpacity::from_alpha(color.a) : PrimitiveOpacity::translucent();
}

GpuBlockData YuvImageData::gpu_block() const {
  return GpuBlockData::from(std::array<float, 4>{api::rescaling_factor(color_depth),
                                                 static_cast<float>(color_space) + 0.5f,
                                                 static_cast<float>(format) + 0.5f, 0.0f});
}

void YuvImageData::update(PrimTemplateCommonData& common, GpuCache& gpu_cache) const {
  if (std::optional<GpuDataRequest> request = gpu_cache.request(common.gpu_cache_handle)) {
    request->push(gpu_block());
  }
  common.opacity = PrimitiveOpacity::opaque();
}

}  // namespace vexil
