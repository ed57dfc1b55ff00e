// How a texture is sampled and stored: its `TextureFilter`, the `Swizzle` of its channels, the
// internal and external format pair, and the process-wide count of GPU texture bytes. Shared by
// the texture cache and the device, which must not pull in each other's headers for them.
#pragma once

#include <atomic>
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

// An internal and an external format of one kind: image formats or GL enums.
template <typename T>
struct TextureFormatPair {
  T internal{};
  T external{};

  bool operator==(const TextureFormatPair&) const = default;
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "TextureFormatPair")
        .field("internal", internal)
        .field("external", external)
        .finish();
  }
};

// Bytes of GPU memory the device holds in textures and shared depth buffers. Written by the
// device on the render thread, read by the texture cache to measure memory pressure.
inline std::atomic<uint64_t> GPU_BYTES_ALLOCATED{0};

}  // namespace vexil
