// The renderer's debug flags as they travel in messages and reach the engine's caches; kept apart
// so that a user of the bits need not include the message headers.
#pragma once

#include <cstdint>

namespace vexil::api {

// A 32-bit set of debug flags; the renderer gives the bits their meaning.
using DebugFlags = uint32_t;

}  // namespace vexil::api
