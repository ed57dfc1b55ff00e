// Tables with no driver behind them. NullGlTable does nothing and answers value-initialised
// results; FakeGlTable answers what a test scripts (strings, extensions, integers, ids, compile
// and link results, logs, binaries, errors, debug messages, a mapping). Wrap either in a
// RecordingGlTable to see the calls.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "gl/gl_function_table.h"

namespace vexil::test {

using namespace vexil::gl::types;

class NullGlTable : public gl::GlFunctionTable {
 public:
  explicit NullGlTable(gl::ContextKind kind = gl::ContextKind::Gl) : kind_(kind) {}
  gl::ContextKind kind() const override { return kind_; }

#define VX_NULL_GL_OP(Ret, name, GlName, Params, Args) \
  Ret name Params override {                           \
    ignore Args;                                       \
    return null_result<Ret>();                         \
  }
  VX_GL_OPERATIONS(VX_NULL_GL_OP)
#undef VX_NULL_GL_OP

 private:
  template <typename... A>
  static void ignore(const A&...) {}
  template <typename T>
  static T null_result() {
    if constexpr (!std::is_void_v<T>) return T{};
  }
  gl::ContextKind kind_;
};

class FakeGlTable : public NullGlTable {
 public:
  explicit FakeGlTable(gl::ContextKind kind = gl::ContextKind::Gl);

  // Answers of glGetString by name (GL_RENDERER is "Fake Renderer", GL_VERSION follows the kind).
  std::map<gl::GLenum, std::string> strings;
  // The GL_EXTENSIONS list; GL_NUM_EXTENSIONS answers its length.
  std::vector<std::string> extensions;
  // Answers of glGetIntegerv, first value; missing names answer 0. Starts with
  // GL_MAX_TEXTURE_SIZE 8192 and GL_MAX_ARRAY_TEXTURE_LAYERS 256.
  std::map<gl::GLenum, gl::GLint> integers;
  // glGetError pops the front, NO_ERROR once empty.
  std::deque<gl::GLenum> errors;
  // Drained by get_debug_messages.
  std::vector<gl::DebugMessage> debug_messages;
  bool compile_succeeds = true;
  bool link_succeeds = true;
  std::string shader_log;
  std::string program_log;
  // glGetUniformLocation by name; a missing name answers -1.
  std::map<std::string, gl::GLint> uniform_locations;
  gl::ProgramBinary binary;
  // GL_PROGRAM_BINARY_FORMATS; GL_NUM_PROGRAM_BINARY_FORMATS answers its length.
  std::vector<gl::GLint> program_binary_formats;
  gl::GLuint64 query_result = 0;
  // map_buffer and map_buffer_range answer this memory, or null while it is empty.
  std::vector<uint8_t> mapping;

  std::string get_string(gl::GLenum name) override;
  std::string get_string_i(gl::GLenum name, gl::GLuint index) override;
  void get_integer_v(gl::GLenum pname, std::span<gl::GLint> result) override;
  gl::GLenum get_error() override;
  std::vector<gl::DebugMessage> get_debug_messages() override;
  gl::GLenum check_framebuffer_status(gl::GLenum) override { return gl::FRAMEBUFFER_COMPLETE; }
  gl::GLboolean unmap_buffer(gl::GLenum) override { return 1; }

  // Ids count up from 1, one counter for every kind of object.
  std::vector<gl::GLuint> gen_textures(gl::GLsizei n) override { return next_ids(n); }
  std::vector<gl::GLuint> gen_framebuffers(gl::GLsizei n) override { return next_ids(n); }
  std::vector<gl::GLuint> gen_renderbuffers(gl::GLsizei n) override { return next_ids(n); }
  std::vector<gl::GLuint> gen_buffers(gl::GLsizei n) override { return next_ids(n); }
  std::vector<gl::GLuint> gen_vertex_arrays(gl::GLsizei n) override { return next_ids(n); }
  std::vector<gl::GLuint> gen_queries(gl::GLsizei n) override { return next_ids(n); }
  gl::GLuint create_shader(gl::GLenum) override { return next_id_++; }
  gl::GLuint create_program() override { return next_id_++; }

  gl::GLint get_shader_iv(gl::GLuint shader, gl::GLenum pname) override;
  std::string get_shader_info_log(gl::GLuint) override { return shader_log; }
  gl::GLint get_program_iv(gl::GLuint program, gl::GLenum pname) override;
  std::string get_program_info_log(gl::GLuint) override { return program_log; }
  gl::ProgramBinary get_program_binary(gl::GLuint) override { return binary; }
  gl::GLint get_uniform_location(gl::GLuint program, std::string_view name) override;
  gl::GLuint64 get_query_object_ui64v(gl::GLuint, gl::GLenum) override { return query_result; }
  void* map_buffer(gl::GLenum, gl::GLenum) override;
  void* map_buffer_range(gl::GLenum, gl::GLintptr, gl::GLsizeiptr, gl::GLbitfield) override;

 private:
  std::vector<gl::GLuint> next_ids(gl::GLsizei n);
  gl::GLuint next_id_ = 1;
};

}  // namespace vexil::test
