/*
 * Normalises a run's used font with `glyph_cache_font` and forwards it and the keys to the
 * resource cache.
 */
#include "vexil/src/prim_store/text_run_glyph_requests.h"

namespace vexil {

void ResourceCacheGlyphRequests::request_glyphs(const FontInstance& font,
                                                std::span<const GlyphKey> keys) {
  resource_cache_->request_glyphs(glyph_cache_font(font), keys, *gpu_cache_);
}

}  // namespace vexil
