// The table of GL operations every engine GL call goes through. The host builds it for its
// context (gl_loader.h fills one from a get-proc-address function); wrapping layers forward to
// another table (gl_layers.h). One list below drives the interface, the loader, the forwarding
// and intercepting bases and the test doubles, so adding an operation is one line.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gl/gl_types.h"

// Operations whose signature is the GL entry point's own C signature; the loader forwards them
// to the entry point unchanged.
//   X(return type, operation, GL entry point, (parameters), (arguments))
#define VX_GL_DIRECT_OPERATIONS(X)                                                                 \
  X(GLenum, get_error, glGetError, (), ())                                                         \
  X(void, flush, glFlush, (), ())                                                                  \
  X(void, finish, glFinish, (), ())                                                                \
  X(void, provoking_vertex_angle, glProvokingVertexANGLE, (GLenum mode), (mode))                   \
  X(void, active_texture, glActiveTexture, (GLenum texture), (texture))                            \
  X(void, bind_texture, glBindTexture, (GLenum target, GLuint texture), (target, texture))         \
  X(void, tex_parameter_i, glTexParameteri, (GLenum target, GLenum pname, GLint param),            \
    (target, pname, param))                                                                        \
  X(void, tex_image_2d, glTexImage2D,                                                              \
    (GLenum target, GLint level, GLint internal_format, GLsizei width, GLsizei height,             \
     GLint border, GLenum format, GLenum type, const void* pixels),                                \
    (target, level, internal_format, width, height, border, format, type, pixels))                 \
  X(void, tex_image_3d, glTexImage3D,                                                              \
    (GLenum target, GLint level, GLint internal_format, GLsizei width, GLsizei height,             \
     GLsizei depth, GLint border, GLenum format, GLenum type, const void* pixels),                 \
    (target, level, internal_format, width, height, depth, border, format, type, pixels))          \
  X(void, tex_storage_2d, glTexStorage2D,                                                          \
    (GLenum target, GLsizei levels, GLenum internal_format, GLsizei width, GLsizei height),        \
    (target, levels, internal_format, width, height))                                              \
  X(void, tex_storage_3d, glTexStorage3D,                                                          \
    (GLenum target, GLsizei levels, GLenum internal_format, GLsizei width, GLsizei height,         \
     GLsizei depth),                                                                               \
    (target, levels, internal_format, width, height, depth))                                       \
  X(void, tex_sub_image_2d, glTexSubImage2D,                                                       \
    (GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,   \
     GLenum type, const void* pixels),                                                             \
    (target, level, x, y, width, height, format, type, pixels))                                    \
  X(void, tex_sub_image_3d, glTexSubImage3D,                                                       \
    (GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei width, GLsizei height,         \
     GLsizei depth, GLenum format, GLenum type, const void* pixels),                               \
    (target, level, x, y, z, width, height, depth, format, type, pixels))                          \
  X(void, generate_mipmap, glGenerateMipmap, (GLenum target), (target))                            \
  X(void, copy_image_sub_data, glCopyImageSubData,                                                 \
    (GLuint src_name, GLenum src_target, GLint src_level, GLint src_x, GLint src_y, GLint src_z,   \
     GLuint dst_name, GLenum dst_target, GLint dst_level, GLint dst_x, GLint dst_y, GLint dst_z,   \
     GLsizei width, GLsizei height, GLsizei depth),                                                \
    (src_name, src_target, src_level, src_x, src_y, src_z, dst_name, dst_target, dst_level, dst_x, \
     dst_y, dst_z, width, height, depth))                                                          \
  X(void, copy_tex_sub_image_3d, glCopyTexSubImage3D,                                              \
    (GLenum target, GLint level, GLint x_offset, GLint y_offset, GLint z_offset, GLint x, GLint y, \
     GLsizei width, GLsizei height),                                                               \
    (target, level, x_offset, y_offset, z_offset, x, y, width, height))                            \
  X(void, bind_framebuffer, glBindFramebuffer, (GLenum target, GLuint framebuffer),                \
    (target, framebuffer))                                                                         \
  X(void, framebuffer_texture_2d, glFramebufferTexture2D,                                          \
    (GLenum target, GLenum attachment, GLenum tex_target, GLuint texture, GLint level),            \
    (target, attachment, tex_target, texture, level))                                              \
  X(void, framebuffer_texture_layer, glFramebufferTextureLayer,                                    \
    (GLenum target, GLenum attachment, GLuint texture, GLint level, GLint layer),                  \
    (target, attachment, texture, level, layer))                                                   \
  X(void, framebuffer_renderbuffer, glFramebufferRenderbuffer,                                     \
    (GLenum target, GLenum attachment, GLenum renderbuffer_target, GLuint renderbuffer),           \
    (target, attachment, renderbuffer_target, renderbuffer))                                       \
  X(GLenum, check_framebuffer_status, glCheckFramebufferStatus, (GLenum target), (target))         \
  X(void, bind_renderbuffer, glBindRenderbuffer, (GLenum target, GLuint renderbuffer),             \
    (target, renderbuffer))                                                                        \
  X(void, renderbuffer_storage, glRenderbufferStorage,                                             \
    (GLenum target, GLenum internal_format, GLsizei width, GLsizei height),                        \
    (target, internal_format, width, height))                                                      \
  X(void, blit_framebuffer, glBlitFramebuffer,                                                     \
    (GLint src_x0, GLint src_y0, GLint src_x1, GLint src_y1, GLint dst_x0, GLint dst_y0,           \
     GLint dst_x1, GLint dst_y1, GLbitfield mask, GLenum filter),                                  \
    (src_x0, src_y0, src_x1, src_y1, dst_x0, dst_y0, dst_x1, dst_y1, mask, filter))                \
  X(void, viewport, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height),                 \
    (x, y, width, height))                                                                         \
  X(void, scissor, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height),                   \
    (x, y, width, height))                                                                         \
  X(void, enable, glEnable, (GLenum cap), (cap))                                                   \
  X(void, disable, glDisable, (GLenum cap), (cap))                                                 \
  X(void, depth_mask, glDepthMask, (GLboolean flag), (flag))                                       \
  X(void, depth_func, glDepthFunc, (GLenum func), (func))                                          \
  X(void, color_mask, glColorMask, (GLboolean r, GLboolean g, GLboolean b, GLboolean a),           \
    (r, g, b, a))                                                                                  \
  X(void, clear_color, glClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))   \
  X(void, clear, glClear, (GLbitfield mask), (mask))                                               \
  X(void, blend_func, glBlendFunc, (GLenum src, GLenum dst), (src, dst))                           \
  X(void, blend_func_separate, glBlendFuncSeparate,                                                \
    (GLenum src_rgb, GLenum dst_rgb, GLenum src_alpha, GLenum dst_alpha),                          \
    (src_rgb, dst_rgb, src_alpha, dst_alpha))                                                      \
  X(void, blend_equation, glBlendEquation, (GLenum mode), (mode))                                  \
  X(void, blend_color, glBlendColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))   \
  X(void, blend_barrier_khr, glBlendBarrierKHR, (), ())                                            \
  X(GLuint, create_shader, glCreateShader, (GLenum type), (type))                                  \
  X(void, compile_shader, glCompileShader, (GLuint shader), (shader))                              \
  X(void, delete_shader, glDeleteShader, (GLuint shader), (shader))                                \
  X(GLuint, create_program, glCreateProgram, (), ())                                               \
  X(void, attach_shader, glAttachShader, (GLuint program, GLuint shader), (program, shader))       \
  X(void, detach_shader, glDetachShader, (GLuint program, GLuint shader), (program, shader))       \
  X(void, program_parameter_i, glProgramParameteri, (GLuint program, GLenum pname, GLint value),   \
    (program, pname, value))                                                                       \
  X(void, link_program, glLinkProgram, (GLuint program), (program))                                \
  X(void, delete_program, glDeleteProgram, (GLuint program), (program))                            \
  X(void, use_program, glUseProgram, (GLuint program), (program))                                  \
  X(void, uniform_1i, glUniform1i, (GLint location, GLint v0), (location, v0))                     \
  X(void, uniform_1f, glUniform1f, (GLint location, GLfloat v0), (location, v0))                   \
  X(void, uniform_4f, glUniform4f,                                                                 \
    (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3), (location, v0, v1, v2, v3))  \
  X(void, bind_buffer, glBindBuffer, (GLenum target, GLuint buffer), (target, buffer))             \
  X(void, buffer_data, glBufferData,                                                               \
    (GLenum target, GLsizeiptr size, const void* data, GLenum usage), (target, size, data, usage)) \
  X(void, buffer_sub_data, glBufferSubData,                                                        \
    (GLenum target, GLintptr offset, GLsizeiptr size, const void* data),                           \
    (target, offset, size, data))                                                                  \
  X(void*, map_buffer_range, glMapBufferRange,                                                     \
    (GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access),                        \
    (target, offset, length, access))                                                              \
  X(GLboolean, unmap_buffer, glUnmapBuffer, (GLenum target), (target))                             \
  X(void, pixel_store_i, glPixelStorei, (GLenum pname, GLint param), (pname, param))               \
  X(void, bind_vertex_array, glBindVertexArray, (GLuint array), (array))                           \
  X(void, enable_vertex_attrib_array, glEnableVertexAttribArray, (GLuint index), (index))          \
  X(void, disable_vertex_attrib_array, glDisableVertexAttribArray, (GLuint index), (index))        \
  X(void, vertex_attrib_divisor, glVertexAttribDivisor, (GLuint index, GLuint divisor),            \
    (index, divisor))                                                                              \
  X(void, draw_arrays, glDrawArrays, (GLenum mode, GLint first, GLsizei count),                    \
    (mode, first, count))                                                                          \
  X(void, begin_query, glBeginQuery, (GLenum target, GLuint id), (target, id))                     \
  X(void, end_query, glEndQuery, (GLenum target), (target))                                        \
  X(void, pop_group_marker_ext, glPopGroupMarkerEXT, (), ())                                       \
  X(void, pop_debug_group_khr, glPopDebugGroupKHR, (), ())                                         \
  X(void, get_framebuffer_attachment_parameter_iv, glGetFramebufferAttachmentParameteriv,          \
    (GLenum target, GLenum attachment, GLenum pname, GLint * params),                              \
    (target, attachment, pname, params))                                                           \
  X(void, get_renderbuffer_parameter_iv, glGetRenderbufferParameteriv,                             \
    (GLenum target, GLenum pname, GLint * params), (target, pname, params))

// Operations with a friendlier shape (ids and texts returned as values, buffer offsets as
// integers) or whose entry point differs between desktop GL and GL ES; the loader implements
// each by hand. The GL entry point names the operation in logs and messages.
#define VX_GL_CUSTOM_OPERATIONS(X)                                                                 \
  X(void, get_integer_v, glGetIntegerv, (GLenum pname, std::span<GLint> result), (pname, result))  \
  X(std::string, get_string, glGetString, (GLenum name), (name))                                   \
  X(std::string, get_string_i, glGetStringi, (GLenum name, GLuint index), (name, index))           \
  X(std::vector<vexil::gl::DebugMessage>, get_debug_messages, glGetDebugMessageLog, (), ())        \
  X(std::vector<GLuint>, gen_textures, glGenTextures, (GLsizei n), (n))                            \
  X(void, delete_textures, glDeleteTextures, (std::span<const GLuint> ids), (ids))                 \
  X(void, tex_sub_image_2d_pbo, glTexSubImage2D,                                                   \
    (GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,   \
     GLenum type, size_t offset),                                                                  \
    (target, level, x, y, width, height, format, type, offset))                                    \
  X(void, tex_sub_image_3d_pbo, glTexSubImage3D,                                                   \
    (GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei width, GLsizei height,         \
     GLsizei depth, GLenum format, GLenum type, size_t offset),                                    \
    (target, level, x, y, z, width, height, depth, format, type, offset))                          \
  X(std::vector<GLuint>, gen_framebuffers, glGenFramebuffers, (GLsizei n), (n))                    \
  X(void, delete_framebuffers, glDeleteFramebuffers, (std::span<const GLuint> ids), (ids))         \
  X(std::vector<GLuint>, gen_renderbuffers, glGenRenderbuffers, (GLsizei n), (n))                  \
  X(void, delete_renderbuffers, glDeleteRenderbuffers, (std::span<const GLuint> ids), (ids))       \
  X(void, invalidate_framebuffer, glInvalidateFramebuffer,                                         \
    (GLenum target, std::span<const GLenum> attachments), (target, attachments))                   \
  X(void, clear_depth, glClearDepth, (GLdouble depth), (depth))                                    \
  X(void, shader_source, glShaderSource, (GLuint shader, std::string_view source),                 \
    (shader, source))                                                                              \
  X(GLint, get_shader_iv, glGetShaderiv, (GLuint shader, GLenum pname), (shader, pname))           \
  X(std::string, get_shader_info_log, glGetShaderInfoLog, (GLuint shader), (shader))               \
  X(void, bind_attrib_location, glBindAttribLocation,                                              \
    (GLuint program, GLuint index, std::string_view name), (program, index, name))                 \
  X(GLint, get_program_iv, glGetProgramiv, (GLuint program, GLenum pname), (program, pname))       \
  X(std::string, get_program_info_log, glGetProgramInfoLog, (GLuint program), (program))           \
  X(vexil::gl::ProgramBinary, get_program_binary, glGetProgramBinary, (GLuint program), (program)) \
  X(void, program_binary, glProgramBinary,                                                         \
    (GLuint program, GLenum format, std::span<const uint8_t> binary), (program, format, binary))   \
  X(GLint, get_uniform_location, glGetUniformLocation, (GLuint program, std::string_view name),    \
    (program, name))                                                                               \
  X(void, uniform_matrix_4fv, glUniformMatrix4fv,                                                  \
    (GLint location, GLboolean transpose, std::span<const GLfloat> values),                        \
    (location, transpose, values))                                                                 \
  X(std::vector<GLuint>, gen_buffers, glGenBuffers, (GLsizei n), (n))                              \
  X(void, delete_buffers, glDeleteBuffers, (std::span<const GLuint> ids), (ids))                   \
  X(void*, map_buffer, glMapBuffer, (GLenum target, GLenum access), (target, access))              \
  X(void, read_pixels_into_buffer, glReadPixels,                                                   \
    (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,                  \
     std::span<uint8_t> destination),                                                              \
    (x, y, width, height, format, type, destination))                                              \
  X(void, read_pixels_into_pbo, glReadPixels,                                                      \
    (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, size_t offset),  \
    (x, y, width, height, format, type, offset))                                                   \
  X(std::vector<GLuint>, gen_vertex_arrays, glGenVertexArrays, (GLsizei n), (n))                   \
  X(void, delete_vertex_arrays, glDeleteVertexArrays, (std::span<const GLuint> ids), (ids))        \
  X(void, vertex_attrib_pointer, glVertexAttribPointer,                                            \
    (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,                  \
     uint32_t offset),                                                                             \
    (index, size, type, normalized, stride, offset))                                               \
  X(void, vertex_attrib_i_pointer, glVertexAttribIPointer,                                         \
    (GLuint index, GLint size, GLenum type, GLsizei stride, uint32_t offset),                      \
    (index, size, type, stride, offset))                                                           \
  X(void, draw_elements, glDrawElements,                                                           \
    (GLenum mode, GLsizei count, GLenum type, uint32_t index_offset),                              \
    (mode, count, type, index_offset))                                                             \
  X(void, draw_elements_instanced, glDrawElementsInstanced,                                        \
    (GLenum mode, GLsizei count, GLenum type, uint32_t index_offset, GLsizei instance_count),      \
    (mode, count, type, index_offset, instance_count))                                             \
  X(std::vector<GLuint>, gen_queries, glGenQueries, (GLsizei n), (n))                              \
  X(void, delete_queries, glDeleteQueries, (std::span<const GLuint> ids), (ids))                   \
  X(GLuint64, get_query_object_ui64v, glGetQueryObjectui64v, (GLuint id, GLenum pname),            \
    (id, pname))                                                                                   \
  X(void, push_group_marker_ext, glPushGroupMarkerEXT, (std::string_view marker), (marker))        \
  X(void, insert_event_marker_ext, glInsertEventMarkerEXT, (std::string_view marker), (marker))    \
  X(void, push_debug_group_khr, glPushDebugGroupKHR,                                               \
    (GLenum source, GLuint id, std::string_view message), (source, id, message))                   \
  X(void, debug_message_insert_khr, glDebugMessageInsertKHR,                                       \
    (GLenum source, GLenum type, GLuint id, GLenum severity, std::string_view message),            \
    (source, type, id, severity, message))

// Every operation of the table, direct ones first.
#define VX_GL_OPERATIONS(X) VX_GL_DIRECT_OPERATIONS(X) VX_GL_CUSTOM_OPERATIONS(X)

namespace vexil::gl {

// One message drained from the driver's debug-message log.
struct DebugMessage {
  // Owned text, so a DebugMessage stays valid after later calls to get_debug_messages and after
  // the table is gone. GL removes messages from its log as they are read, so this is the copy a
  // caller must keep if it wants to report the text later. The field comes first in the struct
  // while debug_message_insert_khr takes its text last, so a positional initialiser does not
  // follow that call's argument order.
  std::string message;
  // Who raised the message, as one of the GL_DEBUG_SOURCE_ enumerants, for example the API, the
  // shader compiler or the application. Groups and messages added through push_debug_group_khr or
  // debug_message_insert_khr carry the source given in that call, so a reader of the log can tell
  // them from the driver's own. GL has no source with the value 0, so the default marks a field
  // that was not filled in.
  GLenum source = 0;
  // Kind of event, one of the GL_DEBUG_TYPE_ enumerants, such as error, performance or marker.
  // Opening or closing a debug group also produces a message, with the push-group or pop-group
  // type; push_debug_group_khr has no type parameter because GL sets it itself. Code that treats
  // each drained message as a problem would therefore report plain group markers, so test the type
  // first. As with the source, 0 is not a GL value here and means unset.
  GLenum type = 0;
  // Number of the message within its source and type. The same id under another pair may mean
  // something unrelated, so filter or deduplicate on the three together. Ids of driver messages
  // are chosen by the implementation and can differ between vendors. Unlike the enumerant fields
  // around it, 0 is an ordinary id and cannot be used to detect an unfilled message. GLuint and
  // GLenum are both unsigned int in GL, so swapping id with type or severity compiles without a
  // diagnostic.
  GLuint id = 0;
  // Compare for equality, not with < or >, because the enumerants are not in order of importance.
  // GL_DEBUG_SEVERITY_HIGH is 0x9146, MEDIUM 0x9147 and LOW 0x9148, so the most serious has the
  // smallest value of these three, and NOTIFICATION at 0x826B lies below them. A test such as
  // severity >= MEDIUM would accept low messages and miss high ones. The unset value 0 matches
  // none of the four, so a switch needs a default branch to cover it.
  GLenum severity = 0;
};

// A linked program's binary as the driver hands it out.
struct ProgramBinary {
  // Opaque driver data; the vector converts directly to the span that program_binary takes. GL
  // lets a driver refuse a binary, for example after a driver or hardware change, so code that
  // loads a stored one must check the link status through get_program_iv and be ready to build the
  // program from source. Storing the bytes alone is not enough, since loading them also needs the
  // format below. A default-constructed ProgramBinary has no bytes, so test for empty before
  // storing or loading it.
  std::vector<uint8_t> bytes;
  // Driver-specific token that tells glProgramBinary how to read the bytes. glGetProgramBinary
  // returns it in the same call, and it has to be saved and restored with them. Mind the order:
  // the struct holds bytes then format, while program_binary takes the format before the binary.
  // GL lists the tokens a driver accepts under GL_PROGRAM_BINARY_FORMATS, and that list can be
  // empty, in which case no binary can be loaded. The 0 here is just the unset state.
  GLenum format = 0;
};

// Names every operation of the table, in list order.
enum class GlOp : uint16_t {
// Keeps the second argument of each list entry and drops the other four. The scoped enum matters:
// names such as clear, enable or flush stay behind GlOp:: and do not clash with other names in the
// namespace. Two entries with the same operation name would be a duplicate enumerator and fail to
// compile, whereas two entries may share a GL entry point, as tex_sub_image_2d and
// tex_sub_image_2d_pbo do. The comma left after the last enumerator is legal C++.
#define VX_GL_OP_ENUM(Ret, name, GlName, Params, Args) name,
  // Numbering starts at 0 and has no gaps: get_error is 0, flush 1, finish 2,
  // provoking_vertex_angle 3, active_texture 4 and bind_texture 5. The custom operations continue
  // after the last direct one. These values index the string arrays behind gl_op_entry_point and
  // gl_op_name, so giving an enumerator an explicit value would break the lookup. Inserting or
  // moving an entry shifts the values after it, so do not store the numbers or exchange them
  // between builds. The uint16_t base allows values up to 65535.
  VX_GL_OPERATIONS(VX_GL_OP_ENUM)
#undef VX_GL_OP_ENUM
};

// Counts the list at compile time: each entry expands to +1, so a list of three would give 0 +1 +1
// +1, which is 3. The leading 0 keeps the expression valid even for an empty list, and the lone
// semicolon below ends the declaration after the expansion. Valid GlOp values run from 0 to
// GL_OP_COUNT - 1, so an array of this size has one slot per operation. As a separate constant and
// not an enumerator, it does not need a case in a switch over GlOp and cannot be passed as one
// without a cast.
inline constexpr size_t GL_OP_COUNT = 0
#define VX_GL_OP_COUNT(Ret, name, GlName, Params, Args) +1
    VX_GL_OPERATIONS(VX_GL_OP_COUNT)
#undef VX_GL_OP_COUNT
    ;

// The GL entry point of an operation ("glBindTexture"), used in logs and fatal messages.
std::string_view gl_op_entry_point(GlOp op);
// The operation's own name ("bind_texture").
std::string_view gl_op_name(GlOp op);

// Interface with one pure virtual method per list entry, plus kind(). Object names returned by the
// gen_ operations are plain integers: dropping the vector frees nothing in GL, so each name has to
// go to the matching delete_ operation. Spans and string views passed in are borrowed, so the
// caller keeps their storage alive for the call. With a table that reaches a real driver, calls
// act on the context current on the calling thread, so the right context must be made current
// first.
class GlFunctionTable {
 public:
  // Virtual so that destroying a concrete table through a GlFunctionTable pointer runs the derived
  // destructor and releases what that table holds. The base has no data members and makes no GL
  // calls here, so it does not delete GL objects that are still alive. Their owners must call the
  // delete_ operations while the table exists and its context is current.
  virtual ~GlFunctionTable() = default;

  // Desktop GL or GL ES, fixed when the context was made.
  virtual ContextKind kind() const = 0;

// Params already includes its parentheses, so writing it straight after the name gives a full
// signature: the bind_texture entry becomes virtual void bind_texture (GLenum target, GLuint
// texture) = 0. The parentheses also shield the commas between parameters from the preprocessor,
// which would otherwise see extra macro arguments. The return type has no such shield, so a type
// with a comma in it, such as a std::pair, needs an alias before it can go in the list. Args is
// unused here; it suits expansions that pass the same parameters on to another call.
#define VX_GL_DECLARE_PURE(Ret, name, GlName, Params, Args) virtual Ret name Params = 0;
  // A new entry leaves a concrete table abstract until it overrides the operation, so an omission
  // shows up as a compile error where the table is created. A string_view argument need not end in
  // a null byte, while glGetUniformLocation and glBindAttribLocation expect one, so an
  // implementation has to pass them a terminated copy. The _pbo variants take a byte offset into
  // the bound pixel buffer and the plain tex_sub_image ones a pointer; GL itself uses one
  // parameter for both and decides by whether an unpack buffer is bound.
  VX_GL_OPERATIONS(VX_GL_DECLARE_PURE)
#undef VX_GL_DECLARE_PURE
};

// Shared by the device, the GPU profiler, markers and the host; the last holder frees the table.
using SharedGl = std::shared_ptr<GlFunctionTable>;

// One value of glGetIntegerv, 0 when the driver writes nothing.
GLint get_integer(GlFunctionTable& gl, GLenum pname);

// Every GL_EXTENSIONS entry, in index order.
std::vector<std::string> get_extensions(GlFunctionTable& gl);

}  // namespace vexil::gl
