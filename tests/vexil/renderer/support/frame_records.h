// The GPU records a hand-built frame reads, uploaded through the renderer's own GPU-cache texture
// and data textures, the way a render does before it draws.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "tests/support/gl/shader_bench.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil::test {

// A picture task's record: its target rect, device pixels per world unit 1, content origin 0.
inline RenderTaskData picture_task_data(geom::DeviceRect rect, float layer = 0) {
  return RenderTaskData{rect, layer, {1, 0, 0}};
}

inline TransformData identity_transform() { return {}; }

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
