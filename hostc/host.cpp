// The C face of the headless GL host. Handles use the cell layout of the library's handle
// protocol, so the engine can copy, fill and free what a host made here.
#include "hostc/include/vexil_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hamper/array.h"
#include "hamper/boxes.h"
#include "hostgl/headless_context.h"
#include "hostgl/image.h"

// Allocated only after creation succeeded, so the calls below test the outer pointer for null and
// use the inner one directly.
struct VexilHostContext {
  std::unique_ptr<hostgl::HeadlessContext> context;
};

namespace {

constexpr int32_t kMaxSide = 16384;

// Zero and negative sides fail too, so the cast to size_t in vexil_host_write_png cannot turn -1
// into a huge count.
bool side_fits(int32_t side) { return side >= 1 && side <= kMaxSide; }

using GlBox = hamper::ValueBox<vexil::gl::SharedGl>;
using SizeBox = hamper::ValueBox<VexilHostSize>;
using ArrayBox = hamper::ValueBox<hamper::ByteArray>;

// These casts change only the pointer's type: null stays null and no cell is read, so checking is
// left to the code that uses the result.
GlBox* gl_box(VexilGl* gl) { return reinterpret_cast<GlBox*>(gl); }
SizeBox* size_box(VexilHostSize** size) { return reinterpret_cast<SizeBox*>(size); }
ArrayBox* array_box(HamperArray** array) { return reinterpret_cast<ArrayBox*>(array); }

}  // namespace

extern "C" {

VexilHostContext* vexil_host_context_new(uint32_t kind, int32_t width, int32_t height) {
  if (kind != VEXIL_HOST_GL && kind != VEXIL_HOST_GLES) {
    std::fprintf(stderr, "vexil_host_context_new: unknown context kind %u\n", kind);
    return nullptr;
  }
  if (!side_fits(width) || !side_fits(height)) {
    std::fprintf(stderr, "vexil_host_context_new: size %d x %d outside 1..%d\n", width, height,
                 kMaxSide);
    return nullptr;
  }
  hostgl::ContextOptions options;
  // The check above leaves two kinds, so whatever is not GL here is GLES.
  options.kind = kind == VEXIL_HOST_GL ? vexil::gl::ContextKind::Gl : vexil::gl::ContextKind::Gles;
  options.width = width;
  options.height = height;
  auto created = hostgl::HeadlessContext::create(options);
  if (!created) {
    std::fprintf(stderr, "vexil_host_context_new: %s\n", created.error().message.c_str());
    return nullptr;
  }
  return new VexilHostContext{std::move(created).value()};
}

void vexil_host_context_free(VexilHostContext* context) { delete context; }

void vexil_host_context_make_current(VexilHostContext* context) {
  if (context != nullptr) context->context->make_current();
}

void vexil_host_context_bind_framebuffer(VexilHostContext* context) {
  if (context != nullptr) context->context->bind_host_framebuffer();
}

void vexil_host_context_resize(VexilHostContext* context, int32_t width, int32_t height) {
  if (context == nullptr) return;
  // Refused before the context is touched, so the framebuffer keeps its old size.
  if (!side_fits(width) || !side_fits(height)) {
    std::fprintf(stderr, "vexil_host_context_resize: size %d x %d outside 1..%d\n", width, height,
                 kMaxSide);
    return;
  }
  context->context->resize(width, height);
}

bool vexil_host_context_read_pixels(VexilHostContext* context, uint8_t* rgba, size_t size,
                                    VexilHostSize* framebuffer_size) {
  if (context == nullptr) return false;
  hostgl::Rgba8Image image = context->context->read_pixels();
  // Written before the buffer check, so a call with a null `rgba` returns false yet still tells
  // the host how much to allocate: 640 × 480 needs 640 × 480 × 4 = 1228800 bytes.
  if (framebuffer_size != nullptr) *framebuffer_size = {image.width, image.height};
  if (rgba == nullptr || size < image.pixels.size()) return false;
  std::memcpy(rgba, image.pixels.data(), image.pixels.size());
  return true;
}

VexilGl* vexil_host_context_gl(VexilHostContext* context) {
  if (context == nullptr) return nullptr;
  // Each call makes a new cell with its own SharedGl value, so each returned handle needs its own
  // vexil_host_gl_drop.
  return reinterpret_cast<VexilGl*>(GlBox::into_raw(context->context->gl()));
}

void vexil_host_gl_drop(VexilGl* gl) { hamper::ValueBoxPointer(gl_box(gl)).drop(); }

VexilHostSize** vexil_host_size_new(void) {
  return reinterpret_cast<VexilHostSize**>(SizeBox::into_raw(VexilHostSize{0, 0}));
}

VexilHostSize vexil_host_size_get(VexilHostSize** size) {
  // Null and emptied handles are ordinary input here: they give (0, 0) without the line that
  // ValueBoxPointer::with would report.
  if (size == nullptr || *size == nullptr) return VexilHostSize{0, 0};
  return **size;
}

void vexil_host_size_drop(VexilHostSize** size) { hamper::ValueBoxPointer(size_box(size)).drop(); }

HamperArray** vexil_host_byte_array_new(void) {
  // The array starts as owned although it has no buffer yet: set_vector leaves the flag as it
  // finds it, so with 0 here the drop would not free the stored bytes.
  return reinterpret_cast<HamperArray**>(
      ArrayBox::into_raw(hamper::ByteArray{nullptr, 0, 0, /*owned=*/1}));
}

void vexil_host_byte_array_drop(HamperArray** array) {
  if (array == nullptr) return;
  ArrayBox* box = array_box(array);
  // The bytes must go first: drop() runs only the array's trivial destructor and frees the two
  // handle blocks, which would leak an owned buffer. A consumed cell has no array to release.
  if (box->value != nullptr) hamper::release(*box->value);
  hamper::ValueBoxPointer(box).drop();
}

bool vexil_host_write_png(const char* path, const uint8_t* rgba, int32_t width, int32_t height) {
  if (path == nullptr || rgba == nullptr || !side_fits(width) || !side_fits(height)) {
    std::fprintf(stderr, "vexil_host_write_png: no path or pixels, or a size outside 1..%d\n",
                 kMaxSide);
    return false;
  }
  hostgl::Rgba8Image image;
  image.width = width;
  image.height = height;
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  // The caller must supply this many readable bytes, since no buffer size is passed to check
  // against: a 2 × 3 image reads 24.
  image.pixels.assign(rgba, rgba + bytes);
  auto written = hostgl::write_png(path, image);
  if (!written) {
    std::fprintf(stderr, "vexil_host_write_png: %s\n", written.error().message.c_str());
    return false;
  }
  return true;
}

}  // extern "C"
