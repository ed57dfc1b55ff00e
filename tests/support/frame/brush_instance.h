// The fields of a brush instance as the brush shaders unpack its four integers.
#pragma once

#include <cstdint>

#include "vexil/src/gpu_types.h"

namespace vexil::test {

struct DecodedBrush {
  int32_t header;
  uint16_t clip;
  uint16_t picture_task;
  uint16_t segment;
  uint8_t edge_flags;
  uint8_t brush_flags;
  int32_t resource;
  uint8_t brush_kind;
};

// The words are made unsigned first, so that right shifts bring in zeros even when the top bit is
// set. Fields are packed from the low bits up: a third word of 0x03010002 gives segment 2, edge
// flags 1 and brush flags 3.
inline DecodedBrush decode_brush(const PrimitiveInstanceData& d) {
  const auto w1 = static_cast<uint32_t>(d.data[1]);
  const auto w2 = static_cast<uint32_t>(d.data[2]);
  const auto w3 = static_cast<uint32_t>(d.data[3]);
  return {d.data[0],
          static_cast<uint16_t>(w1 & 0xffff),
          static_cast<uint16_t>(w1 >> 16),
          static_cast<uint16_t>(w2 & 0xffff),
          static_cast<uint8_t>(w2 >> 16),
          static_cast<uint8_t>(w2 >> 24),
          static_cast<int32_t>(w3 & 0xffffff),
          static_cast<uint8_t>(w3 >> 24)};
}

}  // namespace vexil::test
