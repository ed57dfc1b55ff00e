// Out-of-line parts of the display-list codec: the failure paths and the byte-vector growth.
#include "bytewise/src/codec.h"

#include <fmt/format.h>

namespace bytewise {

void fail_unexpected_end() { vexil::fatal(kUnexpectedEnd); }

void fail_bad_tag(std::string_view type_name, uint32_t max_tag, uint32_t tag) {
  vexil::fatalf(
      "VXDL: memory corruption detected while parsing {} - enum tag should be <= {}, but was {}",
      type_name, max_tag, tag);
}

void fail_bad_optional_flag(uint8_t flag) {
  vexil::fatalf("VXDL: internal error: optional flag byte should be 0 or 1, but was {}", flag);
}

void reserve_spare(Bytes& bytes, size_t needed) {
  size_t len = bytes.size();
  size_t cap = bytes.capacity();
  if (cap - len >= needed) return;
  size_t wanted = 0;
  if (__builtin_add_overflow(len, needed, &wanted) || wanted > bytes.max_size())
    vexil::fatal("VXDL: capacity overflow");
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
  if (end < start || static_cast<size_t>(end - start) > max)
    vexil::fatal("VXDL: internal error: encoder wrote outside its reserved space");
  bytes.resize(static_cast<size_t>(end - bytes.data()));
}

}  // namespace detail

void poke_zeros(Bytes& bytes, size_t count) {
  reserve_spare(bytes, count);
  bytes.resize(bytes.size() + count);
}

void poke_u64_at(Bytes& bytes, size_t pos, uint64_t value) {
  if (pos > bytes.size() || bytes.size() - pos < 8) vexil::fatal(kBufferTooSmall);
  std::memcpy(bytes.data() + pos, &value, 8);
}

AuxArrayRange skip_aux_array(ByteSlice& data) {
  uint64_t byte_size = 0;
  ByteSlice rest = peek_from_slice(data, byte_size);
  if (byte_size > rest.size())
    vexil::fatalf("VXDL: auxiliary array of {} bytes runs past the end of the list ({} bytes left)",
                  byte_size, rest.size());
  AuxArrayRange range{rest.first(static_cast<size_t>(byte_size))};
  data = rest.subspan(static_cast<size_t>(byte_size));
  return range;
}

}  // namespace bytewise
