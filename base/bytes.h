// Byte buffers.
//
// `ByteBuf` owns one block from the C allocator (malloc/realloc/free), so a block the host
// allocated can be adopted without copying and the buffer's block can be handed to the host, who
// frees it with free(). `SharedBytes` is an immutable buffer shared by reference count, for image,
// font and blob bytes; it takes a `ByteBuf`'s block without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vexil {

class ByteBuf {
 public:
  ByteBuf() = default;
  // `size` zero bytes.
  explicit ByteBuf(size_t size);
  ~ByteBuf();
  ByteBuf(ByteBuf&& other) noexcept;
  ByteBuf& operator=(ByteBuf&& other) noexcept;
  ByteBuf(const ByteBuf&) = delete;
  ByteBuf& operator=(const ByteBuf&) = delete;

  static ByteBuf with_capacity(size_t capacity);
  static ByteBuf copy_of(std::span<const uint8_t> bytes);

  // Takes ownership of `block`, a block of `capacity` bytes from malloc (or posix_memalign) whose
  // first `size` bytes are in use; the buffer frees it. `block` may be null only with capacity 0.
  // Callers check host-given sizes first: size > capacity, or a null block with a capacity, is a
  // broken invariant.
  static ByteBuf adopt(uint8_t* block, size_t size, size_t capacity);

  // The block handed out by `release`, to be freed with free() by whoever takes it.
  struct Block {
    uint8_t* data;
    size_t size;
    size_t capacity;
  };
  // Gives up the block (null when the buffer never had one) and leaves the buffer empty.
  Block release();

  ByteBuf clone() const;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  void push(uint8_t byte);
  void append(std::span<const uint8_t> bytes);
  // Grows with zero bytes or drops bytes from the end; capacity never shrinks here.
  void resize(size_t size);
  // Makes room for at least `additional` more bytes; growth at least doubles the capacity.
  void reserve(size_t additional) {
    if (additional > capacity_ - size_) grow(additional);
  }
  // Takes bytes written past the end into the buffer, or drops bytes from the end, without
  // touching them: the way to append bytes written in place after `reserve`. Beyond the
  // capacity is a broken invariant.
  void set_size(size_t size) {
    if (size > capacity_) size_beyond_capacity(size);
    size_ = size;
  }
  void clear() { size_ = 0; }
  // Capacity becomes the size; an empty buffer keeps no block.
  void shrink_to_fit();

  friend bool operator==(const ByteBuf& a, const ByteBuf& b);
  friend bool operator==(const ByteBuf& a, std::span<const uint8_t> b);

 private:
  void grow(size_t additional);
  [[noreturn]] void size_beyond_capacity(size_t size) const;
  void set_capacity(size_t capacity);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the buffer's block as it is, without copying.
  explicit SharedBytes(ByteBuf&& bytes);
  static SharedBytes copy_of(std::span<const uint8_t> bytes);

  const uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  uint8_t operator[](size_t i) const { return data()[i]; }

  // Whether both hold the very same block (a cheap identity test, unlike ==).
  bool same_block(const SharedBytes& other) const { return bytes_ == other.bytes_; }
  long use_count() const { return bytes_.use_count(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const ByteBuf> bytes_;
};

}  // namespace vexil
