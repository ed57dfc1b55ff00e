#include "hamper/array.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace hamper {
namespace {

uint8_t* host_buffer(std::vector<uint8_t> bytes, size_t capacity) {
  auto* data = static_cast<uint8_t*>(std::malloc(capacity));
  std::memcpy(data, bytes.data(), bytes.size());
  return data;
}

std::vector<uint8_t> contents(const vexil::ByteBuf& v) {
  return {v.span().begin(), v.span().end()};
}

TEST(HamperArrayTest, OwnedArrayHandsOverItsBufferWithoutCopy) {
  uint8_t* buffer = host_buffer({1, 2, 3}, 8);
  ByteArray array{buffer, 3, 8, true};

  vexil::ByteBuf v = to_vector(array);
  EXPECT_EQ(v.data(), buffer);
  EXPECT_EQ(contents(v), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(v.capacity(), 8u);
  EXPECT_EQ(array.data, nullptr);
  EXPECT_FALSE(array.owned);
  EXPECT_EQ(array.length, 3u);
  EXPECT_EQ(array.capacity, 8u);

  // The array keeps its length after the move; a second take must not read through null.
  EXPECT_TRUE(to_vector(array).empty());
}

TEST(HamperArrayTest, BorrowedArrayIsCopiedAndLeftToTheHost) {
  uint8_t* buffer = host_buffer({9, 8, 7, 6}, 4);
  ByteArray array{buffer, 3, 4, false};

  vexil::ByteBuf v = to_vector(array);
  EXPECT_NE(v.data(), buffer);
  EXPECT_EQ(contents(v), (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(array.data, buffer);
  EXPECT_EQ(array.length, 3u);
  EXPECT_EQ(buffer[3], 6);
  std::free(buffer);

  ByteArray null_data{nullptr, 5, 0, false};
  EXPECT_TRUE(to_vector(null_data).empty());
}

TEST(HamperArrayTest, OwnedArrayWithLengthPastCapacityIsClampedAndReported) {
  ByteArray array{host_buffer({1, 2}, 2), 10, 2, true};
  testing::internal::CaptureStderr();
  vexil::ByteBuf v = to_vector(array);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(contents(v), (std::vector<uint8_t>{1, 2}));
}

TEST(HamperArrayTest, SetVectorStoresAShrunkBufferAndKeepsOwnership) {
  // Owned: the old buffer is freed here (a leak or double free shows under the sanitizers).
  ByteArray owned{host_buffer({1}, 16), 1, 16, true};
  vexil::ByteBuf v;
  for (uint8_t b : {4, 5, 6}) v.push(b);
  set_vector(owned, std::move(v));
  EXPECT_EQ(owned.length, 3u);
  EXPECT_EQ(owned.capacity, 3u);
  EXPECT_TRUE(owned.owned);
  EXPECT_EQ(std::vector<uint8_t>(owned.data, owned.data + 3), (std::vector<uint8_t>{4, 5, 6}));

  set_vector(owned, vexil::ByteBuf{});
  EXPECT_EQ(owned.length, 0u);
  EXPECT_EQ(owned.capacity, 0u);
  release(owned);
  EXPECT_EQ(owned.data, nullptr);

  // Not owned: the host's buffer is left alone and the stored one is the host's to free.
  uint8_t* host = host_buffer({1, 2}, 2);
  ByteArray borrowed{host, 2, 2, false};
  set_vector(borrowed, vexil::ByteBuf::copy_of(std::vector<uint8_t>{7}));
  EXPECT_FALSE(borrowed.owned);
  EXPECT_EQ(borrowed.length, 1u);
  EXPECT_EQ(borrowed.data[0], 7);
  EXPECT_EQ(host[1], 2);
  std::free(host);
  std::free(borrowed.data);
}

}  // namespace
}  // namespace hamper
