/*
 * Compares text run keys, cheap fields first; keys that share one glyph list are equal without a
 * walk, others are compared glyph by glyph.
 */
#include "vexil/src/prim_store/text_run_key.h"

namespace vexil {

bool TextRunKey::operator==(const TextRunKey& o) const {
  if (!(common == o.common && font == o.font && shadow == o.shadow)) return false;
  if (glyphs == o.glyphs) return true;
  const auto a = glyph_list();
  const auto b = o.glyph_list();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].index != b[i].index || !same_bits(a[i].point, b[i].point)) return false;
  }
  return true;
}

}  // namespace vexil
