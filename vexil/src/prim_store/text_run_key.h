// The interning key of a text run ("Interned text runs"): the font instance, the shared glyph
// list and the shadow flag. The key conventions are those of prim_store/prim_key.h.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/hash.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/intern.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil_api/src/font.h"

namespace vexil {

// The most glyphs one run draws: its GPU data (two header blocks and one block per two glyphs)
// must fit one 1024-block row of the GPU cache. Scene building splits longer text items.
inline constexpr size_t kMaxGlyphsPerTextRun = 2044;

// A text item's glyphs, positions relative to the primitive origin; shared, never changed, by
// the run, its key and any shadow copies.
using SharedGlyphs = std::shared_ptr<const std::vector<api::GlyphInstance>>;

// A text run's own data: the key without its common part.
struct TextRun {
  FontInstance font;
  SharedGlyphs glyphs;
  bool shadow = false;
};

struct TextRunKey {
  PrimKeyCommonData common;
  FontInstance font;
  SharedGlyphs glyphs;  // null is an empty list
  bool shadow = false;  // drawn inside a shadow

  std::span<const api::GlyphInstance> glyph_list() const {
    return glyphs ? std::span<const api::GlyphInstance>(*glyphs)
                  : std::span<const api::GlyphInstance>();
  }

  bool operator==(const TextRunKey& o) const;
  void hash(Hasher& h) const {
    vx_hash_all(h, common, font);
    const auto list = glyph_list();
    vx_hash(h, static_cast<uint64_t>(list.size()));
    for (const api::GlyphInstance& g : list) vx_hash_all(h, g.index, g.point.x, g.point.y);
    vx_hash(h, shadow);
  }
};

struct TextRunIntern {
  using Key = TextRunKey;
  using LocalData = PrimLocalData;
};
using TextRunDataHandle = InternHandle<TextRunIntern>;

}  // namespace vexil
