// gpu_cache_update: writes single blocks of the GPU cache. Each vertex is one block, drawn as a
// one-pixel point on the centre of the block's texel of the bound RGBA32F cache texture.
#include base

// Flat, so that the block reaches the target bit for bit.
flat varying vec4 vValue;

#ifdef VX_VERTEX_SHADER
// The texel centre, normalised to 0..1 over the whole texture in each axis.
in vec2 aPosition;
in vec4 aValue;

void main() {
  vValue = aValue;
  gl_Position = vec4(aPosition * 2.0 - 1.0, 0.0, 1.0);
  gl_PointSize = 1.0;
}
#endif

#ifdef VX_FRAGMENT_SHADER
out vec4 oValue;

void main() {
  oValue = vValue;
}
#endif
