#include "vexil/src/renderer/vertex_data_textures.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/fatal.h"
#include "vexil_build/src/data_texture.h"

namespace vexil {

namespace {

// A texture that is at most this many rows taller than the data needs, or at most twice as tall
// as it needs, is kept: a frame that makes every cached drawing again (after the shared cache
// is reclaimed) has more tasks than the frames around it, and the texture it grew to is not made
// again smaller for the next frame and taller for the next such frame.
constexpr int32_t kHeightSlack = 10;
// The smallest height of a data texture.
constexpr int32_t kMinHeight = 2;

constexpr int32_t kWidth = static_cast<int32_t>(MAX_VERTEX_TEXTURE_WIDTH);

}  // namespace

FrameDataTexture FrameDataTexture::new_(Device& device, api::ImageFormat format) {
  FrameDataTexture out;
  out.pbo = device.create_pbo();
  out.format = format;
  return out;
}

void FrameDataTexture::update(Device& device, std::span<const uint8_t> items, size_t item_count,
                              uint32_t texels_per_item, TextureSampler unit) {
  VX_ASSERT(texels_per_item > 0 && MAX_VERTEX_TEXTURE_WIDTH % texels_per_item == 0);
  const size_t item_bytes = size_t{texels_per_item} * kDataTexelBytes;
  VX_ASSERT(items.size() == item_count * item_bytes);
  const size_t per_row = MAX_VERTEX_TEXTURE_WIDTH / texels_per_item;

  if (item_count != 0 || !texture) {
    // An empty list before the first upload still makes the texture, with one zeroed row.
    const size_t full_rows = item_count / per_row;
    const bool partial_row = item_count % per_row != 0 || item_count == 0;
    const auto rows = static_cast<int32_t>(full_rows + (partial_row ? 1 : 0));

    const int32_t current = height();
    if (rows > current || (rows + kHeightSlack < current && 2 * int64_t{rows} < current)) {
      if (texture) device.delete_texture(std::move(*texture));
      texture.reset();
      Result<gl::Texture, TextureError> created = device.create_texture(
          api::TextureTarget::Default, format, kWidth, std::max(rows, kMinHeight),
          TextureFilter::Nearest, std::nullopt, 1);
      if (created.is_err()) fatal(created.error().message);
      texture.emplace(std::move(created).value());
    }

    const size_t pitch =
        destination_layout({kWidth, 1}, format, device.optimal_pbo_stride()).stride;
    TextureUploader uploader =
        device.upload_texture(*texture, pbo, pitch * static_cast<size_t>(rows));
    if (full_rows != 0) {
      uploader.upload_bytes({{0, 0}, {kWidth, static_cast<int32_t>(full_rows)}}, 0, std::nullopt,
                            std::nullopt, items.first(full_rows * per_row * item_bytes));
    }
    if (partial_row) {
      // The list ends inside this row: its last records go first, zeroes after them.
      const std::span<const uint8_t> tail = items.subspan(full_rows * per_row * item_bytes);
      last_row.assign(per_row * item_bytes, 0);
      std::copy(tail.begin(), tail.end(), last_row.begin());
      uploader.upload_bytes({{0, static_cast<int32_t>(full_rows)}, {kWidth, 1}}, 0, std::nullopt,
                            std::nullopt, last_row);
    }
  }

  // Resets a BGRA swizzle left by an earlier bind; leaves RGBA alone.
  device.bind_texture(static_cast<size_t>(unit), *texture, Swizzle::Rgba);
}

void FrameDataTexture::deinit(Device& device) {
  if (texture) device.delete_texture(std::move(*texture));
  texture.reset();
  device.delete_pbo(pbo);
  pbo = PBO{};
}

VertexDataTextures VertexDataTextures::new_(Device& device) {
  return VertexDataTextures{
      FrameDataTexture::new_(device, api::ImageFormat::RGBAF32),
      FrameDataTexture::new_(device, api::ImageFormat::RGBAI32),
      FrameDataTexture::new_(device, api::ImageFormat::RGBAF32),
      FrameDataTexture::new_(device, api::ImageFormat::RGBAF32),
  };
}

void VertexDataTextures::update(Device& device, std::span<const PrimitiveHeaderF> headers_float,
                                std::span<const PrimitiveHeaderI> headers_int,
                                std::span<const TransformData> transforms,
                                std::span<const RenderTaskData> render_tasks) {
  prim_header_f_texture.update(device, headers_float, TextureSampler::PrimitiveHeadersF);
  prim_header_i_texture.update(device, headers_int, TextureSampler::PrimitiveHeadersI);
  transforms_texture.update(device, transforms, TextureSampler::TransformPalette);
  render_task_texture.update(device, render_tasks, TextureSampler::RenderTasks);
}

void VertexDataTextures::deinit(Device& device) {
  prim_header_f_texture.deinit(device);
  prim_header_i_texture.deinit(device);
  transforms_texture.deinit(device);
  render_task_texture.deinit(device);
}

}  // namespace vexil
