#include "vexil/src/prim_store/text_run_glyph_requests.h"

#include <cmath>

#include "vexil/src/platform/freetype/font.h"

namespace vexil {

FontInstance glyph_cache_font(FontInstance font) {
  FontContext::prepare_font(font);
  auto quantize = [](float v) { return std::round(v * 1024.0f) / 1024.0f; };
  font.transform = FontTransform{quantize(font.transform.scale_x), quantize(font.transform.skew_x),
                                 quantize(font.transform.skew_y), quantize(font.transform.scale_y)};
  return font;
}

void ResourceCacheGlyphRequests::request_glyphs(const FontInstance& font,
                                                std::span<const GlyphKey> keys) {
  resource_cache_->request_glyphs(glyph_cache_font(font), keys, *gpu_cache_);
}

}  // namespace vexil
