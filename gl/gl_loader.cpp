/*
 * Resolves the GL entry points once into a struct of raw function pointers and implements the
 * operation table on top of them. The macro lists generate the pointer fields, the loading code
 * and the plain pass-through operations, while operations that need sizes, strings or scratch
 * memory are written by hand. A pointer may stay null after loading: require checks it at the
 * moment of the call, so a context without some entry point fails only when that one is used.
 * Apart from the context kind the table caches no GL state and reads bindings back from the driver
 * when it needs them.
 */
#include "gl/gl_loader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

#include "base/fatal.h"

// Entry points that only the hand-written operations call.
//   X(return type, GL entry point, (parameters))
#define VX_GL_RAW_ENTRY_POINTS(X)                                                          \
  X(void, glGetIntegerv, (GLenum, GLint*))                                                 \
  X(const GLubyte*, glGetString, (GLenum))                                                 \
  X(const GLubyte*, glGetStringi, (GLenum, GLuint))                                        \
  X(GLuint, glGetDebugMessageLogKHR,                                                       \
    (GLuint, GLsizei, GLenum*, GLenum*, GLuint*, GLenum*, GLsizei*, GLchar*))              \
  X(void, glGenTextures, (GLsizei, GLuint*))                                               \
  X(void, glDeleteTextures, (GLsizei, const GLuint*))                                      \
  X(void, glGenFramebuffers, (GLsizei, GLuint*))                                           \
  X(void, glDeleteFramebuffers, (GLsizei, const GLuint*))                                  \
  X(void, glGenRenderbuffers, (GLsizei, GLuint*))                                          \
  X(void, glDeleteRenderbuffers, (GLsizei, const GLuint*))                                 \
  X(void, glGenBuffers, (GLsizei, GLuint*))                                                \
  X(void, glDeleteBuffers, (GLsizei, const GLuint*))                                       \
  X(void, glGenVertexArrays, (GLsizei, GLuint*))                                           \
  X(void, glDeleteVertexArrays, (GLsizei, const GLuint*))                                  \
  X(void, glGenQueries, (GLsizei, GLuint*))                                                \
  X(void, glDeleteQueries, (GLsizei, const GLuint*))                                       \
  X(void, glInvalidateFramebuffer, (GLenum, GLsizei, const GLenum*))                       \
  X(void, glClearDepth, (GLdouble))                                                        \
  X(void, glClearDepthf, (GLfloat))                                                        \
  X(void, glShaderSource, (GLuint, GLsizei, const GLchar* const*, const GLint*))           \
  X(void, glGetShaderiv, (GLuint, GLenum, GLint*))                                         \
  X(void, glGetShaderInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                        \
  X(void, glBindAttribLocation, (GLuint, GLuint, const GLchar*))                           \
  X(void, glGetProgramiv, (GLuint, GLenum, GLint*))                                        \
  X(void, glGetProgramInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                       \
  X(void, glGetProgramBinary, (GLuint, GLsizei, GLsizei*, GLenum*, void*))                 \
  X(void, glProgramBinary, (GLuint, GLenum, const void*, GLsizei))                         \
  X(GLint, glGetUniformLocation, (GLuint, const GLchar*))                                  \
  X(void, glUniformMatrix4fv, (GLint, GLsizei, GLboolean, const GLfloat*))                 \
  X(void*, glMapBuffer, (GLenum, GLenum))                                                  \
  X(void, glGetBufferParameteriv, (GLenum, GLenum, GLint*))                                \
  X(void, glReadPixels, (GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*))           \
  X(void, glVertexAttribPointer, (GLuint, GLint, GLenum, GLboolean, GLsizei, const void*)) \
  X(void, glVertexAttribIPointer, (GLuint, GLint, GLenum, GLsizei, const void*))           \
  X(void, glDrawElements, (GLenum, GLsizei, GLenum, const void*))                          \
  X(void, glDrawElementsInstanced, (GLenum, GLsizei, GLenum, const void*, GLsizei))        \
  X(void, glGetQueryObjectui64v, (GLuint, GLenum, GLuint64*))                              \
  X(void, glPushGroupMarkerEXT, (GLsizei, const GLchar*))                                  \
  X(void, glInsertEventMarkerEXT, (GLsizei, const GLchar*))                                \
  X(void, glPushDebugGroupKHR, (GLenum, GLuint, GLsizei, const GLchar*))                   \
  X(void, glDebugMessageInsertKHR, (GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar*))

namespace vexil::gl {

namespace {

// One row of the rename table. The first name is the spelling used in the operation lists; the
// other two are what to look up first on each kind of context.
struct FlavourName {
  std::string_view entry_point;
  std::string_view desktop;
  std::string_view es;
};

// Desktop GL has the debug entry points in core without the suffix; GL ES names the 64-bit
// query result and image copies after their extensions.
constexpr std::array<FlavourName, 6> kFlavourNames = {{
    {"glPushDebugGroupKHR", "glPushDebugGroup", "glPushDebugGroupKHR"},
    {"glPopDebugGroupKHR", "glPopDebugGroup", "glPopDebugGroupKHR"},
    {"glDebugMessageInsertKHR", "glDebugMessageInsert", "glDebugMessageInsertKHR"},
    {"glGetDebugMessageLogKHR", "glGetDebugMessageLog", "glGetDebugMessageLogKHR"},
    {"glGetQueryObjectui64v", "glGetQueryObjectui64v", "glGetQueryObjectui64vEXT"},
    {"glCopyImageSubData", "glCopyImageSubData", "glCopyImageSubDataEXT"},
}};

// Must not return: require relies on this to hand back only non-null pointers.
[[noreturn]] void missing_entry_point(const char* name) {
  fatalf("GL entry point {} is missing from this context", name);
}

// Returns the pointer unchanged, so a call can be written straight behind it: require(p,
// "glX")(args). F is deduced as the exact function pointer type, so the compiler still checks the
// arguments.
template <typename F>
F require(F f, const char* name) {
  if (!f) missing_entry_point(name);
  return f;
}

// GLsizei is a signed 32-bit integer, so a size above 2147483647 would change its value in the
// cast; it is fatal instead. The result is therefore never negative. The operations also use it
// for counts of ids, attachments and matrices.
GLsizei gl_length(size_t size, const char* what) {
  if (size > static_cast<size_t>(INT_MAX))
    fatalf("{}: {} bytes do not fit a GL length", what, size);
  return static_cast<GLsizei>(size);
}

// Values per pixel, or 0 for a format not listed. read_pixels_into_buffer multiplies this by
// bytes_of and treats a product of 0 as unsupported, so a new format needs a case here before it
// can be read into memory.
size_t components_of(GLenum format) {
  switch (format) {
    case RGBA:
    case BGRA:
    case RGBA_INTEGER: return 4;
    case RGB: return 3;
    case RG:
    case RG_INTEGER:
    case DEPTH_STENCIL: return 2;
    case RED:
    case ALPHA:
    case LUMINANCE:
    case DEPTH_COMPONENT:
    case RED_INTEGER: return 1;
    default: return 0;
  }
}

// Bytes of one component. Packed types such as UNSIGNED_INT_24_8 hold several components in one
// value, so they have no per-component size and fall to 0.
size_t bytes_of(GLenum type) {
  switch (type) {
    case UNSIGNED_BYTE:
    case BYTE: return 1;
    case UNSIGNED_SHORT:
    case SHORT:
    case HALF_FLOAT: return 2;
    case UNSIGNED_INT:
    case INT:
    case FLOAT: return 4;
    default: return 0;
  }
}

// The innermost table, which calls the driver. raw_ is written only in the constructor and only
// read afterwards.
class LoadedGlTable final : public GlFunctionTable {
 public:
  // Looks up every listed entry point right away. get_proc_address is used only during
  // construction, so it need not outlive it.
  LoadedGlTable(ContextKind kind, const GetProcAddress& get_proc_address) : kind_(kind) {
    // Asks for the flavour's name first and for the list's name only if the two differ. On desktop
    // GL "glPushDebugGroupKHR" tries "glPushDebugGroup", then "glPushDebugGroupKHR"; "glGetString"
    // has no row, so a null result is final after one lookup.
    auto resolve = [&](const char* name) -> void* {
      // Copied into a string because a string_view does not promise the terminator that c_str
      // gives.
      std::string first(flavour_entry_point(name, kind));
      if (void* p = get_proc_address(first.c_str())) return p;
      return first == name ? nullptr : get_proc_address(name);
    };
// The cast takes its type from the field, so each signature is written only once, in the list. A
// null address stays a null function pointer.
#define VX_GL_LOAD_DIRECT(Ret, name, GlName, Params, Args) \
  raw_.GlName = reinterpret_cast<decltype(raw_.GlName)>(resolve(#GlName));
    VX_GL_DIRECT_OPERATIONS(VX_GL_LOAD_DIRECT)
#undef VX_GL_LOAD_DIRECT
#define VX_GL_LOAD_RAW(Ret, GlName, Params) \
  raw_.GlName = reinterpret_cast<decltype(raw_.GlName)>(resolve(#GlName));
    VX_GL_RAW_ENTRY_POINTS(VX_GL_LOAD_RAW)
#undef VX_GL_LOAD_RAW
  }

  ContextKind kind() const override { return kind_; }

// Args is a parenthesised argument list, so it becomes the call on the pointer that require
// returns. Returning a void expression from a void function is valid, so one body serves every
// return type.
#define VX_GL_CALL_DIRECT(Ret, name, GlName, Params, Args) \
  Ret name Params override { return require(raw_.GlName, #GlName) Args; }
  VX_GL_DIRECT_OPERATIONS(VX_GL_CALL_DIRECT)
#undef VX_GL_CALL_DIRECT

  void get_integer_v(GLenum pname, std::span<GLint> result) override {
    auto get = require(raw_.glGetIntegerv, "glGetIntegerv");
    // The driver writes as many values as the query has, whatever the caller's span holds, so
    // it writes into scratch that fits every query and only the span's share is copied out.
    size_t needed = 16;
    // These two lists have a driver-dependent length, so their count is queried before the scratch
    // is sized. With 20 formats and a span of 4, needed is max(16, 4, 20) = 20 and the caller gets
    // the first 4.
    GLint list_count = 0;
    if (pname == COMPRESSED_TEXTURE_FORMATS) get(NUM_COMPRESSED_TEXTURE_FORMATS, &list_count);
    if (pname == PROGRAM_BINARY_FORMATS) get(NUM_PROGRAM_BINARY_FORMATS, &list_count);
    // Clamping at 0 before the cast matters: a negative count would become a huge size_t.
    needed = std::max({needed, result.size(), static_cast<size_t>(std::max(list_count, 0))});
    std::vector<GLint> scratch(needed, 0);
    // Seeds the scratch with the caller's values, so that a query the driver rejects without
    // writing leaves the span as it was.
    std::copy(result.begin(), result.end(), scratch.begin());
    get(pname, scratch.data());
    // needed is at least result.size(), so this copy stays inside the scratch.
    std::copy_n(scratch.begin(), result.size(), result.begin());
  }

  // glGetString returns null on an error, and a std::string must not be built from null, so that
  // case becomes an empty string. The text is copied out of the driver's storage.
  std::string get_string(GLenum name) override {
    const GLubyte* s = require(raw_.glGetString, "glGetString")(name);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  // An index past the end makes GL return null, which comes back as an empty string, like a failed
  // get_string.
  std::string get_string_i(GLenum name, GLuint index) override {
    const GLubyte* s = require(raw_.glGetStringi, "glGetStringi")(name, index);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  // Empties the driver's message log in batches. Reading a message removes it from the log, so a
  // second call returns only what has arrived since.
  std::vector<DebugMessage> get_debug_messages() override {
    auto drain = require(raw_.glGetDebugMessageLogKHR, "glGetDebugMessageLog");
    GLint max_length = 0;
    require(raw_.glGetIntegerv, "glGetIntegerv")(MAX_DEBUG_MESSAGE_LENGTH, &max_length);
    // A failed query leaves 0 here; the fallback keeps the text buffer from being empty.
    if (max_length <= 0) max_length = 1024;
    constexpr GLuint kBatch = 64;
    std::vector<GLenum> sources(kBatch), types(kBatch), severities(kBatch);
    std::vector<GLuint> ids(kBatch);
    std::vector<GLsizei> lengths(kBatch);
    // Room for a full batch of messages of maximum length, so the text space does not limit how
    // many a batch returns.
    std::vector<GLchar> text(static_cast<size_t>(kBatch) * static_cast<size_t>(max_length));
    std::vector<DebugMessage> out;
    for (;;) {
      GLuint n = drain(kBatch, gl_length(text.size(), "glGetDebugMessageLog"), sources.data(),
                       types.data(), ids.data(), severities.data(), lengths.data(), text.data());
      // The count of 0 is the only way out of the loop; a batch with fewer than 64 messages still
      // leads to one more call.
      if (n == 0) break;
      // The driver packs the texts of a batch back to back, so each one starts where the previous
      // one ended.
      size_t offset = 0;
      // The second bound keeps the index inside the arrays even if the reported count exceeds the
      // batch.
      for (GLuint i = 0; i < n && i < kBatch; ++i) {
        size_t length = lengths[i] > 0 ? static_cast<size_t>(lengths[i]) : 0;
        // Limits a reported length to the bytes left in the buffer. This also keeps offset at or
        // below text.size(), so the subtraction cannot wrap.
        length = std::min(length, text.size() - offset);
        // The reported length counts the terminating NUL.
        size_t chars = length > 0 && text[offset + length - 1] == '\0' ? length - 1 : length;
        out.push_back({std::string(text.data() + offset, chars), sources[i], types[i], ids[i],
                       severities[i]});
        // Steps by length, not by chars, to pass the NUL as well: "abc" is reported as 4, stored
        // as 3 characters, and the next text starts 4 bytes on.
        offset += length;
      }
    }
    return out;
  }

// A count of 0 or less yields an empty list without touching GL, so a negative n never reaches the
// size_t cast. The ids start as 0, which names no generated object, in case the driver writes
// nothing. Deleting an empty span returns before require, so it works even where the entry point
// is absent.
#define VX_GL_GEN_DELETE(gen, del, raw_gen, raw_del)                              \
  std::vector<GLuint> gen(GLsizei n) override {                                   \
    if (n <= 0) return {};                                                        \
    std::vector<GLuint> ids(static_cast<size_t>(n), 0);                           \
    require(raw_.raw_gen, #raw_gen)(n, ids.data());                               \
    return ids;                                                                   \
  }                                                                               \
  void del(std::span<const GLuint> ids) override {                                \
    if (ids.empty()) return;                                                      \
    require(raw_.raw_del, #raw_del)(gl_length(ids.size(), #raw_del), ids.data()); \
  }
  VX_GL_GEN_DELETE(gen_textures, delete_textures, glGenTextures, glDeleteTextures)
  VX_GL_GEN_DELETE(gen_framebuffers, delete_framebuffers, glGenFramebuffers, glDeleteFramebuffers)
  VX_GL_GEN_DELETE(gen_renderbuffers, delete_renderbuffers, glGenRenderbuffers,
                   glDeleteRenderbuffers)
  VX_GL_GEN_DELETE(gen_buffers, delete_buffers, glGenBuffers, glDeleteBuffers)
  VX_GL_GEN_DELETE(gen_vertex_arrays, delete_vertex_arrays, glGenVertexArrays, glDeleteVertexArrays)
  VX_GL_GEN_DELETE(gen_queries, delete_queries, glGenQueries, glDeleteQueries)
#undef VX_GL_GEN_DELETE

  void tex_sub_image_2d_pbo(GLenum target, GLint level, GLint x, GLint y, GLsizei width,
                            GLsizei height, GLenum format, GLenum type, size_t offset) override {
    // While a pixel-unpack buffer is bound, GL takes the last argument as a byte offset into it.
    // The caller must have bound one; otherwise GL would read from the offset as if it were a
    // memory address.
    require(raw_.glTexSubImage2D, "glTexSubImage2D")(target, level, x, y, width, height, format,
                                                     type, offset_pointer(offset));
  }

  void tex_sub_image_3d_pbo(GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei width,
                            GLsizei height, GLsizei depth, GLenum format, GLenum type,
                            size_t offset) override {
    // Needs a bound pixel-unpack buffer for the same reason as the 2D variant.
    require(raw_.glTexSubImage3D, "glTexSubImage3D")(target, level, x, y, z, width, height, depth,
                                                     format, type, offset_pointer(offset));
  }

  void invalidate_framebuffer(GLenum target, std::span<const GLenum> attachments) override {
    require(raw_.glInvalidateFramebuffer, "glInvalidateFramebuffer")(
        target, gl_length(attachments.size(), "glInvalidateFramebuffer"), attachments.data());
  }

  // GL ES has only the float form, so depth is narrowed there; desktop GL keeps the double.
  void clear_depth(GLdouble depth) override {
    if (kind_ == ContextKind::Gles) {
      require(raw_.glClearDepthf, "glClearDepthf")(static_cast<GLfloat>(depth));
    } else {
      require(raw_.glClearDepth, "glClearDepth")(depth);
    }
  }

  void shader_source(GLuint shader, std::string_view source) override {
    const GLchar* text = source.data();
    GLint length = gl_length(source.size(), "glShaderSource");
    // Passing the length lets the source be a view without a terminator. GL copies the text during
    // the call, so the view need not live longer.
    require(raw_.glShaderSource, "glShaderSource")(shader, 1, &text, &length);
  }

  // The value starts at 0 and stays so if GL rejects the query, so a failed COMPILE_STATUS query
  // reads as not compiled.
  GLint get_shader_iv(GLuint shader, GLenum pname) override {
    GLint value = 0;
    require(raw_.glGetShaderiv, "glGetShaderiv")(shader, pname, &value);
    return value;
  }

  // Two steps: the length query sizes the buffer, then info_log fetches the text through the
  // callback.
  std::string get_shader_info_log(GLuint shader) override {
    return info_log(
        get_shader_iv(shader, INFO_LOG_LENGTH), [&](GLsizei size, GLsizei* written, GLchar* out) {
          require(raw_.glGetShaderInfoLog, "glGetShaderInfoLog")(shader, size, written, out);
        });
  }

  // This entry point has no length parameter, hence the terminated copy. The binding takes effect
  // at the program's next link, so it must be made before linking.
  void bind_attrib_location(GLuint program, GLuint index, std::string_view name) override {
    std::string terminated(name);
    require(raw_.glBindAttribLocation, "glBindAttribLocation")(program, index, terminated.c_str());
  }

  GLint get_program_iv(GLuint program, GLenum pname) override {
    GLint value = 0;
    require(raw_.glGetProgramiv, "glGetProgramiv")(program, pname, &value);
    return value;
  }

  std::string get_program_info_log(GLuint program) override {
    return info_log(
        get_program_iv(program, INFO_LOG_LENGTH), [&](GLsizei size, GLsizei* written, GLchar* out) {
          require(raw_.glGetProgramInfoLog, "glGetProgramInfoLog")(program, size, written, out);
        });
  }

  // Returns empty bytes if the program has no binary to offer or the fetch fails, so callers
  // should test bytes before using format.
  ProgramBinary get_program_binary(GLuint program) override {
    GLint length = get_program_iv(program, PROGRAM_BINARY_LENGTH);
    ProgramBinary binary;
    if (length <= 0) return binary;
    binary.bytes.resize(static_cast<size_t>(length));
    GLsizei written = 0;
    require(raw_.glGetProgramBinary, "glGetProgramBinary")(program, length, &written,
                                                           &binary.format, binary.bytes.data());
    // Keeps only what the driver wrote. written stays 0 when the call fails, which shrinks the
    // buffer to nothing rather than leaving zero bytes that look like a binary.
    binary.bytes.resize(static_cast<size_t>(std::clamp<GLsizei>(written, 0, length)));
    return binary;
  }

  // A driver may refuse a binary, for example after an update; the outcome shows in the program's
  // LINK_STATUS, which is not checked here.
  void program_binary(GLuint program, GLenum format, std::span<const uint8_t> binary) override {
    require(raw_.glProgramBinary, "glProgramBinary")(program, format, binary.data(),
                                                     gl_length(binary.size(), "glProgramBinary"));
  }

  // The result is -1 when the program has no active uniform of that name.
  GLint get_uniform_location(GLuint program, std::string_view name) override {
    std::string terminated(name);
    return require(raw_.glGetUniformLocation, "glGetUniformLocation")(program, terminated.c_str());
  }

  void uniform_matrix_4fv(GLint location, GLboolean transpose,
                          std::span<const GLfloat> values) override {
    // The span counts floats but GL counts matrices: 32 floats are passed as 2. With 20 floats the
    // division would silently drop the last 4, so that is fatal.
    if (values.size() % 16 != 0)
      fatalf("glUniformMatrix4fv takes whole 4x4 matrices, got {} floats", values.size());
    require(raw_.glUniformMatrix4fv, "glUniformMatrix4fv")(
        location, gl_length(values.size() / 16, "glUniformMatrix4fv"), transpose, values.data());
  }

  // Maps the whole buffer bound to target. The result can be null, and the caller has to unmap the
  // buffer before GL uses it again.
  void* map_buffer(GLenum target, GLenum access) override {
    if (kind_ == ContextKind::Gl) return require(raw_.glMapBuffer, "glMapBuffer")(target, access);
    // GL ES 3 maps only ranges: map the whole buffer with the matching access bits.
    GLint size = 0;
    require(raw_.glGetBufferParameteriv, "glGetBufferParameteriv")(target, BUFFER_SIZE, &size);
    // GL rejects a range of length 0, so an empty buffer or a failed size query gives null without
    // a map call.
    if (size <= 0) return nullptr;
    // Any access other than READ_ONLY or WRITE_ONLY maps for both. No invalidate bit is set, so
    // existing contents survive a write mapping.
    GLbitfield bits = access == READ_ONLY    ? MAP_READ_BIT
                      : access == WRITE_ONLY ? MAP_WRITE_BIT
                                             : MAP_READ_BIT | MAP_WRITE_BIT;
    return require(raw_.glMapBufferRange, "glMapBufferRange")(target, 0, size, bits);
  }

  // glReadPixels takes no destination size, so the bytes it will write are worked out here from
  // the format, type and pack state and compared with the span before the call.
  void read_pixels_into_buffer(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                               GLenum type, std::span<uint8_t> destination) override {
    auto get = require(raw_.glGetIntegerv, "glGetIntegerv");
    GLint pack_buffer = 0;
    get(PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    // With a pack buffer bound, GL would treat the destination's address as an offset into that
    // buffer and leave the memory unwritten.
    if (pack_buffer != 0) fatal("glReadPixels into memory while a pixel-pack buffer is bound");
    // Skips the check for empty or negative sizes, which also keeps height - 1 below from
    // wrapping. GL itself then handles such a call.
    if (width > 0 && height > 0) {
      size_t pixel = components_of(format) * bytes_of(type);
      if (pixel == 0)
        fatalf("glReadPixels into memory: unsupported format {:#x} / type {:#x}", format, type);
      // These are GL's initial values, so they hold if a query writes nothing.
      GLint alignment = 4, row_length = 0;
      get(PACK_ALIGNMENT, &alignment);
      get(PACK_ROW_LENGTH, &row_length);
      // A non-zero pack row length replaces the width as the distance between rows, in pixels.
      size_t row_pixels = row_length > 0 ? static_cast<size_t>(row_length) : size_t(width);
      size_t align = alignment > 0 ? static_cast<size_t>(alignment) : 1;
      // Rounds a row up to the pack alignment: 5 RGB pixels of UNSIGNED_BYTE take 15 bytes, and
      // (15 + 3) / 4 * 4 gives a stride of 16.
      size_t stride = (row_pixels * pixel + align - 1) / align * align;
      // The last row counts without its padding: with that stride of 16 and 3 rows, 16 * 2 + 15 =
      // 47 bytes suffice.
      size_t needed = stride * (size_t(height) - 1) + size_t(width) * pixel;
      if (destination.size() < needed)
        fatalf("glReadPixels of {}x{} needs {} bytes, the destination holds {}", width, height,
               needed, destination.size());
    }
    require(raw_.glReadPixels, "glReadPixels")(x, y, width, height, format, type,
                                               destination.data());
  }

  // The counterpart for a bound pixel-pack buffer, which the caller must have bound. No size is
  // checked here; offset counts bytes from the buffer's start.
  void read_pixels_into_pbo(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                            GLenum type, size_t offset) override {
    require(raw_.glReadPixels, "glReadPixels")(x, y, width, height, format, type,
                                               offset_pointer(offset));
  }

  // The offset is in bytes and refers to the buffer bound to ARRAY_BUFFER at the time of this
  // call, so that buffer must be bound first.
  void vertex_attrib_pointer(GLuint index, GLint size, GLenum type, GLboolean normalized,
                             GLsizei stride, uint32_t offset) override {
    require(raw_.glVertexAttribPointer, "glVertexAttribPointer")(index, size, type, normalized,
                                                                 stride, offset_pointer(offset));
  }

  // For integer shader inputs: the values arrive unconverted, so there is no normalized flag.
  void vertex_attrib_i_pointer(GLuint index, GLint size, GLenum type, GLsizei stride,
                               uint32_t offset) override {
    require(raw_.glVertexAttribIPointer, "glVertexAttribIPointer")(index, size, type, stride,
                                                                   offset_pointer(offset));
  }

  // index_offset counts bytes, not indices: starting at index 6 of UNSIGNED_SHORT data means 12.
  // It applies to the bound element array buffer.
  void draw_elements(GLenum mode, GLsizei count, GLenum type, uint32_t index_offset) override {
    require(raw_.glDrawElements, "glDrawElements")(mode, count, type, offset_pointer(index_offset));
  }

  void draw_elements_instanced(GLenum mode, GLsizei count, GLenum type, uint32_t index_offset,
                               GLsizei instance_count) override {
    require(raw_.glDrawElementsInstanced, "glDrawElementsInstanced")(
        mode, count, type, offset_pointer(index_offset), instance_count);
  }

  // Asking for QUERY_RESULT can wait for the GPU; QUERY_RESULT_AVAILABLE does not. 64 bits matter
  // for timers: nanoseconds overflow 32 bits after about 4.3 seconds.
  GLuint64 get_query_object_ui64v(GLuint id, GLenum pname) override {
    GLuint64 value = 0;
    require(raw_.glGetQueryObjectui64v, "glGetQueryObjectui64v")(id, pname, &value);
    return value;
  }

  void push_group_marker_ext(std::string_view marker) override {
    require(raw_.glPushGroupMarkerEXT, "glPushGroupMarkerEXT")(
        gl_length(marker.size(), "glPushGroupMarkerEXT"), marker.data());
  }

  void insert_event_marker_ext(std::string_view marker) override {
    require(raw_.glInsertEventMarkerEXT, "glInsertEventMarkerEXT")(
        gl_length(marker.size(), "glInsertEventMarkerEXT"), marker.data());
  }

  // GL takes a negative length to mean terminated text. gl_length never yields one, so the view
  // needs no terminator. The caller must pop each group it pushes.
  void push_debug_group_khr(GLenum source, GLuint id, std::string_view message) override {
    require(raw_.glPushDebugGroupKHR, "glPushDebugGroup")(
        source, id, gl_length(message.size(), "glPushDebugGroup"), message.data());
  }

  // The field carries the KHR name, but on desktop GL it holds the core function if that was
  // found.
  void debug_message_insert_khr(GLenum source, GLenum type, GLuint id, GLenum severity,
                                std::string_view message) override {
    require(raw_.glDebugMessageInsertKHR, "glDebugMessageInsert")(
        source, type, id, severity, gl_length(message.size(), "glDebugMessageInsert"),
        message.data());
  }

 private:
  // Carries a byte offset through GL's pointer parameters. The result must not be dereferenced and
  // has meaning only while the matching buffer is bound.
  static void* offset_pointer(size_t offset) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(offset));
  }

  // length includes the terminating NUL while written excludes it, so the resize drops the NUL:
  // for the log "ok" length is 3, written is 2. If the fetch writes nothing, the result is empty.
  template <typename Fetch>
  static std::string info_log(GLint length, Fetch fetch) {
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    fetch(length, &written, text.data());
    text.resize(static_cast<size_t>(std::clamp<GLsizei>(written, 0, length)));
    return text;
  }

  // One pointer per entry point, named after the GL function. A name may appear in only one of the
  // two lists, since a second field of that name would not compile.
  struct RawEntryPoints {
#define VX_GL_RAW_DIRECT(Ret, name, GlName, Params, Args) Ret(*GlName) Params = nullptr;
    VX_GL_DIRECT_OPERATIONS(VX_GL_RAW_DIRECT)
#undef VX_GL_RAW_DIRECT
#define VX_GL_RAW_FIELD(Ret, GlName, Params) Ret(*GlName) Params = nullptr;
    VX_GL_RAW_ENTRY_POINTS(VX_GL_RAW_FIELD)
#undef VX_GL_RAW_FIELD
  };

  // Fixed for the table's lifetime; clear_depth and map_buffer choose their entry point by it.
  ContextKind kind_;
  RawEntryPoints raw_;
};

}  // namespace

// On GL ES "glGetQueryObjectui64v" becomes "glGetQueryObjectui64vEXT". A name without a row is
// returned as the caller's own view, so it lives only as long as the argument's text.
std::string_view flavour_entry_point(std::string_view entry_point, ContextKind kind) {
  for (const FlavourName& f : kFlavourNames) {
    if (f.entry_point == entry_point) return kind == ContextKind::Gl ? f.desktop : f.es;
  }
  return entry_point;
}

// An empty std::function would throw on its first call, so it is refused up front. Missing entry
// points do not make loading fail.
SharedGl load_gl_function_table(ContextKind kind, const GetProcAddress& get_proc_address) {
  if (!get_proc_address) fatal("load_gl_function_table needs a get-proc-address function");
  return std::make_shared<LoadedGlTable>(kind, get_proc_address);
}

}  // namespace vexil::gl
