/*
 * Gathers overlay geometry in CPU-side vertex and index lists and turns them into GL draws when
 * `render` runs. The add functions make no GL calls, so they can be mixed freely between two
 * renders; within a queue, later items are drawn over earlier ones. Quads and lines share the
 * colour program, while text has its own program and samples the font atlas. `new_` has to succeed
 * before anything can be queued, and `deinit` must come last because it gives up the GL objects
 * that `render` binds.
 */
#include "vexil/src/debug_render.h"

#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "base/fatal.h"
#include "gl/gl_function_table.h"
#include "vexil/src/debug_font.h"
#include "vexil/src/device/vertex_layouts.h"
#include "vexil_build/src/shader.h"

namespace vexil {

namespace {

// The vertices carry no depth, so they sit at z = 0, well inside this range: the projection puts
// them at 1 / 8388607, almost the middle of clip space, where nothing is clipped by depth.
constexpr float kNear = -4194304.0f;
constexpr float kFar = 4194303.0f;

// Unit 0 has to match the unit `render` binds the font texture to.
constexpr ShaderSampler kFontSamplers[] = {{"sColor0", 0}};

// Builds one program without features; the error leaves it deleted.
std::optional<ShaderError> build_program(Device& device, Program& program, std::string_view name,
                                         const VertexDescriptor& layout) {
  // The program is stored in the caller's object before linking, so the same object can be deleted
  // if linking fails.
  program = device.create_program(name, build::shader_feature_text({}));
  std::optional<ShaderError> error = device.link_program(program, layout);
  if (error) device.delete_program(program);
  return error;
}

// Expects the corners in the order top left, top right, bottom left, bottom right, starting at
// index `b`. The two triangles share the diagonal from top right to bottom left: with b = 4 the
// indices are 4, 5, 6 and 6, 5, 7.
void push_quad_indices(std::vector<uint32_t>& indices, uint32_t b) {
  indices.insert(indices.end(), {b, b + 1, b + 2, b + 2, b + 1, b + 3});
}

// The span owns nothing, so the vector must not change until the upload call has read it.
template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v) {
  return record_bytes(std::span<const T>(v));
}

}  // namespace

// Entries are in column order, with the translation in the last four. For 800 x 600 at scale 1 and
// a bottom-left origin, bottom is 600 and top is 0, so y maps to 1 - y / 300: 0 lands at 1 and 600
// at -1. With a top-left origin the sign flips and y = 0 lands at -1. Width, height and scale must
// be non-zero, since the extents are divisors.
std::array<float, 16> debug_projection(geom::DeviceIntSize viewport_size, float scale,
                                       bool surface_origin_is_top_left) {
  const float left = 0.0f;
  // A larger scale fits more overlay units into the same viewport: at scale 2, 800 pixels span
  // 1600 units and a 12-unit capital covers 6 pixels.
  const float right = static_cast<float>(viewport_size.width) * scale;
  const float height = static_cast<float>(viewport_size.height) * scale;
  // y = 0 is the top of the viewport either way.
  const float bottom = surface_origin_is_top_left ? 0.0f : height;
  const float top = surface_origin_is_top_left ? height : 0.0f;
  return {2.0f / (right - left),
          0,
          0,
          0,
          0,
          2.0f / (top - bottom),
          0,
          0,
          0,
          0,
          -2.0f / (kFar - kNear),
          0,
          -(right + left) / (right - left),
          -(top + bottom) / (top - bottom),
          -(kFar + kNear) / (kFar - kNear),
          1};
}

Result<DebugRenderer, ShaderError> DebugRenderer::new_(Device& device) {
  DebugRenderer r;
  if (std::optional<ShaderError> error =
          build_program(device, r.font_program_, "debug_font", kDebugFontVertexDescriptor)) {
    return Result<DebugRenderer, ShaderError>::err(std::move(*error));
  }
  if (std::optional<ShaderError> error =
          build_program(device, r.color_program_, "debug_color", kDebugColorVertexDescriptor)) {
    // Dropping `r` frees no GL object, so the font program built above has to be deleted by hand.
    device.delete_program(r.font_program_);
    return Result<DebugRenderer, ShaderError>::err(std::move(*error));
  }
  // Sampler units are state of the program object in GL, so setting them once here is enough for
  // later frames.
  device.bind_program(r.font_program_);
  device.bind_shader_samplers(r.font_program_, std::span<const ShaderSampler>(kFontSamplers));

  r.font_vao_ = device.create_vao(kDebugFontVertexDescriptor);
  r.line_vao_ = device.create_vao(kDebugColorVertexDescriptor);
  r.quad_vao_ = device.create_vao(kDebugColorVertexDescriptor);

  // A 128 x 128 R8 array of one layer is within every driver's limits; a refusal here is a
  // broken device.
  Result<gl::Texture, TextureError> texture =
      device.create_texture(api::TextureTarget::Array, api::ImageFormat::R8, kDebugFontAtlasSize,
                            kDebugFontAtlasSize, TextureFilter::Linear, std::nullopt, 1);
  VX_ASSERT(texture.is_ok());
  r.font_texture_ = std::move(texture).value();
  device.upload_texture_immediate(r.font_texture_, kDebugFontAtlas);
  return Result<DebugRenderer, ShaderError>::ok(std::move(r));
}

geom::DeviceRect DebugRenderer::add_text(float x, float y, std::string_view text, api::ColorU color,
                                         std::optional<geom::DeviceRect> bounds) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // The bounds start inverted, so the first queued glyph sets both corners.
  geom::DevicePoint min{kMax, kMax};
  geom::DevicePoint max{-kMax, -kMax};
  float pen_x = x;
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so walking bytes and skipping
  // those above 127 skips exactly the characters above 127.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Control characters fall out here too: a newline is 10, so one call lays out a single line.
    if (c < kDebugFontFirstChar || c > kDebugFontLastChar) continue;
    const DebugFontGlyph& g = kDebugFontGlyphs[c - kDebugFontFirstChar];
    // Boxes snap to whole units to keep texels sharp, but the pen keeps its fraction so that
    // rounding errors do not add up. From 10 with two advances of 7.4 the pen is at 24.8 and a
    // zero-offset glyph lands at 25; rounding the pen at each step would give 24.
    const float x0 = std::floor(pen_x + g.x_offset + 0.5f);
    const float y0 = std::floor(y + g.y_offset + 0.5f);
    const float x1 = x0 + static_cast<float>(g.x1 - g.x0);
    const float y1 = y0 + static_cast<float>(g.y1 - g.y0);
    // The loop goes on after a glyph that does not fit, so a narrower one later in the text can
    // still be placed at the same pen position.
    if (bounds && !bounds->contains_rect(geom::DeviceRect{{x0, y0}, {x1 - x0, y1 - y0}})) continue;

    const float s0 = static_cast<float>(g.x0) / kDebugFontAtlasSize;
    const float t0 = static_cast<float>(g.y0) / kDebugFontAtlasSize;
    const float s1 = static_cast<float>(g.x1) / kDebugFontAtlasSize;
    const float t1 = static_cast<float>(g.y1) / kDebugFontAtlasSize;
    // Taken before the insert, so it is the index of this glyph's first corner: 8 when two glyphs
    // are already queued.
    const auto b = static_cast<uint32_t>(font_vertices_.size());
    font_vertices_.insert(font_vertices_.end(), {{x0, y0, color, s0, t0},
                                                 {x1, y0, color, s1, t0},
                                                 {x0, y1, color, s0, t1},
                                                 {x1, y1, color, s1, t1}});
    push_quad_indices(font_indices_, b);
    // A glyph with an empty box also gets here, so its position counts towards the returned
    // rectangle.
    min = {std::min(min.x, x0), std::min(min.y, y0)};
    max = {std::max(max.x, x1), std::max(max.y, y1)};
    pen_x += g.advance;
  }
  return geom::DeviceRect{min, {max.x - min.x, max.y - min.y}};
}

void DebugRenderer::add_quad(float x0, float y0, float x1, float y1, api::ColorU top,
                             api::ColorU bottom) {
  const auto b = static_cast<uint32_t>(quad_vertices_.size());
  quad_vertices_.insert(quad_vertices_.end(),
                        {{x0, y0, top}, {x1, y0, top}, {x0, y1, bottom}, {x1, y1, bottom}});
  push_quad_indices(quad_indices_, b);
}

void DebugRenderer::add_rect(const geom::DeviceIntRect& rect, api::ColorU color) {
  // The far corner in 64 bits: a rectangle reaching past the i32 range still gets its outline.
  const auto x = static_cast<float>(rect.origin.x);
  const auto y = static_cast<float>(rect.origin.y);
  const auto x1 = static_cast<float>(int64_t{rect.origin.x} + rect.size.width);
  const auto y1 = static_cast<float>(int64_t{rect.origin.y} + rect.size.height);
  // Line drawing takes vertices in separate pairs, so each corner appears twice, once for each
  // side that meets there.
  line_vertices_.insert(line_vertices_.end(), {{x, y, color},
                                               {x1, y, color},
                                               {x1, y, color},
                                               {x1, y1, color},
                                               {x1, y1, color},
                                               {x, y1, color},
                                               {x, y1, color},
                                               {x, y, color}});
}

// Leaves depth testing off and blending on, so the next drawing code must set the state it needs.
void DebugRenderer::render(Device& device, std::optional<geom::DeviceIntSize> viewport_size,
                           float scale, bool surface_origin_is_top_left) {
  if (viewport_size) {
    gl::GlFunctionTable& gl = device.gl();
    gl.disable(gl::DEPTH_TEST);
    gl.enable(gl::BLEND);
    gl.blend_equation(gl::FUNC_ADD);
    gl.blend_func(gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
    const std::array<float, 16> projection =
        debug_projection(*viewport_size, scale, surface_origin_is_top_left);

    if (!quad_indices_.empty()) {
      device.bind_program(color_program_);
      device.set_uniforms(color_program_, projection);
      // In GL the index buffer binding belongs to the bound vertex array, so the array is bound
      // before its indices are uploaded.
      device.bind_vao(quad_vao_);
      device.update_vao_indices(quad_vao_, bytes_of(quad_indices_), BufferUsageHint::Stream);
      device.update_vao_main_vertices(quad_vao_, bytes_of(quad_vertices_), BufferUsageHint::Stream);
      gl.draw_elements(gl::TRIANGLES, static_cast<gl::GLsizei>(quad_indices_.size()),
                       gl::UNSIGNED_INT, 0);
    }
    if (!line_vertices_.empty()) {
      // Program and projection are set again because the quad block may have been skipped.
      device.bind_program(color_program_);
      device.set_uniforms(color_program_, projection);
      device.bind_vao(line_vao_);
      device.update_vao_main_vertices(line_vao_, bytes_of(line_vertices_), BufferUsageHint::Stream);
      gl.draw_arrays(gl::LINES, 0, static_cast<gl::GLsizei>(line_vertices_.size()));
    }
    if (!font_indices_.empty()) {
      device.bind_program(font_program_);
      device.set_uniforms(font_program_, projection);
      device.bind_texture(0, font_texture_, Swizzle::Rgba);
      device.bind_vao(font_vao_);
      device.update_vao_indices(font_vao_, bytes_of(font_indices_), BufferUsageHint::Stream);
      device.update_vao_main_vertices(font_vao_, bytes_of(font_vertices_), BufferUsageHint::Stream);
      gl.draw_elements(gl::TRIANGLES, static_cast<gl::GLsizei>(font_indices_.size()),
                       gl::UNSIGNED_INT, 0);
    }
  }
  // Runs without a viewport too, so an undrawn frame does not spill into the next. Vertices and
  // their indices must be cleared together, because new indices are counted from the vertex list's
  // size.
  font_vertices_.clear();
  font_indices_.clear();
  line_vertices_.clear();
  quad_vertices_.clear();
  quad_indices_.clear();
}

// The texture and the vertex arrays are moved out of the members, so the renderer must not draw
// after this.
void DebugRenderer::deinit(Device& device) {
  device.delete_texture(std::move(font_texture_));
  device.delete_program(font_program_);
  device.delete_program(color_program_);
  device.delete_vao(std::move(font_vao_));
  device.delete_vao(std::move(line_vao_));
  device.delete_vao(std::move(quad_vao_));
}

}  // namespace vexil
