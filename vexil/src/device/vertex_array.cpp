/*
 * Creates GL vertex arrays from attribute lists, refills the buffers behind them and deletes them.
 * Creation binds a fresh array and then runs `bind_attributes`, which records its pointers in
 * whatever array is bound at that moment, so the bind has to come first. Updates replace the whole
 * store of one buffer and leave the recorded pointers alone. The cached `bound_vao_` is shared by
 * these operations, and both delete methods reset it when it names the array being deleted.
 */
#include "vexil/src/device/vertex_array.h"

#include <vector>

#include "base/fatal.h"
#include "gl/gl_function_table.h"
#include "vexil/src/device/gl.h"

namespace vexil {

// Offsets and stride are both derived from `attributes`, so one call must list everything stored
// in a record of `buffer`. For sizes 8, 4 and 8 the stride is 20 and the offsets are 0, 8 and 12.
void VertexDescriptor::bind_attributes(std::span<const VertexAttribute> attributes, uint32_t first,
                                       uint32_t divisor, gl::GlFunctionTable& gl, uint32_t buffer) {
  // The attribute pointer calls capture the buffer bound here, so this must precede the loop. An
  // empty list still changes the binding before the early return.
  gl.bind_buffer(gl::ARRAY_BUFFER, buffer);
  const uint32_t stride = vertex_stride(attributes);
  if (attributes.empty()) return;

  uint32_t offset = 0;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const VertexAttribute& a = attributes[i];
    const gl::GLuint location = first + static_cast<uint32_t>(i);
    const auto count = static_cast<gl::GLint>(a.count);
    const auto gl_stride = static_cast<gl::GLsizei>(stride);
    gl.enable_vertex_attrib_array(location);
    // Divisor 0 advances the attribute per vertex, 1 once per instance.
    gl.vertex_attrib_divisor(location, divisor);
    switch (a.kind) {
      case VertexAttributeKind::F32:
        gl.vertex_attrib_pointer(location, count, gl::FLOAT, false, gl_stride, offset);
        break;
      case VertexAttributeKind::U8Norm:
        // The `true` asks GL to normalise, so a byte of 255 reaches the shader as 1.0.
        gl.vertex_attrib_pointer(location, count, gl::UNSIGNED_BYTE, true, gl_stride, offset);
        break;
      case VertexAttributeKind::U16Norm:
        gl.vertex_attrib_pointer(location, count, gl::UNSIGNED_SHORT, true, gl_stride, offset);
        break;
      // Integer kinds need the `i` variant: the plain pointer call would convert the values to
      // float, which does not suit an integer shader input.
      case VertexAttributeKind::I32:
        gl.vertex_attrib_i_pointer(location, count, gl::INT, gl_stride, offset);
        break;
      case VertexAttributeKind::U16:
        gl.vertex_attrib_i_pointer(location, count, gl::UNSIGNED_SHORT, gl_stride, offset);
        break;
    }
    offset += a.size_in_bytes();
  }
}

// Makes all three buffers itself and passes `true` for ownership, so `delete_vao` later frees the
// index and main buffers along with the instance buffer.
VAO Device::create_vao(const VertexDescriptor& descriptor) {
  std::vector<gl::GLuint> ids = gl_->gen_buffers(3);
  if (ids.size() < 3) fatalf("GL generated {} of 3 buffer ids", ids.size());
  // Index buffer, main vertex buffer, instance buffer.
  return create_vao_with_vbos(descriptor, ids[1], ids[2], ids[0], true);
}

// Instance attributes take the locations right after the per-vertex ones: with a single vertex
// attribute at location 0 they start at 1. The buffers get no data here; the update methods fill
// them.
VAO Device::create_vao_with_vbos(const VertexDescriptor& descriptor, gl::GLuint main_vbo_id,
                                 gl::GLuint instance_vbo_id, gl::GLuint ibo_id,
                                 bool owns_vertices_and_indices) {
  const uint32_t instance_stride = vertex_stride(descriptor.instance_attributes);
  const gl::GLuint id = first_id(gl_->gen_vertex_arrays(1), "vertex array");
  bind_vertex_array_id(id);

  VertexDescriptor::bind_attributes(descriptor.vertex_attributes, 0, 0, *gl_, main_vbo_id);
  // A layout without instance attributes skips this pass, but the returned record still carries
  // `instance_vbo_id`, with a stride of 0.
  if (!descriptor.instance_attributes.empty()) {
    VertexDescriptor::bind_attributes(descriptor.instance_attributes,
                                      static_cast<uint32_t>(descriptor.vertex_attributes.size()), 1,
                                      *gl_, instance_vbo_id);
  }
  // Recorded in the vertex array, which is bound.
  gl_->bind_buffer(gl::ELEMENT_ARRAY_BUFFER, ibo_id);

  return VAO{id, ibo_id, main_vbo_id, instance_vbo_id, instance_stride, owns_vertices_and_indices};
}

// Locations run on across streams, so streams of 2 and 1 attributes take locations 0, 1 and then
// 2. Every attribute advances per vertex, and no index buffer is attached.
CustomVAO Device::create_custom_vao(std::span<const VertexStream> streams) {
  const gl::GLuint id = first_id(gl_->gen_vertex_arrays(1), "vertex array");
  bind_vertex_array_id(id);
  uint32_t location = 0;
  for (const VertexStream& stream : streams) {
    VertexDescriptor::bind_attributes(stream.attributes, location, 0, *gl_, stream.buffer);
    location += static_cast<uint32_t>(stream.attributes.size());
  }
  return CustomVAO{id};
}

void Device::bind_vao(const VAO& vao) { bind_vertex_array_id(vao.id); }

void Device::bind_custom_vao(const CustomVAO& vao) { bind_vertex_array_id(vao.id); }

namespace {

// Respecifies the whole store at the size of `bytes`, so earlier contents are lost and partial
// updates are not possible through it. The buffer stays bound to `target`.
void fill_buffer(gl::GlFunctionTable& gl, gl::GLenum target, gl::GLuint buffer,
                 std::span<const uint8_t> bytes, BufferUsageHint hint) {
  gl.bind_buffer(target, buffer);
  gl.buffer_data(target, static_cast<gl::GLsizeiptr>(bytes.size()), bytes.data(), gl_usage(hint));
}

}  // namespace

void Device::update_vao_indices(const VAO& vao, std::span<const uint8_t> indices,
                                BufferUsageHint hint) {
  // The element-array binding belongs to the bound vertex array, so bind ours first.
  bind_vao(vao);
  fill_buffer(*gl_, gl::ELEMENT_ARRAY_BUFFER, vao.ibo_id, indices, hint);
}

void Device::update_vao_main_vertices(const VAO& vao, std::span<const uint8_t> vertices,
                                      BufferUsageHint hint) {
  // GL_ARRAY_BUFFER is not part of vertex array state, so the fill does not depend on this bind;
  // its effect is that `vao` is the bound array afterwards.
  bind_vao(vao);
  fill_buffer(*gl_, gl::ARRAY_BUFFER, vao.main_vbo_id, vertices, hint);
}

void Device::update_vao_instances(const VAO& vao, std::span<const uint8_t> instances,
                                  BufferUsageHint hint) {
  // Only whole records are accepted: at a stride of 56, 112 bytes are two instances. The zero test
  // comes first so that a layout without instance attributes never reaches the remainder.
  VX_ASSERT(vao.instance_stride != 0 && instances.size() % vao.instance_stride == 0);
  bind_vao(vao);
  fill_buffer(*gl_, gl::ARRAY_BUFFER, vao.instance_vbo_id, instances, hint);
}

void Device::delete_vao(VAO vao) {
  const gl::GLuint array[] = {vao.id};
  gl_->delete_vertex_arrays(array);
  // GL falls back to array 0 when the bound one is deleted; a stale cached id could otherwise
  // skip the bind of a later array that reuses the id.
  if (bound_vao_ == vao.id) bound_vao_ = 0;
  // Without ownership these two buffers survive, since other arrays may still use them.
  if (vao.owns_vertices_and_indices) {
    const gl::GLuint ibo[] = {vao.ibo_id};
    gl_->delete_buffers(ibo);
    const gl::GLuint main_vbo[] = {vao.main_vbo_id};
    gl_->delete_buffers(main_vbo);
  }
  // Deleted whatever the ownership flag says, so an instance buffer must not be shared between
  // arrays.
  const gl::GLuint instance_vbo[] = {vao.instance_vbo_id};
  gl_->delete_buffers(instance_vbo);
}

void Device::delete_custom_vao(CustomVAO vao) {
  const gl::GLuint array[] = {vao.id};
  gl_->delete_vertex_arrays(array);
  if (bound_vao_ == vao.id) bound_vao_ = 0;
}

}  // namespace vexil
