// A bench for running built-in GLSL on the real driver without the renderer: data textures filled
// from hand-made texels on the units the programs read them from, an RGBA32F target whose
// pixels come back as floats, instanced draws of the unit quad, and a directory of sources that
// starts as a copy of the built-in table, so that a test program can stand in for one of them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexil/src/device/gl.h"
#include "vexil/src/device/program.h"
#include "vexil/src/device/texture.h"
#include "vexil/src/device/vertex_layouts.h"

namespace vexil::test {

using Texel = std::array<float, 4>;
using IntTexel = std::array<int32_t, 4>;

// The sampler uniforms and the units the renderer binds them to.
inline constexpr ShaderSampler kBenchSamplers[] = {{"sColor0", 0},
                                                   {"sColor1", 1},
                                                   {"sColor2", 2},
                                                   {"sPrevPassAlpha", 3},
                                                   {"sPrevPassColor", 4},
                                                   {"sGpuCache", 5},
                                                   {"sTransformPalette", 6},
                                                   {"sRenderTasks", 7},
                                                   {"sDither", 8},
                                                   {"sPrimitiveHeadersF", 9},
                                                   {"sPrimitiveHeadersI", 10}};

inline constexpr int32_t kGpuCacheUnit = 5;
inline constexpr int32_t kTransformPaletteUnit = 6;
inline constexpr int32_t kRenderTasksUnit = 7;
inline constexpr int32_t kPrimitiveHeadersFUnit = 9;
inline constexpr int32_t kPrimitiveHeadersIUnit = 10;

// Width of every data texture, in texels.
inline constexpr int32_t kDataTextureWidth = 1024;

// A temporary directory holding every built-in source as "<name>.glsl"; removed with the object.
// A device created with it as the override directory reads its sources from here.
class ShaderSourceDir {
 public:
  ShaderSourceDir();
  ~ShaderSourceDir();
  ShaderSourceDir(const ShaderSourceDir&) = delete;
  ShaderSourceDir& operator=(const ShaderSourceDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Replaces (or adds) the source of `name`.
  void write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// Everything here runs inside a device frame of the caller's.
class ShaderBench {
 public:
  // A render target of the given size and format (RGBAF32 or RGBA8), cleared to zero.
  ShaderBench(Device& device, int32_t width, int32_t height,
              api::ImageFormat format = api::ImageFormat::RGBAF32);
  ~ShaderBench();
  ShaderBench(const ShaderBench&) = delete;
  ShaderBench& operator=(const ShaderBench&) = delete;

  // A data texture of `kDataTextureWidth` texels per row, as many rows as `texels` needs (the
  // last row padded with zeros), on `unit`. Replaces the unit's earlier one.
  void set_data_texture(int32_t unit, std::span<const Texel> texels);
  void set_int_data_texture(int32_t unit, std::span<const IntTexel> texels);

  // Builds the program with `layout` (linking it when needed), binds it with its samplers, a
  // projection of target pixels (origin at the first pixel of the read-back, y growing with the
  // rows read back) and `mode`, then draws `count` instances of the unit quad. Blending and
  // depth are left as the caller set them.
  void draw(Program& program, const VertexDescriptor& layout, int32_t mode,
            std::span<const uint8_t> instances, size_t count);
  void clear(Texel color = {0, 0, 0, 0});
  // Rows from the bottom of the target, as GL reads them; RGBA8 channels as fractions of 255.
  std::vector<Texel> read(int32_t x, int32_t y, int32_t width, int32_t height);

  gl::Texture& target() { return target_; }

 private:
  void set_texture(int32_t unit, api::ImageFormat format, std::span<const uint8_t> bytes,
                   size_t texel_count);

  Device& device_;
  gl::Texture target_;
  std::vector<std::pair<int32_t, gl::Texture>> data_textures_;
};

}  // namespace vexil::test
