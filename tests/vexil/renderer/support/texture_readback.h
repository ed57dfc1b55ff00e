// Reads a device texture back on the driver through a framebuffer of its own, so that textures
// made without render targets (data textures, the GPU cache on copy-image drivers) can be
// checked too.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tests/vexil/device/support/texels.h"
#include "vexil/src/device/gl.h"
#include "vexil/src/device/texture.h"

namespace vexil::test {

// Every texel of `layer`, bottom row (row 0) first, as four channels in the format's type.
inline std::vector<std::array<double, 4>> read_texture(Device& device, const gl::Texture& texture,
                                                       int32_t layer = 0) {
  gl::GlFunctionTable& gl = device.gl();
  const gl::GLuint fbo = gl.gen_framebuffers(1).at(0);
  gl.bind_framebuffer(gl::READ_FRAMEBUFFER, fbo);
  if (texture.target == gl::TEXTURE_2D_ARRAY) {
    gl.framebuffer_texture_layer(gl::READ_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, texture.id, 0, layer);
  } else {
    gl.framebuffer_texture_2d(gl::READ_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, texture.target,
                              texture.id, 0);
  }
  std::vector<std::array<double, 4>> texels =
      read_texels(gl, texture.width(), texture.height(), texture.format);
  gl.bind_framebuffer(gl::READ_FRAMEBUFFER, 0);
  gl.delete_framebuffers(std::span<const gl::GLuint>(&fbo, 1));
  // The device's record of the bound framebuffers is stale now.
  device.forget_bindings();
  return texels;
}

// GL_TEXTURE_BINDING_2D_ARRAY.
inline constexpr gl::GLenum kTextureBinding2DArray = 0x8C1D;

// The texture bound on `unit` for `binding` (GL_TEXTURE_BINDING_2D, ..._2D_ARRAY), as GL has it.
inline gl::GLuint bound_on_unit(gl::GlFunctionTable& gl, size_t unit, gl::GLenum binding) {
  gl.active_texture(gl::TEXTURE0 + static_cast<gl::GLenum>(unit));
  const gl::GLint id = gl::get_integer(gl, binding);
  gl.active_texture(gl::TEXTURE0);
  return static_cast<gl::GLuint>(id);
}

}  // namespace vexil::test
