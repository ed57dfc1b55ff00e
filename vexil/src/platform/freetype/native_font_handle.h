// The platform font of a native font template: on this platform, the bytes of a font file
// (shared, never copied) and the index of the face in it.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace vexil::api {

struct NativeFontHandle {
  SharedBytes bytes;
  uint32_t index = 0;
};

}  // namespace vexil::api
