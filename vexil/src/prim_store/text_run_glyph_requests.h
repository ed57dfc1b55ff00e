// Text runs' glyph requests served by the render backend's resource cache.
#pragma once

#include <span>

#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/text_run.h"
#include "vexil/src/resource_cache.h"

namespace vexil {

// Adapter that lets text runs ask for glyphs without knowing the resource cache. It holds plain
// pointers and owns neither cache, so both must outlive it; the GPU cache is only passed along
// with each request.
class ResourceCacheGlyphRequests final : public TextRunGlyphRequests {
 public:
  ResourceCacheGlyphRequests(ResourceCache& resource_cache, GpuCache& gpu_cache)
      : resource_cache_(&resource_cache), gpu_cache_(&gpu_cache) {}

  void request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys) override;

 private:
  ResourceCache* resource_cache_;
  GpuCache* gpu_cache_;
};

}  // namespace vexil
