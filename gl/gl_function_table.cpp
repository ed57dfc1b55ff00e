/*
 * Turns a GlOp into text and adds two queries built on the table interface. Both string arrays
 * expand from the operation list that also numbers GlOp, so an enumerator's value is its index.
 * get_extensions asks get_integer for the count, then fetches the entries one by one.
 */
#include "gl/gl_function_table.h"

#include <array>

namespace vexil::gl {

namespace {

constexpr std::array<std::string_view, GL_OP_COUNT> kEntryPoints = {
#define VX_GL_OP_ENTRY(Ret, name, GlName, Params, Args) #GlName,
    VX_GL_OPERATIONS(VX_GL_OP_ENTRY)
#undef VX_GL_OP_ENTRY
};

constexpr std::array<std::string_view, GL_OP_COUNT> kNames = {
#define VX_GL_OP_NAME(Ret, name, GlName, Params, Args) #name,
    VX_GL_OPERATIONS(VX_GL_OP_NAME)
#undef VX_GL_OP_NAME
};

}  // namespace

std::string_view gl_op_entry_point(GlOp op) { return kEntryPoints[static_cast<size_t>(op)]; }

std::string_view gl_op_name(GlOp op) { return kNames[static_cast<size_t>(op)]; }

GLint get_integer(GlFunctionTable& gl, GLenum pname) {
  GLint value = 0;
  // The span holds one element, so pname must name single-valued state; GL_VIEWPORT, for instance,
  // yields four.
  gl.get_integer_v(pname, std::span<GLint>(&value, 1));
  return value;
}

std::vector<std::string> get_extensions(GlFunctionTable& gl) {
  GLint count = get_integer(gl, NUM_EXTENSIONS);
  std::vector<std::string> out;
  // A count of 0 or below gives an empty list; casting -1 to size_t would request a huge
  // reservation.
  out.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (GLint i = 0; i < count; ++i)
    out.push_back(gl.get_string_i(EXTENSIONS, static_cast<GLuint>(i)));
  return out;
}

}  // namespace vexil::gl
