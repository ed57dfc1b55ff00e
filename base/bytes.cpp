/*
 * Implements a growable byte buffer over malloc, realloc and free, and a read-only counterpart
 * that shares one. Additions go through reserve, which calls grow only when the spare room is too
 * small; grow picks the new capacity and set_capacity reallocates. Size must never exceed
 * capacity, because reserve subtracts one from the other unsigned. Broken invariants and failed
 * allocations end the process through fatalf, so callers get no error to handle.
 */
#include "base/bytes.h"

#include "base/fatal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace vexil {

ByteBuf::ByteBuf(size_t size) { resize(size); }

ByteBuf::~ByteBuf() { std::free(data_); }

ByteBuf::ByteBuf(ByteBuf&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuf& ByteBuf::operator=(ByteBuf&& other) noexcept {
  // On a self-move, free would release the block and the exchange would then put the dangling
  // pointer back.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuf ByteBuf::with_capacity(size_t capacity) {
  ByteBuf buf;
  buf.reserve(capacity);
  return buf;
}

ByteBuf ByteBuf::copy_of(std::span<const uint8_t> bytes) {
  ByteBuf buf;
  buf.append(bytes);
  return buf;
}

ByteBuf ByteBuf::adopt(uint8_t* block, size_t size, size_t capacity) {
  if (size > capacity) fatalf("ByteBuf::adopt: size {} exceeds capacity {}", size, capacity);
  if (block == nullptr && capacity != 0)
    fatalf("ByteBuf::adopt: null block with capacity {}", capacity);
  ByteBuf buf;
  buf.data_ = block;
  buf.size_ = size;
  buf.capacity_ = capacity;
  return buf;
}

ByteBuf::Block ByteBuf::release() {
  Block block{data_, size_, capacity_};
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return block;
}

ByteBuf ByteBuf::clone() const { return copy_of(span()); }

void ByteBuf::push(uint8_t byte) {
  reserve(1);
  data_[size_++] = byte;
}

void ByteBuf::append(std::span<const uint8_t> bytes) {
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuf::resize(size_t size) {
  if (size > size_) {
    reserve(size - size_);
    std::memset(data_ + size_, 0, size - size_);
  }
  size_ = size;
}

void ByteBuf::grow(size_t additional) {
  if (additional > std::numeric_limits<size_t>::max() - size_)
    fatalf("ByteBuf: capacity overflow ({} + {} bytes)", size_, additional);
  const size_t needed = size_ + additional;
  // From a full 16 bytes, one more byte gives max(17, 32) = 32, while 100 more give 116. Where
  // doubling would overflow, the exact need is used.
  const size_t doubled =
      capacity_ > std::numeric_limits<size_t>::max() / 2 ? needed : capacity_ * 2;
  set_capacity(std::max(needed, doubled));
}

void ByteBuf::size_beyond_capacity(size_t size) const {
  fatalf("ByteBuf: size {} beyond the capacity {}", size, capacity_);
}

void ByteBuf::shrink_to_fit() {
  // A non-null block adopted with capacity 0 has equal size and capacity, yet still has to be
  // freed.
  if (capacity_ != size_ || (size_ == 0 && data_ != nullptr)) set_capacity(size_);
}

void ByteBuf::set_capacity(size_t capacity) {
  // What realloc does with size 0 varies between C libraries, so the block is freed explicitly.
  if (capacity == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) fatalf("ByteBuf: out of memory allocating {} bytes", capacity);
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
}

bool operator==(const ByteBuf& a, const ByteBuf& b) {
  return std::ranges::equal(a.span(), b.span());
}

bool operator==(const ByteBuf& a, std::span<const uint8_t> b) {
  return std::ranges::equal(a.span(), b);
}

SharedBytes::SharedBytes(ByteBuf&& bytes)
    : bytes_(std::make_shared<const ByteBuf>(std::move(bytes))) {}

SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
  return SharedBytes(ByteBuf::copy_of(bytes));
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  // Two default-constructed values already match here, as both pointers are null.
  return a.same_block(b) || std::ranges::equal(a.span(), b.span());
}

}  // namespace vexil
