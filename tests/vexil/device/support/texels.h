// Texel data of every image format for round trips through device textures: distinct values per
// texel, channel and layer, packed as the format stores them, and what reading a framebuffer
// over such a texture back as four channels gives. The format facts are written out here, apart
// from the device's own tables, so that a wrong entry there shows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gl/gl_function_table.h"
#include "vexil_api/src/image.h"

namespace vexil::test {

// How a format's texels read back: the channel type and the count of stored channels.
struct TexelLayout {
  enum class Kind : uint8_t { U8, U16, F32, I32 } kind;
  int channels;
  bool bgra;  // stored channels are blue, green, red, alpha
};

inline TexelLayout texel_layout(api::ImageFormat format) {
  using K = TexelLayout::Kind;
  switch (format) {
    case api::ImageFormat::R8: return {K::U8, 1, false};
    case api::ImageFormat::R16: return {K::U16, 1, false};
    case api::ImageFormat::BGRA8: return {K::U8, 4, true};
    case api::ImageFormat::RGBAF32: return {K::F32, 4, false};
    case api::ImageFormat::RG8: return {K::U8, 2, false};
    case api::ImageFormat::RG16: return {K::U16, 2, false};
    case api::ImageFormat::RGBAI32: return {K::I32, 4, false};
    case api::ImageFormat::RGBA8: return {K::U8, 4, false};
  }
  return {K::U8, 4, false};
}

inline size_t component_bytes(TexelLayout::Kind kind) {
  return kind == TexelLayout::Kind::U8 ? 1 : kind == TexelLayout::Kind::U16 ? 2 : 4;
}

// The value of channel `c` (in storage order) of texel `t` of layer `layer`.
inline double texel_value(TexelLayout::Kind kind, size_t t, int c, int32_t layer) {
  const auto i = static_cast<int64_t>(t);
  switch (kind) {
    case TexelLayout::Kind::U8: return static_cast<double>((i * 37 + c * 71 + layer * 13) % 256);
    case TexelLayout::Kind::U16:
      return static_cast<double>((i * 4099 + c * 1237 + layer * 997) % 65536);
    case TexelLayout::Kind::F32: return static_cast<double>(i) * 0.5 - c * 3.25 + layer * 100;
    case TexelLayout::Kind::I32: return static_cast<double>(i * 100003 - c * 7 - layer * 1000000);
  }
  return 0;
}

// `count` texels of one layer, packed as the format stores them.
inline std::vector<uint8_t> texel_bytes(api::ImageFormat format, size_t count, int32_t layer) {
  const TexelLayout l = texel_layout(format);
  const size_t size = component_bytes(l.kind);
  std::vector<uint8_t> out(count * static_cast<size_t>(l.channels) * size);
  uint8_t* p = out.data();
  for (size_t t = 0; t < count; ++t) {
    for (int c = 0; c < l.channels; ++c, p += size) {
      const double v = texel_value(l.kind, t, c, layer);
      switch (l.kind) {
        case TexelLayout::Kind::U8: *p = static_cast<uint8_t>(v); break;
        case TexelLayout::Kind::U16: {
          const auto u = static_cast<uint16_t>(v);
          std::memcpy(p, &u, 2);
          break;
        }
        case TexelLayout::Kind::F32: {
          const auto f = static_cast<float>(v);
          std::memcpy(p, &f, 4);
          break;
        }
        case TexelLayout::Kind::I32: {
          const auto n = static_cast<int32_t>(v);
          std::memcpy(p, &n, 4);
          break;
        }
      }
    }
  }
  return out;
}

// Red, green, blue and alpha of texel `t` as a shader samples it: missing colour channels read
// 0, a missing alpha reads 1 (the type's maximum for normalised formats).
inline std::array<double, 4> sampled_texel(api::ImageFormat format, size_t t, int32_t layer) {
  const TexelLayout l = texel_layout(format);
  const double one = l.kind == TexelLayout::Kind::U8    ? 255
                     : l.kind == TexelLayout::Kind::U16 ? 65535
                                                        : 1;
  std::array<double, 4> rgba = {0, 0, 0, one};
  for (int c = 0; c < l.channels; ++c)
    rgba[static_cast<size_t>(c)] = texel_value(l.kind, t, c, layer);
  if (l.bgra) std::swap(rgba[0], rgba[2]);
  return rgba;
}

// Reads the bound read framebuffer as four channels per texel (GL_RGBA, or GL_RGBA_INTEGER for
// integer formats, in the format's component type), bottom row first.
inline std::vector<std::array<double, 4>> read_texels(gl::GlFunctionTable& gl, int32_t width,
                                                      int32_t height, api::ImageFormat format) {
  const TexelLayout l = texel_layout(format);
  const size_t size = component_bytes(l.kind);
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> bytes(count * 4 * size);
  gl::GLenum type = gl::UNSIGNED_BYTE;
  if (l.kind == TexelLayout::Kind::U16) type = gl::UNSIGNED_SHORT;
  if (l.kind == TexelLayout::Kind::F32) type = gl::FLOAT;
  if (l.kind == TexelLayout::Kind::I32) type = gl::INT;
  gl.pixel_store_i(gl::PACK_ALIGNMENT, 1);
  gl.read_pixels_into_buffer(0, 0, width, height,
                             l.kind == TexelLayout::Kind::I32 ? gl::RGBA_INTEGER : gl::RGBA, type,
                             bytes);
  std::vector<std::array<double, 4>> out(count);
  const uint8_t* p = bytes.data();
  for (auto& texel : out) {
    for (double& v : texel) {
      switch (l.kind) {
        case TexelLayout::Kind::U8: v = *p; break;
        case TexelLayout::Kind::U16: {
          uint16_t u;
          std::memcpy(&u, p, 2);
          v = u;
          break;
        }
        case TexelLayout::Kind::F32: {
          float f;
          std::memcpy(&f, p, 4);
          v = f;
          break;
        }
        case TexelLayout::Kind::I32: {
          int32_t n;
          std::memcpy(&n, p, 4);
          v = n;
          break;
        }
      }
      p += size;
    }
  }
  return out;
}

}  // namespace vexil::test
