// The four per-frame data textures that every primitive and cache shader reads by index: the
// float and integer halves of the primitive headers, the transform palette and the render-task
// records. Each frame draw re-uploads each list whole into its 1024-texel-wide texture and binds
// the texture on its fixed sampler unit for the rest of the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexil/src/device/gl.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/device/upload.h"
#include "vexil/src/gpu_types.h"
#include "vexil/src/render_task_graph.h"
#include "vexil/src/shade.h"
#include "vexil_api/src/image.h"

namespace vexil {

// Bytes in one texel of the RGBAF32 and RGBAI32 data textures.
inline constexpr size_t kDataTexelBytes = 16;

// One data texture, sized tightly to its list: it is replaced when the list needs more rows or
// 10 rows fewer than it has, and is never shorter than 2 rows.
struct FrameDataTexture {
  // Absent until the first upload.
  std::optional<gl::Texture> texture;
  // Stages the uploads.
  PBO pbo;
  api::ImageFormat format = api::ImageFormat::RGBAF32;
  // One row's worth of records, the tail of the list followed by zeroed padding; reused.
  std::vector<uint8_t> last_row;

  static FrameDataTexture new_(Device& device, api::ImageFormat format);

  // Rows of the texture, 0 without one.
  int32_t height() const { return texture ? texture->height() : 0; }

  // Uploads `item_count` records of `texels_per_item` texels each, stored back to back in
  // `items`, then binds the texture on `unit`. The rows are padded with zeroed records; an empty
  // list uploads nothing once a texture exists, and one zeroed row before.
  void update(Device& device, std::span<const uint8_t> items, size_t item_count,
              uint32_t texels_per_item, TextureSampler unit);

  template <typename T>
  void update(Device& device, std::span<const T> items, TextureSampler unit) {
    static_assert(sizeof(T) % kDataTexelBytes == 0);
    update(device,
           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(items.data()),
                                    items.size_bytes()),
           items.size(), static_cast<uint32_t>(sizeof(T) / kDataTexelBytes), unit);
  }

  // Deletes the texture and the pixel buffer.
  void deinit(Device& device);
};

// The four data textures of the renderer, in the order they are updated.
struct VertexDataTextures {
  FrameDataTexture prim_header_f_texture;
  FrameDataTexture prim_header_i_texture;
  FrameDataTexture transforms_texture;
  FrameDataTexture render_task_texture;

  // Without textures; they appear at the first update.
  static VertexDataTextures new_(Device& device);

  // Uploads a frame's lists and binds each texture on its sampler unit ("sPrimitiveHeadersF" 9,
  // "sPrimitiveHeadersI" 10, "sTransformPalette" 6, "sRenderTasks" 7).
  void update(Device& device, std::span<const PrimitiveHeaderF> headers_float,
              std::span<const PrimitiveHeaderI> headers_int,
              std::span<const TransformData> transforms,
              std::span<const RenderTaskData> render_tasks);

  void deinit(Device& device);
};

}  // namespace vexil
