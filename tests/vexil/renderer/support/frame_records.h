// The GPU records a hand-built frame reads, uploaded through the renderer's own GPU-cache texture
// and data textures, the way a render does before it draws; a frame of one solid rectangle, and
// the framebuffer read back after a render.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tests/support/gl/shader_bench.h"
#include "tests/vexil/device/support/texels.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil::test {

// A picture task's record: its target rect, device pixels per world unit 1, content origin 0.
inline RenderTaskData picture_task_data(geom::DeviceRect rect, float layer = 0) {
  return RenderTaskData{rect, layer, {1, 0, 0}};
}

inline TransformData identity_transform() { return {}; }

// A frame over the device rect (0, 0)-`size` with one picture task, one identity transform and
// one pass on the main framebuffer: a single solid-brush batch, blended premultiplied, of the
// primitive `local_rect` whose colour is the GPU-cache block at `color`.
inline Frame solid_rect_frame(geom::DeviceIntSize size, geom::LayoutRect local_rect,
                              GpuCacheAddress color) {
  Frame frame;
  frame.device_rect = {{0, 0}, size};
  frame.gpu_cache_frame_id = FrameId{1};
  frame.render_tasks.add(*RenderTask::new_picture(
      RenderTaskLocation{RenderTaskLocation::Fixed{frame.device_rect}}, {1, 1}, PictureIndex{0},
      {0, 0}, {UvLayout::Rect{}}, SpatialNodeIndex{0}, 1, 0, std::nullopt));
  frame.render_tasks.task_data.push_back(picture_task_data(
      {{0, 0}, {static_cast<float>(size.width), static_cast<float>(size.height)}}));
  frame.transform_palette = {identity_transform()};
  const PrimitiveHeaderIndex index = frame.prim_headers.push(
      {local_rect, {{-1000, -1000}, {3000, 3000}}, color, TransformId{0}}, 1, {65535, 0, 0, 0});
  RenderPass::MainFramebuffer main;
  main.main_target.alpha_batch_containers.emplace_back();
  main.main_target.alpha_batch_containers[0].alpha_batches = {
      DrawBatch{BatchKey{BatchTextures::no_texture(), BatchKind::brush(BrushBatchKind::Solid{}),
                         BlendMode{BlendMode::PremultipliedAlpha{}}},
                {BrushInstance{.prim_header_address = index}.to_instance()},
                BatchFeatures{}}};
  frame.passes.push_back(RenderPass{std::move(main), {}, {}});
  return frame;
}

// The host framebuffer read back through `gl`, bottom row first, once the device's read target
// is reset to it.
inline std::vector<std::array<double, 4>> read_framebuffer(gl::GlFunctionTable& gl, Device& device,
                                                           int32_t width, int32_t height) {
  device.reset_read_target();
  return read_texels(gl, width, height, api::ImageFormat::RGBA8);
}

// The update list that writes `blocks` into the GPU cache from address (0, 0) on, as frame 1.
inline GpuCacheUpdateList gpu_cache_list(const GpuCacheBlocks& blocks) {
  GpuCacheUpdateList list;
  list.frame_id = FrameId{1};
  const size_t count = blocks.blocks().size();
  const size_t rows = (count + MAX_VERTEX_TEXTURE_WIDTH - 1) / MAX_VERTEX_TEXTURE_WIDTH;
  list.height = static_cast<uint32_t>(std::max<size_t>(rows, gpu_cache::INITIAL_HEIGHT));
  list.blocks = blocks.blocks();
  for (size_t row = 0; row < rows; ++row) {
    const size_t first = row * MAX_VERTEX_TEXTURE_WIDTH;
    const size_t n = std::min<size_t>(MAX_VERTEX_TEXTURE_WIDTH, count - first);
    list.updates.push_back(
        {GpuCacheUpdate::Copy{first, n, GpuCacheAddress{0, static_cast<uint16_t>(row)}}});
  }
  return list;
}

// Writes `blocks` into the renderer's GPU-cache texture from address (0, 0) on and binds it on
// its sampler unit.
inline void upload_gpu_cache(Renderer& renderer, const GpuCacheBlocks& blocks) {
  const GpuCacheUpdateList list = gpu_cache_list(blocks);
  const size_t count = blocks.blocks().size();
  GpuCacheTexture& texture = *renderer.gpu_cache_texture;
  texture.prepare_for_updates(renderer.device, count, static_cast<int32_t>(list.height));
  texture.update(renderer.device, list);
  texture.flush(renderer.device);
  renderer.device.bind_texture(static_cast<size_t>(TextureSampler::GpuCache), *texture.texture,
                               Swizzle::Rgba);
}

// Uploads the blocks, the headers, one identity transform and the tasks, and binds them all.
inline void upload_records(Renderer& renderer, const GpuCacheBlocks& blocks,
                           const PrimitiveHeaders& headers, std::span<const RenderTaskData> tasks) {
  upload_gpu_cache(renderer, blocks);
  const TransformData transforms[] = {identity_transform()};
  renderer.vertex_data_textures.update(renderer.device, headers.headers_float, headers.headers_int,
                                       transforms, tasks);
}

}  // namespace vexil::test
