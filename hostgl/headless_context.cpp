/*
 * Makes an offscreen GL or GL ES context through EGL, gives it a framebuffer object to draw into
 * and reads the pixels back. create() goes from the process-wide display to a config, a context,
 * the function table and last the framebuffer, each step building on earlier ones. A thread-local
 * pointer tracks which host context is current; make_current() and the destructor keep it in step
 * with EGL. Resizing, binding and reading issue GL calls without switching contexts, so the caller
 * must have this one current on its thread.
 */
#include "hostgl/headless_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "gl/gl_loader.h"

namespace hostgl {

namespace gl = vexil::gl;

namespace {

constexpr std::string_view kTarget = "hostgl";

// Compares whole space-separated tokens, because a plain substring search would also accept a
// longer extension name that merely starts with the wanted one. A null list, which eglQueryString
// returns on failure, holds no tokens.
bool has_token(const char* list, std::string_view token) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t end = rest.find(' ');
    if (rest.substr(0, end) == token) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// eglGetError reports on the calling thread's latest EGL call and resets the error, so this must
// run straight after the call that failed.
HostError egl_error(std::string_view what) {
  return HostError{fmt::format("{} failed (EGL error {:#x})", what, eglGetError())};
}

// Every host context shares the one surfaceless display. It stays initialised until the
// process ends: eglTerminate unloads the driver, after which leak reports inside it lose their
// module names and no longer match the driver suppressions.
struct SharedDisplay {
  std::mutex mutex;
  EGLDisplay display = EGL_NO_DISPLAY;
};

SharedDisplay& shared_display() {
  static SharedDisplay* display = new SharedDisplay();  // never destroyed: outlives every context
  return *display;
}

vexil::Result<EGLDisplay, HostError> acquire_display() {
  using R = vexil::Result<EGLDisplay, HostError>;
  SharedDisplay& shared = shared_display();
  std::lock_guard lock(shared.mutex);
  if (shared.display == EGL_NO_DISPLAY) {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_token(client, "EGL_MESA_platform_surfaceless"))
      return R::err(HostError{"EGL does not offer EGL_MESA_platform_surfaceless"});
    EGLDisplay display =
        eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return R::err(egl_error("eglGetPlatformDisplay"));
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) return R::err(egl_error("eglInitialize"));
    VX_DEBUG(kTarget, "EGL {}.{} on the surfaceless platform", major, minor);
    // Stored only once eglInitialize has succeeded, so after a failure the next call tries again
    // from the start.
    shared.display = display;
  }
  return R::ok(shared.display);
}

EGLenum egl_api(gl::ContextKind kind) {
  return kind == gl::ContextKind::Gl ? EGL_OPENGL_API : EGL_OPENGL_ES_API;
}

}  // namespace

// Keeps the EGL types out of the header. The handles are plain values that this struct does not
// release: create() destroys the context on an early failure, and ~HeadlessContext() does so once
// the object exists.
struct HeadlessContext::Egl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLenum api = EGL_OPENGL_API;
};

namespace {
// The host context current on this thread, released before another one is made current.
thread_local HeadlessContext* current_host_context = nullptr;
}  // namespace

vexil::Result<std::unique_ptr<HeadlessContext>, HostError> HeadlessContext::create(
    const ContextOptions& options) {
  using R = vexil::Result<std::unique_ptr<HeadlessContext>, HostError>;
  if (options.width <= 0 || options.height <= 0)
    return R::err(HostError{
        fmt::format("a host framebuffer of {}x{} has no pixels", options.width, options.height)});
  auto display = acquire_display();
  if (!display) return R::err(display.error());

  auto egl = std::make_unique<Egl>();
  egl->display = display.value();
  egl->api = egl_api(options.kind);
  // For failures before a HeadlessContext owns the handles. The argument is built first, so an EGL
  // error code is read before eglDestroyContext can replace it.
  auto fail = [&](HostError error) {
    if (egl->context != EGL_NO_CONTEXT) eglDestroyContext(egl->display, egl->context);
    return R::err(std::move(error));
  };

  // eglCreateContext makes a context for the API bound on this thread, so the binding has to come
  // first.
  if (!eglBindAPI(egl->api)) return fail(egl_error("eglBindAPI"));
  const bool desktop = options.kind == gl::ContextKind::Gl;
  // EGL_SURFACE_TYPE is left out, and EGL then asks for window-capable configs by default. A
  // surfaceless display may have none, which leads to the fallback below.
  const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE,
                                   desktop ? EGL_OPENGL_BIT : EGL_OPENGL_ES3_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_ALPHA_SIZE,
                                   8,
                                   EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglChooseConfig(egl->display, config_attribs, &config, 1, &configs) || configs < 1) {
    const char* extensions = eglQueryString(egl->display, EGL_EXTENSIONS);
    if (!has_token(extensions, "EGL_KHR_no_config_context"))
      return fail(HostError{"no EGL config for an RGBA8 context"});
    config = EGL_NO_CONFIG_KHR;
  }

  // At most 9 slots are filled: 4 for the version, 2 for the profile, 2 for debug and 1 for the
  // terminator.
  EGLint context_attribs[16];
  int n = 0;
  context_attribs[n++] = EGL_CONTEXT_MAJOR_VERSION;
  context_attribs[n++] = 3;
  context_attribs[n++] = EGL_CONTEXT_MINOR_VERSION;
  context_attribs[n++] = desktop ? 2 : 0;
  if (desktop) {
    context_attribs[n++] = EGL_CONTEXT_OPENGL_PROFILE_MASK;
    context_attribs[n++] = EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT;
  }
  if (options.debug) {
    context_attribs[n++] = EGL_CONTEXT_OPENGL_DEBUG;
    context_attribs[n++] = EGL_TRUE;
  }
  context_attribs[n++] = EGL_NONE;
  egl->context = eglCreateContext(egl->display, config, EGL_NO_CONTEXT, context_attribs);
  if (egl->context == EGL_NO_CONTEXT) return fail(egl_error("eglCreateContext"));

  // From here the object owns the handles and egl is null, so fail() must not be used any more.
  std::unique_ptr<HeadlessContext> context(new HeadlessContext(options, std::move(egl)));
  context->make_current();
  context->gl_ = gl::load_gl_function_table(options.kind, [](const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
  });
  // On failure the destructor cleans up.
  if (auto made = context->create_framebuffer(); !made) return R::err(made.error());
  VX_DEBUG(kTarget, "{} context: {}, {}", desktop ? "GL" : "GL ES",
           context->gl_->get_string(gl::VERSION), context->gl_->get_string(gl::RENDERER));
  return R::ok(std::move(context));
}

void* HeadlessContext::proc_address(const char* name) {
  return reinterpret_cast<void*>(eglGetProcAddress(name));
}

HeadlessContext::HeadlessContext(const ContextOptions& options, std::unique_ptr<Egl> egl)
    : options_(options), egl_(std::move(egl)) {}

HeadlessContext::~HeadlessContext() {
  // Freeing this context's objects makes it current; the context that was current before is
  // current again afterwards, so that destroying one context leaves the others drawing.
  HeadlessContext* previous = current_host_context == this ? nullptr : current_host_context;
  if (gl_) {
    make_current();
    if (framebuffer_) gl_->delete_framebuffers(std::span(&framebuffer_, 1));
    gl::GLuint renderbuffers[] = {color_, depth_};
    gl_->delete_renderbuffers(renderbuffers);
    gl_->finish();
  }
  // EGL puts off destroying a context that is still current, so it is released first; clearing the
  // pointer keeps it from dangling.
  if (current_host_context == this) {
    eglBindAPI(egl_->api);
    eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    current_host_context = nullptr;
  }
  eglDestroyContext(egl_->display, egl_->context);
  if (previous) previous->make_current();
}

void HeadlessContext::make_current() {
  if (current_host_context && current_host_context != this) {
    // Releasing with EGL_NO_CONTEXT acts on the API bound at that moment, so a switch from GL to
    // GL ES binds GL, releases, then binds GL ES. Both contexts hold the same shared display, so
    // either one's handle will do.
    eglBindAPI(current_host_context->egl_->api);
    eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglBindAPI(egl_->api);
  if (!eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_->context))
    vexil::fatalf("eglMakeCurrent failed (EGL error {:#x})", eglGetError());
  current_host_context = this;
}

vexil::Result<void, HostError> HeadlessContext::create_framebuffer() {
  // The names go into the members at once, so that the destructor frees them if the completeness
  // check fails.
  framebuffer_ = gl_->gen_framebuffers(1).at(0);
  auto renderbuffers = gl_->gen_renderbuffers(2);
  color_ = renderbuffers.at(0);
  depth_ = renderbuffers.at(1);
  allocate_storage();
  gl_->bind_framebuffer(gl::FRAMEBUFFER, framebuffer_);
  gl_->framebuffer_renderbuffer(gl::FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::RENDERBUFFER, color_);
  gl_->framebuffer_renderbuffer(gl::FRAMEBUFFER, gl::DEPTH_STENCIL_ATTACHMENT, gl::RENDERBUFFER,
                                depth_);
  gl::GLenum status = gl_->check_framebuffer_status(gl::FRAMEBUFFER);
  if (status != gl::FRAMEBUFFER_COMPLETE)
    return vexil::Result<void, HostError>::err(
        HostError{fmt::format("the host framebuffer is incomplete (status {:#x})", status)});
  bind_host_framebuffer();
  return vexil::Result<void, HostError>::ok();
}

// Gives both renderbuffers storage of the size in options_, which resize() therefore updates
// first. Their names do not change, so after a resize they are still attached to the framebuffer.
// The renderbuffer binding ends up at 0, whatever it was before.
void HeadlessContext::allocate_storage() {
  gl_->bind_renderbuffer(gl::RENDERBUFFER, color_);
  gl_->renderbuffer_storage(gl::RENDERBUFFER, gl::RGBA8, options_.width, options_.height);
  gl_->bind_renderbuffer(gl::RENDERBUFFER, depth_);
  gl_->renderbuffer_storage(gl::RENDERBUFFER, gl::DEPTH24_STENCIL8, options_.width,
                            options_.height);
  gl_->bind_renderbuffer(gl::RENDERBUFFER, 0);
}

void HeadlessContext::bind_host_framebuffer() {
  gl_->bind_framebuffer(gl::FRAMEBUFFER, framebuffer_);
  gl_->viewport(0, 0, options_.width, options_.height);
}

void HeadlessContext::resize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0)
    vexil::fatalf("a host framebuffer of {}x{} has no pixels", width, height);
  options_.width = width;
  options_.height = height;
  allocate_storage();
  bind_host_framebuffer();
}

Rgba8Image HeadlessContext::read_pixels() {
  gl::GLint previous_read = gl::get_integer(*gl_, gl::READ_FRAMEBUFFER_BINDING);
  gl::GLint previous_pack = gl::get_integer(*gl_, gl::PIXEL_PACK_BUFFER_BINDING);
  gl::GLint previous_alignment = gl::get_integer(*gl_, gl::PACK_ALIGNMENT);
  gl_->bind_framebuffer(gl::READ_FRAMEBUFFER, framebuffer_);
  // With a pack buffer bound, GL would take the destination pointer as an offset into that buffer.
  gl_->bind_buffer(gl::PIXEL_PACK_BUFFER, 0);
  // Rows are a multiple of 4 bytes, so alignment 4 adds no padding. Alignment 8 would pad a
  // 3-pixel row from 12 to 16 bytes and break the tight layout that the copy below relies on.
  gl_->pixel_store_i(gl::PACK_ALIGNMENT, 4);

  const size_t row = static_cast<size_t>(options_.width) * 4;
  std::vector<uint8_t> bottom_up(row * static_cast<size_t>(options_.height));
  gl_->read_pixels_into_buffer(0, 0, options_.width, options_.height, gl::RGBA, gl::UNSIGNED_BYTE,
                               bottom_up);

  gl_->pixel_store_i(gl::PACK_ALIGNMENT, previous_alignment);
  gl_->bind_buffer(gl::PIXEL_PACK_BUFFER, static_cast<gl::GLuint>(previous_pack));
  gl_->bind_framebuffer(gl::READ_FRAMEBUFFER, static_cast<gl::GLuint>(previous_read));

  Rgba8Image image{options_.width, options_.height, std::vector<uint8_t>(bottom_up.size())};
  // GL returns the bottom row first. With a height of 3, rows 0, 1 and 2 of the image come from
  // rows 2, 1 and 0 of the buffer.
  for (int32_t y = 0; y < options_.height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<size_t>(y) * row,
                bottom_up.data() + static_cast<size_t>(options_.height - 1 - y) * row, row);
  }
  return image;
}

}  // namespace hostgl
