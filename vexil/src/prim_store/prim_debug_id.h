// The debug identifier of a primitive: one unsigned number, printed "PrimitiveDebugId(<n>)".
#pragma once

#include <cstdint>

#include "base/debug_form.h"
#include "base/hash.h"

namespace vexil {

struct PrimitiveDebugId {
  uint64_t value = 0;

  constexpr bool operator==(const PrimitiveDebugId&) const = default;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "PrimitiveDebugId").field(value).finish(); }
};

}  // namespace vexil
