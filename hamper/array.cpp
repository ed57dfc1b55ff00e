#include "hamper/array.h"

#include "hamper/boxes.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace hamper {

namespace {

constexpr std::string_view kLengthExceedsCapacityMessage =
    "HamperArray: length {} exceeds capacity {}; bytes past the capacity are dropped";

// How many bytes of the array may be read: `length`, or `capacity` (with one line on standard
// error) when the host claims more bytes in use than its buffer holds.
size_t readable_length(const ByteArray& array) {
  if (array.length <= array.capacity) return array.length;
  report_misuse(fmt::format(kLengthExceedsCapacityMessage, array.length, array.capacity));
  return array.capacity;
}

}  // namespace

vexil::ByteBuf to_vector(ByteArray& array) {
  if (array.data == nullptr) return {};
  const size_t length = readable_length(array);
  if (array.owned != 0) {
    array.length = length;
    vexil::ByteBuf moved = vexil::ByteBuf::adopt(array.data, length, array.capacity);
    array.data = nullptr;
    array.owned = 0;
    return moved;
  }
  return vexil::ByteBuf::copy_of({array.data, length});
}

void set_vector(ByteArray& array, vexil::ByteBuf vector) {
  if (array.data != nullptr && array.owned != 0 && array.capacity != 0) std::free(array.data);
  vector.shrink_to_fit();
  vexil::ByteBuf::Block block = vector.release();
  array.data = block.data;
  array.length = block.size;
  array.capacity = block.capacity;
}

void release(ByteArray& array) {
  if (array.owned != 0) std::free(array.data);
  array.data = nullptr;
  array.length = 0;
  array.capacity = 0;
  array.owned = 0;
}

}  // namespace hamper
