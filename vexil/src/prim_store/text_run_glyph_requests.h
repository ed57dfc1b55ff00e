// Text runs' glyph requests served by the render backend's resource cache.
#pragma once

#include <span>

#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/text_run.h"
#include "vexil/src/resource_cache.h"

namespace vexil {

// The font a text run's glyphs are cached under: its colour normalised for its render mode and
// its transform quantised to 1/1024, as `ResourceCache::fetch_glyphs` looks them up.
FontInstance glyph_cache_font(FontInstance font);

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
