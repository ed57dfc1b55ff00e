// The library's side of the image-data exports, seen through the handles a host gets back: which
// block the raw content ends up holding.
extern "C" {
#include "capi/include/vexil.h"
}

#include "hamper/boxes.h"
#include "vexil_api/src/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vexil::api::ImageContent;

// A host-built array handle over a malloc'd buffer holding 1, 2, ... `length`.
HamperArray** host_array(size_t length, size_t capacity, bool owned) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i + 1);
  auto* array = static_cast<HamperArray*>(std::malloc(sizeof(HamperArray)));
  *array = HamperArray{buffer, length, capacity, owned};
  auto** cell = static_cast<HamperArray**>(std::malloc(sizeof(HamperArray*)));
  *cell = array;
  return cell;
}

const ImageContent& content_of(VexilImageData* handle) {
  return *reinterpret_cast<hamper::ValueBox<ImageContent>*>(handle)->value;
}

TEST(ImageDataExportTest, OwnedArrayBufferBecomesTheContentWithoutCopy) {
  HamperArray** cell = host_array(3, 8, true);
  const uint8_t* buffer = (*cell)->data;

  VexilImageData* image = vexil_image_data_new_raw(cell);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(*cell, nullptr);  // the array went with the value; the host frees the empty cell
  const vexil::api::ImageBytes* bytes = content_of(image).raw_bytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->data(), buffer);
  ASSERT_EQ(bytes->size(), 3u);
  EXPECT_EQ((*bytes)[2], 3);
  EXPECT_EQ(bytes->use_count(), 1);

  vexil_image_data_drop(image);  // frees the host's buffer, once
  std::free(cell);
}

TEST(ImageDataExportTest, BorrowedArrayIsCopiedAndStaysTheHosts) {
  HamperArray** cell = host_array(3, 3, false);
  uint8_t* buffer = (*cell)->data;

  VexilImageData* image = vexil_image_data_new_raw(cell);
  ASSERT_NE(image, nullptr);
  const vexil::api::ImageBytes* bytes = content_of(image).raw_bytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(bytes->data(), buffer);
  ASSERT_EQ(bytes->size(), 3u);
  EXPECT_EQ((*bytes)[0], 1);
  EXPECT_EQ((*bytes)[2], 3);

  vexil_image_data_drop(image);
  EXPECT_EQ(buffer[2], 3);
  std::free(buffer);
  std::free(cell);
}

// The host's length runs past its buffer: one line, and the image holds the 16 bytes the buffer
// has (ASan catches a read past them; a length of SIZE_MAX must not end the process).
TEST(ImageDataExportTest, BorrowedLengthPastCapacityGivesTheCapacityOfBytes) {
  for (size_t length : {size_t{4096}, SIZE_MAX}) {
    SCOPED_TRACE(length);
    HamperArray** cell = host_array(16, 16, false);
    uint8_t* buffer = (*cell)->data;
    (*cell)->length = length;

    testing::internal::CaptureStderr();
    VexilImageData* image = vexil_image_data_new_raw(cell);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "HamperArray: length " + std::to_string(length) +
                  " exceeds capacity 16; bytes past the capacity are dropped\n");
    ASSERT_NE(image, nullptr);
    const vexil::api::ImageBytes* bytes = content_of(image).raw_bytes();
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(bytes->size(), 16u);
    EXPECT_EQ((*bytes)[0], 1);
    EXPECT_EQ((*bytes)[15], 16);

    vexil_image_data_drop(image);
    std::free(buffer);
    std::free(cell);
  }
}

// A host that stores its own byte in the C bool field (as an FFI does): 2 means owned, so the
// buffer moves over without a copy.
TEST(ImageDataExportTest, OwnedByteOfTwoHandsOverTheBuffer) {
  HamperArray** cell = host_array(3, 3, false);
  const uint8_t* buffer = (*cell)->data;
  const uint8_t two = 2;
  std::memcpy(&(*cell)->owned, &two, 1);

  VexilImageData* image = vexil_image_data_new_raw(cell);
  ASSERT_NE(image, nullptr);
  const vexil::api::ImageBytes* bytes = content_of(image).raw_bytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->data(), buffer);

  vexil_image_data_drop(image);  // frees the buffer: the host no longer owns it
  std::free(cell);
}

}  // namespace
