#include "hamper/string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace hamper {
namespace {

TEST(HamperStringTest, SetStringStoresTerminatedCopyAndFreesThePrevious) {
  HamperString s{nullptr, 0, false};
  set_string(s, "PremultipliedAlpha");
  set_string(s, "Alpha");
  EXPECT_EQ(s.length, 5u);
  EXPECT_TRUE(s.owned);
  EXPECT_EQ(std::string(s.data, 6), std::string("Alpha\0", 6));

  testing::internal::CaptureStderr();
  set_string(s, std::string_view("a\0b", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "CString::new failed\n");
  EXPECT_STREQ(s.data, "Alpha");

  release(s);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.length, 0u);
  EXPECT_FALSE(s.owned);
}

TEST(HamperStringTest, NotOwnedTextIsLeftToTheHost) {
  char host[] = "host text";
  HamperString s{host, 9, false};
  set_string(s, "");
  EXPECT_EQ(s.length, 0u);
  EXPECT_STREQ(s.data, "");
  EXPECT_STREQ(host, "host text");
  release(s);
}

// An owned byte other than 1 (written by a host's own code) still means owned: the old text is
// freed (a leak shows otherwise) and the stored string is marked with 1.
TEST(HamperStringTest, AnyNonZeroOwnedByteMeansOwned) {
  for (uint8_t owned : {uint8_t{2}, uint8_t{0xff}}) {
    SCOPED_TRACE(int{owned});
    HamperString s{strdup("old"), 3, owned};
    set_string(s, "Inset");
    EXPECT_EQ(s.owned, 1);
    EXPECT_STREQ(s.data, "Inset");
    s.owned = owned;
    release(s);
    EXPECT_EQ(s.data, nullptr);
  }
}

}  // namespace
}  // namespace hamper
