/*
 * Checks the owning byte buffer, mostly by following one malloc block from hand to hand. Pointer
 * comparisons show that adopting, moving, releasing and sharing pass the same block on, while
 * clone and copy_of make a new one. The tests also cover growth, zero filling and sizes set by
 * hand. Blocks go in and out through malloc and free, so whoever holds the block last must free it
 * exactly once.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vexil {
namespace {

// The caller owns the result until a buffer adopts it. `capacity` must be at least the number of
// bytes given, since the copy does not check it; the rest of the block stays uninitialised.
uint8_t* host_block(size_t capacity, std::initializer_list<uint8_t> bytes) {
  auto* block = static_cast<uint8_t*>(std::malloc(capacity));
  std::copy(bytes.begin(), bytes.end(), block);
  return block;
}

std::vector<uint8_t> contents(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ByteBuf, AdoptsAHostBlockAndReleasesItBackWithoutCopying) {
  uint8_t* block = host_block(16, {1, 2, 3});
  ByteBuf buf = ByteBuf::adopt(block, 3, 16);
  EXPECT_EQ(buf.data(), block);
  EXPECT_EQ(buf.size(), 3u);
  EXPECT_EQ(buf.capacity(), 16u);

  // Growth within the capacity keeps the block.
  buf.push(4);
  // Three adopted bytes, one pushed and two appended make 6, well within the capacity of 16, so no
  // reallocation may happen.
  buf.append(std::vector<uint8_t>{5, 6});
  EXPECT_EQ(buf.data(), block);

  ByteBuf moved = std::move(buf);
  // A moved-from buffer must drop its pointer, or both buffers would free the block.
  EXPECT_EQ(buf.data(), nullptr);
  ByteBuf::Block out = moved.release();
  EXPECT_EQ(out.data, block);
  EXPECT_EQ(out.size, 6u);
  EXPECT_EQ(out.capacity, 16u);
  EXPECT_EQ(contents({out.data, out.size}), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(moved.size(), 0u);
  // The host frees it; a second owner would show up as a double free under the sanitizers.
  std::free(out.data);
}

TEST(ByteBuf, AdoptedBlockIsFreedByTheBuffer) {
  // Leak checking proves the buffer frees both, including a malloc(0) block.
  { ByteBuf buf = ByteBuf::adopt(host_block(8, {9}), 1, 8); }
  { ByteBuf buf = ByteBuf::adopt(static_cast<uint8_t*>(std::malloc(0)), 0, 0); }
  // Null is accepted only together with a zero capacity; AdoptRefusesInconsistentBlocks covers the
  // other case.
  ByteBuf empty = ByteBuf::adopt(nullptr, 0, 0);
  EXPECT_EQ(empty.release().data, nullptr);
}

TEST(ByteBuf, GrowsResizesAndShrinks) {
  ByteBuf buf;
  for (int i = 0; i < 100; ++i) buf.push(static_cast<uint8_t>(i));
  EXPECT_EQ(buf.size(), 100u);
  EXPECT_GE(buf.capacity(), 100u);
  EXPECT_EQ(buf[99], 99);

  buf.resize(3);
  EXPECT_EQ(contents(buf.span()), (std::vector<uint8_t>{0, 1, 2}));
  buf.resize(5);  // new bytes are zero, also where old bytes were
  EXPECT_EQ(contents(buf.span()), (std::vector<uint8_t>{0, 1, 2, 0, 0}));

  buf.shrink_to_fit();
  EXPECT_EQ(buf.capacity(), 5u);
  buf.clear();
  buf.shrink_to_fit();
  EXPECT_EQ(buf.capacity(), 0u);
  EXPECT_EQ(buf.release().data, nullptr);  // an empty vector keeps no block

  ByteBuf zeros(4);
  EXPECT_EQ(contents(zeros.span()), (std::vector<uint8_t>{0, 0, 0, 0}));
  ByteBuf reserved = ByteBuf::with_capacity(64);
  EXPECT_EQ(reserved.size(), 0u);
  EXPECT_GE(reserved.capacity(), 64u);
}

TEST(ByteBuf, SetSizeTakesBytesWrittenInPlaceAfterReserve) {
  ByteBuf buf = ByteBuf::copy_of(std::vector<uint8_t>{1});
  // The data pointer is taken after this call, because reserving may move the block.
  buf.reserve(3);
  const uint8_t* block = buf.data();
  // These writes land beyond the size, which is still 1, but inside the reserved capacity. They
  // become contents only once set_size(3) is called.
  buf.data()[1] = 2;
  buf.data()[2] = 3;
  buf.set_size(3);
  EXPECT_EQ(contents(buf.span()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(buf.data(), block);
  // Shrinking leaves the dropped bytes alone, so growing back within the capacity restores them.
  buf.set_size(1);
  EXPECT_EQ(buf, std::vector<uint8_t>{1});
  buf.set_size(3);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ByteBuf, CloneAndCopyAreIndependent) {
  const std::vector<uint8_t> bytes{7, 8, 9};
  ByteBuf a = ByteBuf::copy_of(bytes);
  ByteBuf b = a.clone();
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(a, b);
  b[0] = 0;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a[0], 7);
}

TEST(ByteBufDeathTest, AdoptRefusesInconsistentBlocks) {
  EXPECT_DEATH(ByteBuf::adopt(nullptr, 0, 8), "ByteBuf::adopt: null block with capacity 8");
  // One byte is enough here: the size check has to abort before anything is read through the
  // pointer.
  uint8_t byte = 0;
  EXPECT_DEATH(ByteBuf::adopt(&byte, 9, 8), "ByteBuf::adopt: size 9 exceeds capacity 8");
}

TEST(ByteBufDeathTest, ReserveReportsCapacityOverflowAndSetSizeASizeBeyondTheCapacity) {
  ByteBuf buf;
  buf.push(1);
  EXPECT_DEATH(buf.reserve(SIZE_MAX), "ByteBuf: capacity overflow");
  ByteBuf small = ByteBuf::with_capacity(4);
  // The capacity may be larger than the 4 asked for, so both the size and the expected message are
  // computed from the actual one.
  EXPECT_DEATH(small.set_size(small.capacity() + 1),
               fmt::format("ByteBuf: size {} beyond the capacity {}", small.capacity() + 1,
                           small.capacity()));
}

TEST(SharedBytes, TakesTheBufferBlockAndSharesIt) {
  uint8_t* block = host_block(4, {1, 2, 3, 4});
  // Ownership passes from the host block to the buffer and on to `shared`, so the test must not
  // free `block` itself.
  SharedBytes shared(ByteBuf::adopt(block, 4, 4));
  EXPECT_EQ(shared.data(), block);
  SharedBytes other = shared;
  EXPECT_TRUE(other.same_block(shared));
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(contents(other.span()), (std::vector<uint8_t>{1, 2, 3, 4}));

  SharedBytes copy = SharedBytes::copy_of(shared.span());
  EXPECT_FALSE(copy.same_block(shared));
  // Equality goes by contents: the blocks differ, as the line before shows.
  EXPECT_EQ(copy, shared);
  EXPECT_FALSE(copy == SharedBytes());

  const SharedBytes none;
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, SharedBytes(ByteBuf()));
}

}  // namespace
}  // namespace vexil
