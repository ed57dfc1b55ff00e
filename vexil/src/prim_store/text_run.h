// Text runs on the frame side: the template ("Interned text runs") with the GPU data that the
// text shader reads (the colours and the glyph positions), and the per-frame choice of the size
// and transform at which an instance's glyphs are rasterised, with the glyph keys and requests
// that follow from it.
#pragma once

#include <span>

#include "geom/units.h"
#include "vexil/src/clip_scroll_tree.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/glyph_rasterizer/glyph_key.h"
#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/prim_store.h"
#include "vexil/src/prim_store/prim_template.h"
#include "vexil/src/prim_store/scratch_buffer.h"
#include "vexil/src/prim_store/text_run_key.h"
#include "vexil/src/spatial_node_index.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

// Glyphs larger than this many device pixels are rasterised smaller, in local space, and scaled
// up when drawn.
inline constexpr float kMaxGlyphDeviceSize = 320.0f;

struct TextRunTemplate {
  PrimTemplateCommonData common;
  FontInstance font;  // as the display list gave it
  SharedGlyphs glyphs;

  static TextRunTemplate from(TextRunKey key);

  std::span<const api::GlyphInstance> glyph_list() const {
    return glyphs ? std::span<const api::GlyphInstance>(*glyphs)
                  : std::span<const api::GlyphInstance>();
  }

  // Writes the premultiplied text colour, the font's background colour (opaque) and the glyph
  // positions, two to a block, when the cache asks for them. Fatal for a run of more than
  // `kMaxGlyphsPerTextRun` glyphs. Text is never known to be opaque.
  void update(GpuCache& gpu_cache);
};

// Where text runs send the glyphs they draw this frame. The render backend's implementation
// normalises the font as the glyph cache keys it and has the missing glyphs rasterised.
class TextRunGlyphRequests {
 public:
  virtual ~TextRunGlyphRequests() = default;
  // `font` is the run's used font as it was chosen, not yet normalised.
  virtual void request_glyphs(const FontInstance& font, std::span<const GlyphKey> keys) = 0;
};

// The surface a text run draws into.
struct TextRunSurface {
  float device_pixel_scale = 1.0f;
  SpatialNodeIndex raster_spatial_node;
  // Subpixel anti-aliasing would blend wrongly here (the surface is not opaque behind the text).
  bool subpixel_aa_disallowed = false;
};

// Picks the device size and transform of the run's glyphs for this frame, snaps its offset,
// rebuilds its glyph keys when the font changed or it has none, and requests its glyphs.
// `prim_offset` is added to every glyph position; `transform` maps the primitive's space to the
// world.
void request_resources(TextRunPrimitive& run, geom::LayoutVector prim_offset,
                       const FontInstance& specified_font,
                       std::span<const api::GlyphInstance> glyphs,
                       const geom::LayoutToWorldTransform& transform, const TextRunSurface& surface,
                       SpatialNodeIndex prim_spatial_node, api::RasterSpace raster_space,
                       const ClipScrollTree& spatial_tree, TextRunGlyphRequests& glyph_requests,
                       PrimitiveScratchBuffer& scratch);

}  // namespace vexil
