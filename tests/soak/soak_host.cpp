// The soak's GL counting table and option switch behind a C face. The GL handle and options
// cells use the library's handle layout (a cell pointing at the value), so the handles made
// here go to vexil_init like the host library's own.
#include "tests/soak/soak_host.h"

#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "gl/gl_types.h"
#include "hamper/boxes.h"
#include "tests/support/gl/counting_gl.h"
#include "vexil/src/renderer/options.h"

namespace {

namespace gl = vexil::gl;

// Gives the storage size of one texel. Unsized RED and RG are listed because tex_image_2d and
// tex_image_3d accept them as internal formats. A format without a case counts as 4 bytes, so one
// of another size needs its own case or the byte total drifts.
uint64_t bytes_per_pixel(gl::GLenum format) {
  switch (format) {
    case gl::R8:
    case gl::RED: return 1;
    case gl::R16:
    case gl::RG8:
    case gl::RG:
    case gl::R16F:
    case gl::DEPTH_COMPONENT16: return 2;
    case gl::RGBA16F: return 8;
    case gl::RGBA32F:
    case gl::RGBA32I: return 16;
    default: return 4;  // RGBA8, BGRA8, RG16, R32F, the depth-stencil formats
  }
}

// Each factor is widened before multiplying, so the product is formed in 64 bits. A zero or
// negative dimension gives 0; without that check a negative one would turn into a huge unsigned
// count.
uint64_t area(gl::GLsizei width, gl::GLsizei height, gl::GLsizei depth) {
  if (width <= 0 || height <= 0 || depth <= 0) return 0;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
         static_cast<uint64_t>(depth);
}

// Follows the bindings that storage calls act on, and the storage of every live object.
class SoakGlTable final : public vexil::test::CountingGlTable {
 public:
  using CountingGlTable::CountingGlTable;

  // Equals the sum of the values in the three storage maps, because store and forget change the
  // map and the total together.
  uint64_t bytes() const { return bytes_; }

  // Texture bindings are kept per unit, so the active unit decides which texture a later storage
  // call is charged to.
  void active_texture(gl::GLenum unit) override {
    unit_ = unit;
    inner_->active_texture(unit);
  }
  void bind_texture(gl::GLenum target, gl::GLuint id) override {
    textures_bound_[{unit_, target}] = id;
    inner_->bind_texture(target, id);
  }
  void tex_image_2d(gl::GLenum target, gl::GLint level, gl::GLint internal_format,
                    gl::GLsizei width, gl::GLsizei height, gl::GLint border, gl::GLenum format,
                    gl::GLenum type, const void* pixels) override {
    inner_->tex_image_2d(target, level, internal_format, width, height, border, format, type,
                         pixels);
    // The storage call names a target, not an object, so the object comes from the tracked
    // binding. The size follows internal_format, since format and type only describe the caller's
    // pixels.
    store(texture_storage_, {bound_texture(target), level},
          area(width, height, 1) * bytes_per_pixel(static_cast<gl::GLenum>(internal_format)));
  }
  void tex_image_3d(gl::GLenum target, gl::GLint level, gl::GLint internal_format,
                    gl::GLsizei width, gl::GLsizei height, gl::GLsizei depth, gl::GLint border,
                    gl::GLenum format, gl::GLenum type, const void* pixels) override {
    inner_->tex_image_3d(target, level, internal_format, width, height, depth, border, format, type,
                         pixels);
    store(texture_storage_, {bound_texture(target), level},
          area(width, height, depth) * bytes_per_pixel(static_cast<gl::GLenum>(internal_format)));
  }
  void tex_storage_2d(gl::GLenum target, gl::GLsizei levels, gl::GLenum internal_format,
                      gl::GLsizei width, gl::GLsizei height) override {
    inner_->tex_storage_2d(target, levels, internal_format, width, height);
    // One call allocates the whole mip chain, so a record is made for each level.
    store_levels(target, levels, internal_format, width, height, 1);
  }
  void tex_storage_3d(gl::GLenum target, gl::GLsizei levels, gl::GLenum internal_format,
                      gl::GLsizei width, gl::GLsizei height, gl::GLsizei depth) override {
    inner_->tex_storage_3d(target, levels, internal_format, width, height, depth);
    store_levels(target, levels, internal_format, width, height, depth);
  }
  void delete_textures(std::span<const gl::GLuint> ids) override {
    // Goes through the base class rather than straight to inner_, so that its own handling of
    // deletions still runs.
    CountingGlTable::delete_textures(ids);
    for (gl::GLuint id : ids) {
      forget(texture_storage_, id);
      // GL resets the bindings of a deleted texture to 0, and one texture may be bound on several
      // units. A stale id here would charge later storage to a dead object.
      for (auto& [binding, bound] : textures_bound_) {
        if (bound == id) bound = 0;
      }
    }
  }

  void bind_renderbuffer(gl::GLenum target, gl::GLuint id) override {
    // GL has a single renderbuffer target, so one id is enough and the target is not part of the
    // state.
    renderbuffer_bound_ = id;
    inner_->bind_renderbuffer(target, id);
  }
  void renderbuffer_storage(gl::GLenum target, gl::GLenum internal_format, gl::GLsizei width,
                            gl::GLsizei height) override {
    inner_->renderbuffer_storage(target, internal_format, width, height);
    store(renderbuffer_storage_, {renderbuffer_bound_, 0},
          area(width, height, 1) * bytes_per_pixel(internal_format));
  }
  void delete_renderbuffers(std::span<const gl::GLuint> ids) override {
    CountingGlTable::delete_renderbuffers(ids);
    for (gl::GLuint id : ids) {
      forget(renderbuffer_storage_, id);
      if (renderbuffer_bound_ == id) renderbuffer_bound_ = 0;
    }
  }

  // The element-array binding belongs to the bound vertex array; the others to the context.
  void bind_vertex_array(gl::GLuint array) override {
    vertex_array_ = array;
    inner_->bind_vertex_array(array);
  }
  void bind_buffer(gl::GLenum target, gl::GLuint id) override {
    buffer_slot(target) = id;
    inner_->bind_buffer(target, id);
  }
  void buffer_data(gl::GLenum target, gl::GLsizeiptr size, const void* data,
                   gl::GLenum usage) override {
    inner_->buffer_data(target, size, data, usage);
    // Buffers have no mip levels, so they use level 0. A second call on the same buffer replaces
    // the first: 1000 bytes and then 400 leaves 400 counted.
    store(buffer_storage_, {buffer_slot(target), 0}, size > 0 ? static_cast<uint64_t>(size) : 0);
  }
  void delete_buffers(std::span<const gl::GLuint> ids) override {
    CountingGlTable::delete_buffers(ids);
    for (gl::GLuint id : ids) {
      forget(buffer_storage_, id);
      for (auto& [target, bound] : buffers_bound_) {
        if (bound == id) bound = 0;
      }
      for (auto& [array, bound] : element_buffers_) {
        if (bound == id) bound = 0;
      }
    }
  }
  void delete_vertex_arrays(std::span<const gl::GLuint> ids) override {
    CountingGlTable::delete_vertex_arrays(ids);
    for (gl::GLuint id : ids) {
      // Only the binding goes away with the vertex array; the element buffer itself lives on and
      // its bytes stay counted.
      element_buffers_.erase(id);
      if (vertex_array_ == id) vertex_array_ = 0;
    }
  }

 private:
  // Storage by (object, mip level).
  using Storage = std::map<std::pair<gl::GLuint, gl::GLint>, uint64_t>;

  // Looks up with find so that a query adds no entry. An unknown binding gives 0, which store
  // ignores.
  gl::GLuint bound_texture(gl::GLenum target) const {
    auto it = textures_bound_.find({unit_, target});
    return it == textures_bound_.end() ? 0 : it->second;
  }
  // Returns a reference so that bind_buffer can write the slot and buffer_data can read it. A slot
  // not seen before is created as 0, meaning nothing is bound.
  gl::GLuint& buffer_slot(gl::GLenum target) {
    return target == gl::ELEMENT_ARRAY_BUFFER ? element_buffers_[vertex_array_]
                                              : buffers_bound_[target];
  }

  // Object 0 is no object: storage given to it is the GL's error, not memory.
  void store(Storage& storage, std::pair<gl::GLuint, gl::GLint> key, uint64_t bytes) {
    if (key.first == 0) return;
    // A new key starts at 0, so first allocation and replacement share the same arithmetic: going
    // from 4096 to 1024 bytes takes off 4096 and adds 1024.
    uint64_t& slot = storage[key];
    bytes_ -= slot;
    slot = bytes;
    bytes_ += bytes;
  }
  // Sizes are halved per level, rounding down but not below 1. An 8x4 RGBA8 texture with 3 levels
  // counts 128 + 32 + 8 = 168 bytes.
  void store_levels(gl::GLenum target, gl::GLsizei levels, gl::GLenum internal_format,
                    gl::GLsizei width, gl::GLsizei height, gl::GLsizei depth) {
    const gl::GLuint id = bound_texture(target);
    const bool layered = target == gl::TEXTURE_2D_ARRAY;
    for (gl::GLint level = 0; level < levels; ++level) {
      store(texture_storage_, {id, level},
            area(width, height, depth) * bytes_per_pixel(internal_format));
      width = width > 1 ? width / 2 : 1;
      height = height > 1 ? height / 2 : 1;
      // The depth of a 2D array is its layer count, which stays the same at every mip level; the
      // depth of other targets shrinks.
      if (!layered) depth = depth > 1 ? depth / 2 : 1;
    }
  }
  void forget(Storage& storage, gl::GLuint id) {
    // Keys sort by object and then level, so all levels of an object are adjacent, and the
    // smallest possible level finds the first. An id without storage leaves the total alone.
    auto it = storage.lower_bound({id, INT32_MIN});
    while (it != storage.end() && it->first.first == id) {
      bytes_ -= it->second;
      it = storage.erase(it);
    }
  }

  gl::GLenum unit_ = gl::TEXTURE0;
  std::map<std::pair<gl::GLenum, gl::GLenum>, gl::GLuint> textures_bound_;
  gl::GLuint renderbuffer_bound_ = 0;
  gl::GLuint vertex_array_ = 0;
  std::map<gl::GLenum, gl::GLuint> buffers_bound_;
  // Keyed by vertex array, with 0 for the default one, so switching arrays brings back the right
  // element buffer.
  std::map<gl::GLuint, gl::GLuint> element_buffers_;
  Storage texture_storage_;
  Storage renderbuffer_storage_;
  Storage buffer_storage_;
  uint64_t bytes_ = 0;
};

using GlBox = hamper::ValueBox<gl::SharedGl>;

// Only compared by address, to tell whether counting_table belongs to the context being asked
// about.
VexilHostContext* counted_context = nullptr;
std::shared_ptr<SoakGlTable> counting_table;

}  // namespace

extern "C" {

VexilGl* soak_counting_gl(VexilHostContext* context) {
  if (context == nullptr) return nullptr;
  // A different context replaces the table, so the byte count restarts at zero. Asking for A, then
  // B, then A again builds three tables.
  if (counted_context != context || !counting_table) {
    VexilGl* host = vexil_host_context_gl(context);
    counting_table = std::make_shared<SoakGlTable>(*reinterpret_cast<GlBox*>(host)->value);
    // The drop must follow the line above, which reads the table through this handle.
    vexil_host_gl_drop(host);
    counted_context = context;
  }
  // Every call boxes a new handle over the shared table, and the caller owns that box.
  return reinterpret_cast<VexilGl*>(GlBox::into_raw(gl::SharedGl(counting_table)));
}

// Reads 0 until soak_counting_gl has made a table.
size_t soak_gl_live_objects(void) { return counting_table ? counting_table->total_live() : 0; }

uint64_t soak_gl_bytes(void) { return counting_table ? counting_table->bytes() : 0; }

void soak_gl_describe_live(char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return;
  const std::string live = counting_table ? counting_table->describe_live() : "none";
  // The text goes in as an argument, not as the format string. With a capacity of 6, "textures: 2"
  // becomes "textu" plus the terminator.
  std::snprintf(text, capacity, "%s", live.c_str());
}

void soak_enable_picture_caching(VexilRendererOptions* options) {
  auto* cell = reinterpret_cast<hamper::ValueBox<vexil::RendererOptions>*>(options);
  // Full options have a cell whose value is set; both pointers are checked because either may be
  // null.
  if (cell != nullptr && cell->value != nullptr) cell->value->global_enable_picture_caching = true;
}

// The argument is the free space to leave at the top of the heap, so 0 keeps as little as
// possible. malloc_trim is a glibc extension.
void soak_trim_heap(void) { malloc_trim(0); }

}  // extern "C"
