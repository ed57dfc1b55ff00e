// The frame-side templates of images and YUV images: the GPU blocks the image brushes read, the
// primitive's opacity, and, for an image drawn from a sub-rect (or with a spacing that is not
// drawn repetition by repetition), the spaced copy of it kept in the render-task cache.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <variant>

#include "geom/units.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/prim_store/prim_template.h"
#include "vexil/src/render_task_id.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/image.h"

namespace vexil {

class RenderTaskCache;
class RenderTaskGraph;
class RenderTaskTextureCache;
struct ImageTemplate;

struct ImageDataSource {
  // Drawn straight from the image resource.
  struct Default {
    bool operator==(const Default&) const = default;
  };
  // Drawn from a copy in the render-task cache (device pixels, padding included).
  struct Cache {
    geom::DeviceIntSize size;
    // None until requested, or when the copy could not be drawn.
    std::optional<RenderTaskCacheEntryHandle> handle;
  };
  std::variant<Default, Cache> value{Default{}};
};

struct ImageData {
  api::ImageKey key;
  geom::LayoutSize stretch_size;
  geom::LayoutSize tile_spacing;
  api::ColorF color;
  ImageDataSource source;
  std::optional<geom::DeviceIntRect> sub_rect;  // image pixels
  api::ImageRendering image_rendering = api::ImageRendering::Auto;
  api::AlphaType alpha_type = api::AlphaType::PremultipliedAlpha;

  static ImageData from(const Image& key) {
    return {key.key, key.stretch_size, key.tile_spacing,    api::ColorF::from(key.color),
            {},      key.sub_rect,     key.image_rendering, key.alpha_type};
  }

  // Writes the three blocks under the template's handle when the GPU cache asks, works out the
  // source (asking the render-task cache for a spaced or cut copy) and sets the opacity. `image`
  // is the resource cache's template of the key, null when the host never added it.
  void update(PrimTemplateCommonData& common, const ImageTemplate* image, GpuCache& gpu_cache,
              RenderTaskCache& render_task_cache, RenderTaskTextureCache& texture_cache,
              RenderTaskGraph& graph);

  // The premultiplied colour, (1, 1, 1, 1), and the stride of a repetition (stretch + spacing).
  void write_prim_gpu_blocks(GpuDataRequest& request) const;
  // Whether the repetitions of a spaced image over a primitive of `prim_size` are drawn one by
  // one, each the whole image once over the stretch size with the image's own filter (the
  // visibility pass lists them as visible tiles without a tile offset). A padded copy sampled as
  // one texture would blur the image's last texels into the gap and misplace them whenever the
  // spacing is not a whole number of the image's texels. So it is for an untiled image without a
  // sub-rect, with a positive stretch, a spacing that is not negative and at most
  // `kMaxDrawnRepetitions` repetitions; any other spaced image is drawn from the padded copy.
  // (Inline: the visibility pass, a layer below this template's update, asks it too.)
  bool draws_each_repetition(geom::LayoutSize prim_size, bool tiled) const {
    const bool has_spacing = tile_spacing.width != 0.0f || tile_spacing.height != 0.0f;
    if (!has_spacing || tiled || sub_rect) return false;
    if (!(stretch_size.width > 0.0f && stretch_size.height > 0.0f)) return false;
    if (!(tile_spacing.width >= 0.0f && tile_spacing.height >= 0.0f)) return false;
    const float columns = std::ceil(prim_size.width / (stretch_size.width + tile_spacing.width));
    const float rows = std::ceil(prim_size.height / (stretch_size.height + tile_spacing.height));
    // Written so that a NaN or an infinite count fails.
    return columns <= kMaxDrawnRepetitions && rows <= kMaxDrawnRepetitions &&
           columns * rows <= kMaxDrawnRepetitions;
  }
  static constexpr float kMaxDrawnRepetitions = 65536.0f;
};

struct YuvImageData {
  std::array<api::ImageKey, 3> yuv_key{};
  api::ColorDepth color_depth = api::ColorDepth::Color8;
  api::YuvFormat format = api::YuvFormat::NV12;
  api::YuvColorSpace color_space = api::YuvColorSpace::Rec601;
  api::ColorRange color_range = api::ColorRange::Limited;
  api::ImageRendering image_rendering = api::ImageRendering::Auto;

  static YuvImageData from(const YuvImage& key) {
    return {key.yuv_key,     key.color_depth, key.format,
            key.color_space, key.color_range, key.image_rendering};
  }

  // Writes its one block when the GPU cache asks; a YUV image is always opaque.
  void update(PrimTemplateCommonData& common, GpuCache& gpu_cache) const;

  // (rescaling factor of the colour depth, colour space + 0.5, format + 0.5, 0).
  GpuBlockData gpu_block() const;
};

using ImagePrimTemplate = PrimTemplate<ImageData>;
using YuvImagePrimTemplate = PrimTemplate<YuvImageData>;

}  // namespace vexil
