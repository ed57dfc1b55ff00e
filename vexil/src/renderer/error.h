// Why renderer creation or a render call failed. The shader set queues its build errors as these
// while drawing, so the type sits with the device layer, below the renderer.
#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "base/debug_form.h"
#include "vexil/src/device/program.h"

namespace vexil {

struct RendererError {
  // A program could not be built: at creation when the shader set precompiles, or when drawing.
  struct Shader {
    ShaderError error;
    bool operator==(const Shader&) const = default;
  };
  // The payload channel or an engine thread could not be made.
  struct Thread {
    std::error_code error;
    bool operator==(const Thread&) const = default;
  };
  // The glyph rasterizer could not be created; the resource cache's text.
  struct Resource {
    std::string message;
    bool operator==(const Resource&) const = default;
  };
  // The effective maximum texture size is below 512, or the GPU-cache texture would pass the
  // device limit.
  struct MaxTextureSize {
    bool operator==(const MaxTextureSize&) const = default;
  };

  std::variant<Shader, Thread, Resource, MaxTextureSize> value;

  static RendererError shader(ShaderError error) { return {Shader{std::move(error)}}; }
  static RendererError thread(std::error_code error) { return {Thread{error}}; }
  static RendererError resource(std::string message) { return {Resource{std::move(message)}}; }
  static RendererError max_texture_size() { return {MaxTextureSize{}}; }

  bool operator==(const RendererError&) const = default;
  // Shader(Link("brush_solid", "log")), Thread(Os { code: 11, message: "Resource temporarily
  // unavailable" }), Resource("text") or MaxTextureSize.
  void debug_fmt(DebugOut& out) const;
};

}  // namespace vexil
