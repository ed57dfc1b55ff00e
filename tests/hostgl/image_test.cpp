// PNG files of read-back images.
#include "hostgl/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <variant>

namespace {

// Writes images as PNG files and reads them back, checking that size, bytes and row order survive
// and that failures come back as error results.
TEST(Png, WrittenImageReadsBackUnchanged) {
  hostgl::Rgba8Image image{3, 2, {}};
  // The 24 bytes run from 0 to 230 in tens, so each is distinct and none wraps.
  for (int i = 0; i < 3 * 2 * 4; ++i) image.pixels.push_back(uint8_t(i * 10));
  const std::string path = "png_round_trip.png";
  ASSERT_TRUE(hostgl::write_png(path, image).is_ok());
  auto read = hostgl::read_png(path);
  std::remove(path.c_str());
  ASSERT_TRUE(read.is_ok());
  const auto& back = read.value();
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.pixels, image.pixels);
  // A row takes 12 bytes, so the second one starts at byte 12, which holds 120.
  EXPECT_EQ(back.pixel(0, 1), (std::array<uint8_t, 4>{120, 130, 140, 150})) << "rows run top first";
}

TEST(Png, FailuresAreReportedNotFatal) {
  hostgl::Rgba8Image image{1, 1, {1, 2, 3, 4}};
  auto unwritable = hostgl::write_png("no/such/folder/out.png", image);
  ASSERT_TRUE(unwritable.is_err());
  EXPECT_THAT(unwritable.error().message, ::testing::HasSubstr("no/such/folder/out.png"));

  // A 2 x 2 image needs 16 bytes, not 4.
  hostgl::Rgba8Image mismatched{2, 2, {1, 2, 3, 4}};
  EXPECT_TRUE(hostgl::write_png("mismatched.png", mismatched).is_err());
  EXPECT_TRUE(hostgl::read_png("missing.png").is_err());
}

}  // namespace
