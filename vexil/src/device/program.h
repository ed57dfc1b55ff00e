// GL programs: the record of one shader variant's program object, the failures of building it,
// and the sampler bindings handed to `Device::bind_shader_samplers`. The device operations that
// create, link, bind and delete programs are declared with the device (gl.h) and defined in
// program.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/debug_form.h"
#include "gl/gl_types.h"
#include "vexil/src/device/gl.h"
#include "vexil_build/src/shader.h"

namespace vexil {

inline constexpr std::string_view kTransformUniform = "uTransform";
inline constexpr std::string_view kModeUniform = "uMode";

// Why a program could not be built: the program's name and the driver's log.
struct ShaderError {
  enum class Kind : uint8_t { Compilation, Link };

  Kind kind = Kind::Compilation;
  std::string name;
  std::string log;

  static ShaderError compilation(std::string name, std::string log) {
    return {Kind::Compilation, std::move(name), std::move(log)};
  }
  static ShaderError link(std::string name, std::string log) {
    return {Kind::Link, std::move(name), std::move(log)};
  }

  bool operator==(const ShaderError&) const = default;
  // Compilation("name", "log") or Link("name", "log").
  void debug_fmt(DebugOut& out) const {
    DebugTuple(out, kind == Kind::Compilation ? "Compilation" : "Link")
        .field(name)
        .field(log)
        .finish();
  }
};

// A sampler uniform and the texture unit it reads.
struct ShaderSampler {
  std::string_view name;
  int32_t unit = 0;
};

// One GL program object and what it was built from. Freed only by `Device::delete_program`;
// dropping the record frees nothing.
struct Program {
  build::ProgramSourceInfo source_info;
  // 0 once a failed link has deleted the object; the next link makes a fresh one.
  gl::GLuint id = 0;
  gl::GLint u_transform = 0;
  gl::GLint u_mode = 0;
  bool initialized = false;
  // Whether a cached binary has been handed to this program object.
  bool binary_loaded = false;
  // Whether the cache's binary was kept from GL because the driver does not list its format.
  bool binary_refused = false;

  bool is_initialized() const { return initialized; }
};

}  // namespace vexil
