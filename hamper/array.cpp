#include "hamper/array.h"

#include "hamper/boxes.h"

#include <cstdlib>

namespace hamper {

vexil::ByteBuf to_vector(ByteArray& array) {
  if (array.data == nullptr) return {};
  if (array.owned) {
    if (array.length > array.capacity) {
      // A host-side bookkeeping error: keep only what the buffer is known to hold.
      report_misuse("HamperArray: length exceeds capacity; bytes past the capacity are dropped");
      array.length = array.capacity;
    }
    vexil::ByteBuf moved = vexil::ByteBuf::adopt(array.data, array.length, array.capacity);
    array.data = nullptr;
    array.owned = false;
    return moved;
  }
  return vexil::ByteBuf::copy_of({array.data, array.length});
}

void set_vector(ByteArray& array, vexil::ByteBuf vector) {
  if (array.data != nullptr && array.owned && array.capacity != 0) std::free(array.data);
  vector.shrink_to_fit();
  vexil::ByteBuf::Block block = vector.release();
  array.data = block.data;
  array.length = block.size;
  array.capacity = block.capacity;
}

void release(ByteArray& array) {
  if (array.owned) std::free(array.data);
  array.data = nullptr;
  array.length = 0;
  array.capacity = 0;
  array.owned = false;
}

}  // namespace hamper
