// A real resource cache for frame-side tests: a 4096 texture cache with the given picture-tile
// sizes, and a glyph rasterizer on one shared worker thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vexil/src/glyph_cache.h"
#include "vexil/src/glyph_rasterizer/glyph_rasterizer.h"
#include "vexil/src/resource_cache.h"
#include "vexil/src/texture_cache.h"
#include "vexil/src/worker_pool.h"

namespace vexil::test {

inline std::unique_ptr<ResourceCache> make_resource_cache(
    std::vector<geom::DeviceIntSize> picture_tile_sizes = {}) {
  static std::shared_ptr<WorkerPool> pool =
      std::move(WorkerPool::build(WorkerPoolOptions{1, {}, {}, {}})).value();
  TextureCache texture_cache(4096, 32, std::move(picture_tile_sizes), {512, 512},
                             {api::ImageFormat::RGBA8, api::ImageFormat::RGBA8}, std::nullopt);
  return std::make_unique<ResourceCache>(std::move(texture_cache),
                                         std::move(GlyphRasterizer::new_(pool)).value(),
                                         GlyphCache(1 << 20), nullptr);
}

}  // namespace vexil::test
