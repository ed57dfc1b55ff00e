// What the two hand-written GL floors share: the glyph atlas they draw text from, premultiplied
// colours and compiling a shader for the context's GLSL flavour.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "bench/frame/frame_scene.h"
#include "gl/gl_function_table.h"

namespace vexil::frame_bench {

// The glyph atlas: one cell of kGlyphCell x kGlyphCell per glyph of a run, side by side, each a
// ring of its own thickness; one byte of coverage a texel.
constexpr int32_t kGlyphCell = 16;
std::vector<uint8_t> glyph_atlas_pixels();

std::array<float, 4> premultiplied(const api::ColorF& c);

// Compiles `body` behind the version line (and precisions) of the context's flavour; the error
// holds the driver's log.
Result<gl::types::GLuint, std::string> compile(gl::GlFunctionTable& gl, gl::types::GLenum type,
                                               std::string_view body);

// A 2D texture of `pixels` (rows of w texels of `format`, tightly packed), filtered linearly and
// clamped at its edges; left bound to TEXTURE_2D.
gl::types::GLuint make_texture(gl::GlFunctionTable& gl, gl::types::GLint internal,
                               gl::types::GLenum format, int32_t w, int32_t h,
                               const std::vector<uint8_t>& pixels);

// Points attributes 1, 2, … of the bound vertex array at the float fields of the bound instance
// buffer, one instance each: each field is (component count, byte offset) within a record of
// `stride` bytes.
void set_instance_attributes(gl::GlFunctionTable& gl, gl::types::GLsizei stride,
                             std::span<const std::pair<gl::types::GLint, uint32_t>> fields);

}  // namespace vexil::frame_bench
