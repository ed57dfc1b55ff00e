// GPU-side formats of the vertex and instance records: for each vertex-array kind the per-vertex
// and per-instance attributes, in binding order. Attributes follow each other without padding, so
// offsets and strides come from the sizes alone. Every instanced layout repeats the unit quad.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "gl/gl_types.h"

namespace vexil {

namespace gl {
class GlFunctionTable;
}

// The value is the kind's index; the GL type and how the shader reads it are in the comments.
enum class VertexAttributeKind : uint8_t {
  F32 = 0,      // GL_FLOAT, float
  U8Norm = 1,   // GL_UNSIGNED_BYTE, float normalised to 0..1
  U16Norm = 2,  // GL_UNSIGNED_SHORT, float normalised to 0..1
  I32 = 3,      // GL_INT, integer attribute
  U16 = 4,      // GL_UNSIGNED_SHORT, integer attribute (0..65535)
};

constexpr uint32_t bytes_per_component(VertexAttributeKind kind) {
  switch (kind) {
    case VertexAttributeKind::F32: return 4;
    case VertexAttributeKind::U8Norm: return 1;
    case VertexAttributeKind::U16Norm: return 2;
    case VertexAttributeKind::I32: return 4;
    case VertexAttributeKind::U16: return 2;
  }
  return 0;
}

// The GL enum of the component type.
constexpr uint32_t gl_type(VertexAttributeKind kind) {
  switch (kind) {
    case VertexAttributeKind::F32: return gl::FLOAT;
    case VertexAttributeKind::U8Norm: return gl::UNSIGNED_BYTE;
    case VertexAttributeKind::U16Norm: return gl::UNSIGNED_SHORT;
    case VertexAttributeKind::I32: return gl::INT;
    case VertexAttributeKind::U16: return gl::UNSIGNED_SHORT;
  }
  return 0;
}

struct VertexAttribute {
  // The GLSL input name.
  std::string_view name;
  uint32_t count;
  VertexAttributeKind kind;

  constexpr uint32_t size_in_bytes() const { return count * bytes_per_component(kind); }
};

// Sum of the attributes' sizes.
constexpr uint32_t vertex_stride(std::span<const VertexAttribute> attributes) {
  uint32_t stride = 0;
  for (const VertexAttribute& a : attributes) stride += a.size_in_bytes();
  return stride;
}

// Byte offset of attribute `index` within its record.
constexpr uint32_t vertex_attribute_offset(std::span<const VertexAttribute> attributes,
                                           size_t index) {
  return vertex_stride(attributes.first(index));
}

// Locations are consecutive from 0, per-vertex attributes first; the instance attributes advance
// once per instance.
struct VertexDescriptor {
  std::span<const VertexAttribute> vertex_attributes;
  std::span<const VertexAttribute> instance_attributes;

  // Points `attributes` (locations `first` onwards, in order) at `buffer`, which stays bound to
  // GL_ARRAY_BUFFER. Defined with the vertex arrays (vertex_array.cpp).
  static void bind_attributes(std::span<const VertexAttribute> attributes, uint32_t first,
                              uint32_t divisor, gl::GlFunctionTable& gl, uint32_t buffer);
};

enum class VertexArrayKind : uint8_t {
  Primitive = 0,
  Blur = 1,
  Clip = 2,
  VectorStencil = 3,
  VectorCover = 4,
  Border = 5,
  Scale = 6,
  LineDecoration = 7,
  Gradient = 8,
  Resolve = 9,
  SvgFilter = 10,
  Composite = 11,
};

inline constexpr size_t kVertexArrayKindCount = 12;

// The kinds the renderer creates vertex arrays for, in creation order; the vector-path layouts
// exist only for attribute binding.
inline constexpr std::array<VertexArrayKind, 10> kRendererVertexArrayKinds = {
    VertexArrayKind::Primitive, VertexArrayKind::Blur,    VertexArrayKind::Clip,
    VertexArrayKind::Border,    VertexArrayKind::Scale,   VertexArrayKind::LineDecoration,
    VertexArrayKind::Gradient,  VertexArrayKind::Resolve, VertexArrayKind::SvgFilter,
    VertexArrayKind::Composite,
};

// The unit quad every instanced layout draws: corner fractions (x, y) of the rectangle, and the
// six 16-bit indices of its two triangles.
struct QuadVertex {
  float x;
  float y;
};
inline constexpr std::array<QuadVertex, 4> kQuadVertices = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
inline constexpr std::array<uint16_t, 6> kQuadIndices = {0, 1, 2, 2, 1, 3};

// The layout of each vertex-array kind.
const VertexDescriptor& vertex_descriptor(VertexArrayKind kind);

// Layouts drawn without instancing.
extern const VertexDescriptor kDebugColorVertexDescriptor;       // debug_color
extern const VertexDescriptor kDebugFontVertexDescriptor;        // debug_font
extern const VertexDescriptor kGpuCacheScatterVertexDescriptor;  // gpu_cache_update, as points

}  // namespace vexil
