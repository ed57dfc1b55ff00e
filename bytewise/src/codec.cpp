// Out-of-line parts of the display-list codec: the failure paths and the byte-vector growth.
#include "bytewise/src/codec.h"

#include <fmt/format.h>

#include "base/fatal.h"

namespace bytewise {

void fail_unexpected_end() { vexil::fatal(kUnexpectedEnd); }

void fail_max_size_wrong() { vexil::fatal(kMaxSizeWrong); }

void fail_bad_tag(std::string_view type_name, uint32_t max_tag, uint32_t tag) {
  vexil::fatalf(
      "VXDL: memory corruption detected while parsing {} - enum tag should be <= {}, but was {}",
      type_name, max_tag, tag);
}

void fail_bad_optional_flag(uint8_t flag) {
  vexil::fatalf("VXDL: internal error: optional flag byte should be 0 or 1, but was {}", flag);
}

void fail_buffer_too_small() { vexil::fatal(kBufferTooSmall); }

void fail_capacity_overflow() { vexil::fatal("VXDL: capacity overflow"); }

void fail_window_overrun() {
  vexil::fatal("VXDL: internal error: encoder wrote outside its reserved space");
}

void fail_aux_array_overrun(uint64_t byte_size, size_t left) {
  vexil::fatalf("VXDL: auxiliary array of {} bytes runs past the end of the list ({} bytes left)",
                byte_size, left);
}

void fail_bad_index(size_t index) {
  vexil::fatalf("VXDL: internal error: union alternative {} does not exist", index);
}

void reserve_spare(Bytes& bytes, size_t needed) {
  size_t len = bytes.size();
  size_t cap = bytes.capacity();
  if (cap - len >= needed) return;
  size_t wanted = 0;
  if (__builtin_add_overflow(len, needed, &wanted) || wanted > bytes.max_size())
    fail_capacity_overflow();
  size_t doubled = cap > bytes.max_size() / 2 ? bytes.max_size() : cap * 2;
  bytes.reserve(std::max(wanted, doubled));
}

namespace detail {

uint8_t* open_write_window(Bytes& bytes, size_t max) {
  reserve_spare(bytes, max);
  size_t start = bytes.size();
  // Within the reserved capacity: no reallocation, so the window stays put.
  bytes.resize(start + max);
  return bytes.data() + start;
}

void close_write_window(Bytes& bytes, const uint8_t* start, size_t max, const uint8_t* end) {
  // An encoder that wrote past its maximum size, or moved backwards, is a broken codec.
  if (end < start || static_cast<size_t>(end - start) > max) fail_window_overrun();
  bytes.resize(static_cast<size_t>(end - bytes.data()));
}

}  // namespace detail

}  // namespace bytewise
