// The width of the data textures that the CPU side writes and the vertex shaders read (the GPU
// cache, render tasks, transforms, primitive headers): the address arithmetic on both sides and
// the define written into every program's feature text come from this one constant.
#pragma once

#include <cstdint>

namespace vexil {

// Texels (four-float blocks) per row of every data texture.
inline constexpr uint32_t MAX_VERTEX_TEXTURE_WIDTH = 1024;

}  // namespace vexil
