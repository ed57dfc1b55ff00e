/*
 * Supplies the pieces for drawing instanced quads with plain GL calls: a generated glyph atlas,
 * premultiplied colours, shader compilation, texture creation and instance attribute setup. The
 * functions share no state beyond the GL context, whose current bindings the last two rely on or
 * change.
 */
#include "bench/frame/floor_gl.h"

#include <cstddef>

namespace vexil::frame_bench {

using namespace gl::types;

std::vector<uint8_t> glyph_atlas_pixels() {
  constexpr int32_t w = kGlyphCell * kGlyphsPerRun;
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * kGlyphCell);
  for (int32_t g = 0; g < kGlyphsPerRun; ++g) {
    for (int32_t y = 0; y < kGlyphCell; ++y) {
      for (int32_t x = 0; x < kGlyphCell; ++x) {
        const float dx = static_cast<float>(x) - 7.5f, dy = static_cast<float>(y) - 7.5f;
        // Squared distance from the cell's centre, compared with squared radii to avoid a root.
        // Glyph 5 has inner radius 3, so it lights 9 <= d <= 49: a ring with a hole.
        const float d = dx * dx + dy * dy;
        const float inner = static_cast<float>(2 + g % 4);
        const bool on = d <= 7.0f * 7.0f && d >= inner * inner;
        pixels[static_cast<size_t>(y) * w + g * kGlyphCell + x] = on ? 255 : 0;
      }
    }
  }
  return pixels;
}

std::array<float, 4> premultiplied(const api::ColorF& c) {
  return {c.r * c.a, c.g * c.a, c.b * c.a, c.a};
}

Result<GLuint, std::string> compile(gl::GlFunctionTable& gl, GLenum type, std::string_view body) {
  // GLSL wants the version directive first, so `body` must not carry its own.
  const std::string prelude =
      gl.kind() == gl::ContextKind::Gles
          ? "#version 300 es\nprecision highp float;\nprecision highp int;\n"
          : "#version 150\n";
  const GLuint shader = gl.create_shader(type);
  gl.shader_source(shader, prelude + std::string(body));
  gl.compile_shader(shader);
  if (gl.get_shader_iv(shader, gl::COMPILE_STATUS) == 0) {
    // The log must be read before the shader is deleted.
    std::string log = gl.get_shader_info_log(shader);
    gl.delete_shader(shader);
    return Result<GLuint, std::string>::err("compiling a floor shader: " + log);
  }
  return Result<GLuint, std::string>::ok(shader);
}

GLuint make_texture(gl::GlFunctionTable& gl, GLint internal, GLenum format, int32_t w, int32_t h,
                    const std::vector<uint8_t>& pixels) {
  const GLuint t = gl.gen_textures(1)[0];
  gl.bind_texture(gl::TEXTURE_2D, t);
  gl.tex_image_2d(gl::TEXTURE_2D, 0, internal, w, h, 0, format, gl::UNSIGNED_BYTE, pixels.data());
  // The default minifying filter needs mipmaps; with only level 0 uploaded, the texture would be
  // incomplete.
  gl.tex_parameter_i(gl::TEXTURE_2D, gl::TEXTURE_MIN_FILTER, gl::LINEAR);
  gl.tex_parameter_i(gl::TEXTURE_2D, gl::TEXTURE_MAG_FILTER, gl::LINEAR);
  gl.tex_parameter_i(gl::TEXTURE_2D, gl::TEXTURE_WRAP_S, gl::CLAMP_TO_EDGE);
  gl.tex_parameter_i(gl::TEXTURE_2D, gl::TEXTURE_WRAP_T, gl::CLAMP_TO_EDGE);
  return t;
}

void set_instance_attributes(gl::GlFunctionTable& gl, GLsizei stride,
                             std::span<const std::pair<GLint, uint32_t>> fields) {
  for (size_t a = 0; a < fields.size(); ++a) {
    // Location 0 stays free for per-vertex data, so fields[0] feeds location 1.
    const GLuint index = static_cast<GLuint>(a + 1);
    gl.enable_vertex_attrib_array(index);
    // Captures the buffer bound to GL_ARRAY_BUFFER now, so bind the instance buffer first.
    gl.vertex_attrib_pointer(index, fields[a].first, gl::FLOAT, 0, stride, fields[a].second);
    gl.vertex_attrib_divisor(index, 1);
  }
}

}  // namespace vexil::frame_bench
