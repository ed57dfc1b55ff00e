/*
 * Checks that text run keys are equal, and hash alike, according to the contents behind their
 * shared pointers and not the pointers themselves.
 */
#include "vexil/src/prim_store/text_run_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vexil {
namespace {

// Each call allocates a new font base and glyph list, so two results never share a pointer.
TextRunKey run() {
  auto base = std::make_shared<FontInstanceBase>();
  base->instance_key = {api::IdNamespace{1}, 5};
  base->size = 960;
  auto glyphs = std::make_shared<std::vector<api::GlyphInstance>>(
      std::vector<api::GlyphInstance>{{3, {1, 0}}, {4, {10, -0.0f}}});
  return {{api::PrimitiveFlags{}, {50, 20}},
          {base, FontTransform::identity(), api::FontRenderMode::Alpha, 0, {0, 0, 0, 255}, 960},
          glyphs,
          false};
}

TEST(TextRunKeyTest, GlyphsCompareByContentAndFontsByValue) {
  const TextRunKey a = run();
  EXPECT_EQ(a, run());  // separate glyph lists and font bases with equal contents
  EXPECT_EQ(hash_of(a), hash_of(run()));

  // With float comparison -0.0 equals 0.0, so a difference here means that the sign of a zero
  // coordinate counts, in equality and hash alike.
  TextRunKey moved = run();
  auto glyphs = std::make_shared<std::vector<api::GlyphInstance>>(*moved.glyphs);
  (*glyphs)[1].point.y = 0.0f;  // was -0.0
  moved.glyphs = glyphs;
  EXPECT_NE(a, moved);
  EXPECT_NE(hash_of(a), hash_of(moved));

  // Only the background colour behind the base pointer differs; the instance key stays the same.
  TextRunKey other_base = run();
  auto base = std::make_shared<FontInstanceBase>(*other_base.font.base);
  base->bg_color = {1, 2, 3, 4};
  other_base.font.base = base;
  EXPECT_NE(a, other_base);

  TextRunKey scaled = run();
  scaled.font.transform.scale_x = 2;
  EXPECT_NE(a, scaled);
  EXPECT_NE(hash_of(a), hash_of(scaled));

  // A null glyph list counts as an empty one, and the hashes have to agree because the keys are
  // equal.
  TextRunKey no_glyphs = run();
  no_glyphs.glyphs = nullptr;
  TextRunKey empty = run();
  empty.glyphs = std::make_shared<std::vector<api::GlyphInstance>>();
  EXPECT_EQ(no_glyphs, empty);
  EXPECT_EQ(hash_of(no_glyphs), hash_of(empty));
}

}  // namespace
}  // namespace vexil
