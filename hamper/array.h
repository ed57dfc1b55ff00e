// Byte arrays that cross the C interface. The host creates, owns and frees the `HamperArray`
// structure; this library takes bytes out of it (`to_vector`) and puts bytes into it
// (`set_vector`). Buffers change hands in both directions, so every buffer comes from the C
// allocator and is released with free.
#pragma once

#include "base/bytes.h"

#include <cstddef>
#include <cstdint>

namespace hamper {

// The host's array of elements, laid out exactly as host code reads and writes it. This library
// uses byte arrays only.
template <typename T>
struct HamperArray {
  T* data;          // first element, or null
  size_t length;    // elements in use
  size_t capacity;  // elements the buffer can hold
  // The buffer belongs to the array: whoever frees the array frees the buffer. Hosts write it as a
  // C bool or as a byte of their own, so it is read as a byte: any value but 0 means owned.
  uint8_t owned;
};

using ByteArray = HamperArray<uint8_t>;

// An owned buffer moves out without a copy (data becomes null and owned false; length and capacity
// are left as they were). Otherwise the first `length` bytes are copied and the host keeps its
// buffer; an array whose data is null gives an empty vector. A length past the capacity is a
// host's bookkeeping error: one line goes to standard error and only `capacity` bytes are taken
// (an owned array's length is lowered to its capacity; a borrowed array is left as it was).
vexil::ByteBuf to_vector(ByteArray& array);

// Stores the vector's buffer, shrunk to its length, into the array, freeing the array's previous
// buffer when the array owned it. The owned flag keeps its value.
void set_vector(ByteArray& array, vexil::ByteBuf vector);

// Frees the array's buffer when it is owned and empties the array: the last step for an array
// structure taken out of a consumed handle (the handle protocol frees the structure's block).
void release(ByteArray& array);

}  // namespace hamper
