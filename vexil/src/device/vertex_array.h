// Vertex arrays: GL vertex-array objects whose attributes are laid out by a `VertexDescriptor`.
// Instanced arrays read the unit quad from a main vertex buffer and an index buffer (usually
// shared by every array) and one record per instance from a buffer of their own. The device
// creates, fills and deletes them (the vertex-array members of `Device`, gl.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/debug_form.h"
#include "gl/gl_types.h"
#include "vexil/src/device/vertex_layouts.h"

namespace vexil {

// Dropping the record frees nothing: only `Device::delete_vao` does.
struct VAO {
  gl::GLuint id = 0;
  gl::GLuint ibo_id = 0;
  gl::GLuint main_vbo_id = 0;
  gl::GLuint instance_vbo_id = 0;
  // Bytes per instance record; 0 for a layout without instance attributes.
  uint32_t instance_stride = 0;
  // Whether deleting this array also deletes the index and main vertex buffers.
  bool owns_vertices_and_indices = false;

  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "VAO")
        .field("id", id)
        .field("ibo_id", ibo_id)
        .field("main_vbo_id", main_vbo_id)
        .field("instance_vbo_id", instance_vbo_id)
        .field("instance_stride", instance_stride)
        .field("owns_vertices_and_indices", owns_vertices_and_indices)
        .finish();
  }
};

// A vertex array over caller-owned buffers, one per stream. Dropping the record frees nothing:
// only `Device::delete_custom_vao` does, and never the buffers.
struct CustomVAO {
  gl::GLuint id = 0;

  void debug_fmt(DebugOut& out) const { DebugStruct(out, "CustomVAO").field("id", id).finish(); }
};

// One buffer of a custom vertex array and the attributes read from it, packed without padding.
struct VertexStream {
  std::span<const VertexAttribute> attributes;
  gl::GLuint buffer = 0;
};

// The bytes of a list of records, for the buffer updates of `Device`.
template <typename T, size_t N>
std::span<const uint8_t> record_bytes(std::span<const T, N> records) {
  return {reinterpret_cast<const uint8_t*>(records.data()), records.size_bytes()};
}

}  // namespace vexil
