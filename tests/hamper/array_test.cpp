#include "hamper/array.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// A host whose length runs past its buffer: only the capacity is read (ASan catches an over-read)
// and nothing is allocated for the claimed length, so even SIZE_MAX leaves the process running.
TEST(HamperArrayTest, LengthPastCapacityTakesOnlyTheCapacityAndSaysSo) {
  struct Case {
    size_t length;
    uint8_t owned;
    const char* line;
  };
  const Case cases[] = {
      {4096, 0,
       "HamperArray: length 4096 exceeds capacity 16; bytes past the capacity are dropped\n"},
      {SIZE_MAX, 0,
       "HamperArray: length 18446744073709551615 exceeds capacity 16; bytes past the capacity are "
       "dropped\n"},
      {4096, 1,
       "HamperArray: length 4096 exceeds capacity 16; bytes past the capacity are dropped\n"},
      {SIZE_MAX, 1,
       "HamperArray: length 18446744073709551615 exceeds capacity 16; bytes past the capacity are "
       "dropped\n"},
  };
  std::vector<uint8_t> sixteen(16);
  for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<uint8_t>(i + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " owned " << int{c.owned});
    uint8_t* buffer = host_buffer(sixteen, 16);
    ByteArray array{buffer, c.length, 16, c.owned};
    testing::internal::CaptureStderr();
    vexil::ByteBuf v = to_vector(array);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(contents(v), sixteen);
    if (c.owned != 0) {
      EXPECT_EQ(v.data(), buffer);
      EXPECT_EQ(array.length, 16u);
    } else {
      EXPECT_EQ(array.length, c.length);  // the host's array is left as it was
      std::free(buffer);
    }
  }
}

// Hosts that write `owned` as a byte of their own: any value but 0 means owned (under UBSan a
// bool read of such a byte is reported). The buffer moves out, or is freed by release; a copy or
// a missed free shows as a leak.
TEST(HamperArrayTest, AnyNonZeroOwnedByteMeansOwned) {
  for (uint8_t owned : {uint8_t{2}, uint8_t{0x80}, uint8_t{0xff}}) {
    SCOPED_TRACE(int{owned});
    uint8_t* buffer = host_buffer({1, 2, 3}, 3);
    ByteArray taken{buffer, 3, 3, owned};
    vexil::ByteBuf v = to_vector(taken);
    EXPECT_EQ(v.data(), buffer);
    EXPECT_EQ(taken.owned, 0);

    ByteArray released{host_buffer({1}, 1), 1, 1, owned};
    release(released);
    EXPECT_EQ(released.data, nullptr);

    ByteArray stored{host_buffer({1}, 1), 1, 1, owned};
    set_vector(stored, vexil::ByteBuf::copy_of(std::vector<uint8_t>{5}));
    EXPECT_EQ(stored.owned, owned);
    std::free(stored.data);
  }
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
