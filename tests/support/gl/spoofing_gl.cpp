/*
 * Answers GL queries from values set by the test and forwards the rest to the wrapped table; one
 * extension list supplies both the indexed names and, by default, their count.
 */
#include "tests/support/gl/spoofing_gl.h"

namespace vexil::test {

std::string SpoofingGlTable::get_string(gl::GLenum name) {
  auto it = strings_.find(name);
  return it == strings_.end() ? inner_->get_string(name) : it->second;
}

std::string SpoofingGlTable::get_string_i(gl::GLenum name, gl::GLuint index) {
  if (name != gl::EXTENSIONS || !extensions_) return inner_->get_string_i(name, index);
  return index < extensions_->size() ? (*extensions_)[index] : std::string();
}

void SpoofingGlTable::get_integer_v(gl::GLenum pname, std::span<gl::GLint> result) {
  std::optional<gl::GLint> value;
  if (pname == gl::NUM_EXTENSIONS && extensions_)
    value = static_cast<gl::GLint>(extensions_->size());
  // Looked up second, so an integer set for NUM_EXTENSIONS wins over the list's length.
  if (auto it = integers_.find(pname); it != integers_.end()) value = it->second;
  if (!value) return inner_->get_integer_v(pname, result);
  if (!result.empty()) result[0] = *value;
}

}  // namespace vexil::test
