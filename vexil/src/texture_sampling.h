// How a texture is sampled: its `TextureFilter` and the `Swizzle` of its channels. Shared by the
// texture cache's records and the device, which must not pull in each other's headers for them.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "base/debug_form.h"

namespace vexil {

enum class TextureFilter : uint32_t {
  Nearest = 0,
  Linear = 1,
  Trilinear = 2,  // linear between mipmap levels
};

inline void debug_fmt(DebugOut& out, TextureFilter filter) {
  switch (filter) {
    case TextureFilter::Nearest: out.write("Nearest"); return;
    case TextureFilter::Linear: out.write("Linear"); return;
    case TextureFilter::Trilinear: out.write("Trilinear"); return;
  }
  out.write(fmt::format("TextureFilter({})", static_cast<unsigned>(filter)));
}

// The channel order a texture is sampled with.
enum class Swizzle : uint8_t {
  Rgba = 0,  // as stored
  Bgra = 1,  // red and blue exchanged
};

inline void debug_fmt(DebugOut& out, Swizzle swizzle) {
  switch (swizzle) {
    case Swizzle::Rgba: out.write("Rgba"); return;
    case Swizzle::Bgra: out.write("Bgra"); return;
  }
  out.write(fmt::format("Swizzle({})", static_cast<unsigned>(swizzle)));
}

}  // namespace vexil
