// A headless GL context on Mesa's surfaceless EGL platform, desktop GL core (3.2 or later) or
// GL ES 3, with its own framebuffer object (RGBA8 colour, 24-bit depth with 8-bit stencil) bound
// as the host framebuffer: a surfaceless context has no usable framebuffer 0.
#pragma once

#include <memory>

#include "base/result.h"

#include "gl/gl_function_table.h"
#include "hostgl/image.h"

namespace hostgl {

struct ContextOptions {
  vexil::gl::ContextKind kind = vexil::gl::ContextKind::Gl;
  // Asks for a debug context, so that the driver's debug-message log fills.
  bool debug = false;
  int32_t width = 64;
  int32_t height = 64;
};

class HeadlessContext {
 public:
  // Makes the context current on this thread and binds its framebuffer.
  static vexil::Result<std::unique_ptr<HeadlessContext>, HostError> create(
      const ContextOptions& options);

  // Frees the context; the host context that was current on this thread (if another) stays
  // current.
  ~HeadlessContext();
  HeadlessContext(const HeadlessContext&) = delete;
  HeadlessContext& operator=(const HeadlessContext&) = delete;

  // The table of this context; it must not be used once the context is gone.
  const vexil::gl::SharedGl& gl() const { return gl_; }
  vexil::gl::ContextKind kind() const { return options_.kind; }
  bool is_debug() const { return options_.debug; }
  int32_t width() const { return options_.width; }
  int32_t height() const { return options_.height; }
  vexil::gl::GLuint host_framebuffer() const { return framebuffer_; }

  // Makes this context current on the calling thread (releasing another host context there).
  void make_current();
  // Binds the host framebuffer for reading and drawing and sets the viewport to all of it.
  void bind_host_framebuffer();
  // Gives the host framebuffer a new size (contents undefined) and binds it.
  void resize(int32_t width, int32_t height);
  // The whole host framebuffer, top row first; GL bindings are left as they were.
  Rgba8Image read_pixels();
  // The driver's entry point of a GL function the function table does not carry (null when the
  // driver has none), for tests that query GL beyond what the engine needs.
  static void* proc_address(const char* name);

 private:
  struct Egl;
  HeadlessContext(const ContextOptions& options, std::unique_ptr<Egl> egl);
  vexil::Result<void, HostError> create_framebuffer();
  void allocate_storage();

  ContextOptions options_;
  std::unique_ptr<Egl> egl_;
  vexil::gl::SharedGl gl_;
  vexil::gl::GLuint framebuffer_ = 0;
  vexil::gl::GLuint color_ = 0;
  vexil::gl::GLuint depth_ = 0;
};

}  // namespace hostgl
