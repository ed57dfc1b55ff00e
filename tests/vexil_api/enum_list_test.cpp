// Enumerations declared from one list: tags follow the list, and the codec range and the names
// agree with it.
#include "vexil_api/src/enum_list.h"

#include <gtest/gtest.h>

#include <string>

#include "base/debug_form.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/image.h"

namespace vexil::api {
namespace {

VX_API_ENUM(Fruit, Apple, Pear, Quince)

TEST(EnumListTest, TagsRangeAndNamesFollowTheList) {
  EXPECT_EQ(static_cast<int>(Fruit::Apple), 0);
  EXPECT_EQ(static_cast<int>(Fruit::Quince), 2);
  EXPECT_EQ(bytewise_enum_info(Fruit{}).max_tag, 2u);
  EXPECT_EQ(bytewise_enum_info(Fruit{}).name, "Fruit");
  EXPECT_STREQ(enum_name(Fruit::Pear), "Pear");
  EXPECT_STREQ(enum_name(static_cast<Fruit>(3)), "?");
  EXPECT_EQ(debug_string(Fruit::Quince), "Quince");
}

// Debug forms of the enumerations whose names used to be written out by hand.
TEST(EnumListTest, DebugFormsOfImageAndFontEnumerations) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {debug_string(ColorDepth::Color8), "Color8"},
      {debug_string(ColorDepth::Color16), "Color16"},
      {debug_string(TextureTarget::External), "External"},
      {debug_string(FontRenderMode::Mono), "Mono"},
      {debug_string(FontRenderMode::Subpixel), "Subpixel"},
      {debug_string(static_cast<ColorDepth>(4)), "?"},
      {texture_target_name(TextureTarget::Rect), "Rect"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace vexil::api
