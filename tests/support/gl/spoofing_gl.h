// A wrapping layer over a real table that answers chosen strings, a chosen extension list and
// chosen integer values instead of the driver, so that driver-specific paths (renderer-name
// quirks, missing extensions, small limits) run on the real driver.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gl/gl_layers.h"

namespace vexil::test {

class SpoofingGlTable : public gl::ForwardingGlTable {
 public:
  using ForwardingGlTable::ForwardingGlTable;

  // glGetString(name) answers `value` (GL_RENDERER, GL_VERSION, GL_VENDOR, ...).
  void spoof_string(gl::GLenum name, std::string value) { strings_[name] = std::move(value); }
  // Replaces the GL_EXTENSIONS list; GL_NUM_EXTENSIONS answers its length.
  void spoof_extensions(std::vector<std::string> extensions) {
    extensions_ = std::move(extensions);
  }
  // glGetIntegerv(pname) answers `value` as its first value.
  void spoof_integer(gl::GLenum pname, gl::GLint value) { integers_[pname] = value; }

  std::string get_string(gl::GLenum name) override;
  std::string get_string_i(gl::GLenum name, gl::GLuint index) override;
  void get_integer_v(gl::GLenum pname, std::span<gl::GLint> result) override;

 private:
  std::map<gl::GLenum, std::string> strings_;
  std::optional<std::vector<std::string>> extensions_;
  std::map<gl::GLenum, gl::GLint> integers_;
};

}  // namespace vexil::test
