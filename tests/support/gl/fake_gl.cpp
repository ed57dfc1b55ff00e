/*
 * Answers GL queries from public fields that a test fills in before or between calls. The
 * constructor seeds the identity strings and two limits, which a test may overwrite. Most answers
 * are plain lookups that leave the script as it was, while errors and debug messages are used up
 * by reading and ids advance a shared counter.
 */
#include "tests/support/gl/fake_gl.h"

#include <algorithm>
#include <utility>

namespace vexil::test {

FakeGlTable::FakeGlTable(gl::ContextKind kind) : NullGlTable(kind) {
  strings[gl::VENDOR] = "Fake Vendor";
  strings[gl::RENDERER] = "Fake Renderer";
  strings[gl::VERSION] =
      kind == gl::ContextKind::Gl ? "4.5 (Core Profile) Fake" : "OpenGL ES 3.2 Fake";
  integers[gl::MAX_TEXTURE_SIZE] = 8192;
  integers[gl::MAX_ARRAY_TEXTURE_LAYERS] = 256;
}

std::string FakeGlTable::get_string(gl::GLenum name) {
  auto it = strings.find(name);
  return it == strings.end() ? std::string() : it->second;
}

std::string FakeGlTable::get_string_i(gl::GLenum name, gl::GLuint index) {
  if (name != gl::EXTENSIONS || index >= extensions.size()) return {};
  return extensions[index];
}

void FakeGlTable::get_integer_v(gl::GLenum pname, std::span<gl::GLint> result) {
  if (result.empty()) return;
  // Counts come from the lists themselves, ahead of the map, so an entry in integers under these
  // names has no effect.
  if (pname == gl::NUM_EXTENSIONS) {
    result[0] = static_cast<gl::GLint>(extensions.size());
    return;
  }
  if (pname == gl::NUM_PROGRAM_BINARY_FORMATS) {
    result[0] = static_cast<gl::GLint>(program_binary_formats.size());
    return;
  }
  if (pname == gl::PROGRAM_BINARY_FORMATS) {
    // Copies no more than fits: with three formats and room for two, two are written. With room to
    // spare, the rest of the span keeps its old values.
    std::copy_n(program_binary_formats.begin(),
                std::min(result.size(), program_binary_formats.size()), result.begin());
    return;
  }
  auto it = integers.find(pname);
  result[0] = it == integers.end() ? 0 : it->second;
}

gl::GLenum FakeGlTable::get_error() {
  if (errors.empty()) return gl::NO_ERROR;
  gl::GLenum e = errors.front();
  errors.pop_front();
  return e;
}

std::vector<gl::DebugMessage> FakeGlTable::get_debug_messages() {
  // Leaves the list empty, so each message is handed out once.
  return std::exchange(debug_messages, {});
}

gl::GLint FakeGlTable::get_shader_iv(gl::GLuint, gl::GLenum pname) {
  if (pname == gl::COMPILE_STATUS) return compile_succeeds ? 1 : 0;
  if (pname == gl::INFO_LOG_LENGTH) return static_cast<gl::GLint>(shader_log.size());
  return 0;
}

gl::GLint FakeGlTable::get_program_iv(gl::GLuint, gl::GLenum pname) {
  if (pname == gl::LINK_STATUS) return link_succeeds ? 1 : 0;
  if (pname == gl::INFO_LOG_LENGTH) return static_cast<gl::GLint>(program_log.size());
  if (pname == gl::PROGRAM_BINARY_LENGTH) return static_cast<gl::GLint>(binary.bytes.size());
  return 0;
}

gl::GLint FakeGlTable::get_uniform_location(gl::GLuint, std::string_view name) {
  // The map is keyed by std::string with the default comparison, so the view has to be converted
  // for the lookup.
  auto it = uniform_locations.find(std::string(name));
  return it == uniform_locations.end() ? -1 : it->second;
}

void* FakeGlTable::map_buffer(gl::GLenum, gl::GLenum) {
  // The pointer goes into the vector's own storage, so resizing mapping while it is in use can
  // leave it dangling.
  return mapping.empty() ? nullptr : mapping.data();
}

void* FakeGlTable::map_buffer_range(gl::GLenum, gl::GLintptr, gl::GLsizeiptr, gl::GLbitfield) {
  return mapping.empty() ? nullptr : mapping.data();
}

std::vector<gl::GLuint> FakeGlTable::next_ids(gl::GLsizei n) {
  std::vector<gl::GLuint> ids;
  // Ids are not reused after deletion; asking for 3 first gives 1, 2, 3, and the next object gets
  // 4.
  for (gl::GLsizei i = 0; i < n; ++i) ids.push_back(next_id_++);
  return ids;
}

}  // namespace vexil::test
