/*
 * Wraps another GL table and tracks which object ids are live, in one set per kind. Generating and
 * creating calls go to the wrapped table first, and the ids it returns pass through made into the
 * set of their kind. Deleting calls are forwarded, then freed takes the same ids out. The totals
 * and the text report read only these sets, so they cover just what went through this wrapper.
 */
#include "tests/support/gl/counting_gl.h"

#include <fmt/format.h>

namespace vexil::test {

std::string_view gl_object_kind_name(GlObjectKind kind) {
  switch (kind) {
    case GlObjectKind::Texture: return "textures";
    case GlObjectKind::Framebuffer: return "framebuffers";
    case GlObjectKind::Renderbuffer: return "renderbuffers";
    case GlObjectKind::Buffer: return "buffers";
    case GlObjectKind::VertexArray: return "vertex arrays";
    case GlObjectKind::Query: return "queries";
    case GlObjectKind::Shader: return "shaders";
    case GlObjectKind::Program: return "programs";
  }
  return "?";
}

size_t CountingGlTable::total_live() const {
  size_t total = 0;
  for (const auto& set : live_) total += set.size();
  return total;
}

std::string CountingGlTable::describe_live() const {
  std::string out;
  // The index is cast back to a kind, so the count constant must match the enum, whose values run
  // from 0 without gaps.
  for (size_t i = 0; i < GL_OBJECT_KIND_COUNT; ++i) {
    if (live_[i].empty()) continue;
    if (!out.empty()) out += ", ";
    out +=
        fmt::format("{}: {}", gl_object_kind_name(static_cast<GlObjectKind>(i)), live_[i].size());
  }
  return out.empty() ? "none" : out;
}

std::vector<gl::GLuint> CountingGlTable::made(GlObjectKind kind, std::vector<gl::GLuint> ids) {
  for (gl::GLuint id : ids) {
    // Id 0 names no object, as when creation fails, so it must not count as live; the caller still
    // receives it.
    if (id != 0) live_[index(kind)].insert(id);
  }
  return ids;
}

void CountingGlTable::freed(GlObjectKind kind, std::span<const gl::GLuint> ids) {
  // Erasing an absent id does nothing, so a second delete leaves the counts right.
  for (gl::GLuint id : ids) live_[index(kind)].erase(id);
}

#define VX_COUNT_GEN_DELETE(gen, del, Kind)                     \
  std::vector<gl::GLuint> CountingGlTable::gen(gl::GLsizei n) { \
    return made(GlObjectKind::Kind, inner_->gen(n));            \
  }                                                             \
  void CountingGlTable::del(std::span<const gl::GLuint> ids) {  \
    inner_->del(ids);                                           \
    freed(GlObjectKind::Kind, ids);                             \
  }
VX_COUNT_GEN_DELETE(gen_textures, delete_textures, Texture)
VX_COUNT_GEN_DELETE(gen_framebuffers, delete_framebuffers, Framebuffer)
VX_COUNT_GEN_DELETE(gen_renderbuffers, delete_renderbuffers, Renderbuffer)
VX_COUNT_GEN_DELETE(gen_buffers, delete_buffers, Buffer)
VX_COUNT_GEN_DELETE(gen_vertex_arrays, delete_vertex_arrays, VertexArray)
VX_COUNT_GEN_DELETE(gen_queries, delete_queries, Query)
#undef VX_COUNT_GEN_DELETE

gl::GLuint CountingGlTable::create_shader(gl::GLenum type) {
  // The braces make a one-element list that made returns unchanged, so front is valid even for id
  // 0.
  return made(GlObjectKind::Shader, {inner_->create_shader(type)}).front();
}

void CountingGlTable::delete_shader(gl::GLuint shader) {
  // GL keeps an attached shader until it is detached, but here it stops counting at once.
  inner_->delete_shader(shader);
  freed(GlObjectKind::Shader, std::span(&shader, 1));
}

gl::GLuint CountingGlTable::create_program() {
  return made(GlObjectKind::Program, {inner_->create_program()}).front();
}

void CountingGlTable::delete_program(gl::GLuint program) {
  inner_->delete_program(program);
  freed(GlObjectKind::Program, std::span(&program, 1));
}

}  // namespace vexil::test
