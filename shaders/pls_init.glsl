// pls_init: loads the framebuffer's current colour into pixel local storage over a device rect,
// before the primitives of an alpha batch container blend into that storage.
#define PLS_WRITEONLY
#ifndef VX_FEATURE_PIXEL_LOCAL_STORAGE
#error pls_init is built only with the PIXEL_LOCAL_STORAGE feature
#endif
#include shared

#ifdef VX_VERTEX_SHADER
// The device rect to cover: origin, size.
in vec4 aRect;

void main() {
  vec2 pos = aRect.xy + aPosition.xy * aRect.zw;
  gl_Position = uTransform * vec4(pos, 0.0, 1.0);
}
#endif

#ifdef VX_FRAGMENT_SHADER
void main() {
  // Framebuffer fetch: the colour already in the target.
  write_output_raw(gl_LastFragColorARM);
}
#endif
