// A wrapping layer that keeps the set of live GL objects by kind: ids enter when generated or
// created and leave when deleted (deleting 0 or an unknown id changes nothing), for tests that
// check that everything made was freed.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "gl/gl_layers.h"

namespace vexil::test {

enum class GlObjectKind : uint8_t {
  Texture,
  Framebuffer,
  Renderbuffer,
  Buffer,
  VertexArray,
  Query,
  Shader,
  Program,
};
inline constexpr size_t GL_OBJECT_KIND_COUNT = 8;

std::string_view gl_object_kind_name(GlObjectKind kind);

class CountingGlTable : public gl::ForwardingGlTable {
 public:
  using ForwardingGlTable::ForwardingGlTable;

  size_t live(GlObjectKind kind) const { return live_[index(kind)].size(); }
  size_t total_live() const;
  // "textures: 2, buffers: 1" for the kinds with live objects; "none" when all are freed.
  std::string describe_live() const;

  std::vector<gl::GLuint> gen_textures(gl::GLsizei n) override;
  void delete_textures(std::span<const gl::GLuint> ids) override;
  std::vector<gl::GLuint> gen_framebuffers(gl::GLsizei n) override;
  void delete_framebuffers(std::span<const gl::GLuint> ids) override;
  std::vector<gl::GLuint> gen_renderbuffers(gl::GLsizei n) override;
  void delete_renderbuffers(std::span<const gl::GLuint> ids) override;
  std::vector<gl::GLuint> gen_buffers(gl::GLsizei n) override;
  void delete_buffers(std::span<const gl::GLuint> ids) override;
  std::vector<gl::GLuint> gen_vertex_arrays(gl::GLsizei n) override;
  void delete_vertex_arrays(std::span<const gl::GLuint> ids) override;
  std::vector<gl::GLuint> gen_queries(gl::GLsizei n) override;
  void delete_queries(std::span<const gl::GLuint> ids) override;
  gl::GLuint create_shader(gl::GLenum type) override;
  void delete_shader(gl::GLuint shader) override;
  gl::GLuint create_program() override;
  void delete_program(gl::GLuint program) override;

 private:
  static size_t index(GlObjectKind kind) { return static_cast<size_t>(kind); }
  std::vector<gl::GLuint> made(GlObjectKind kind, std::vector<gl::GLuint> ids);
  void freed(GlObjectKind kind, std::span<const gl::GLuint> ids);

  std::array<std::set<gl::GLuint>, GL_OBJECT_KIND_COUNT> live_;
};

}  // namespace vexil::test
