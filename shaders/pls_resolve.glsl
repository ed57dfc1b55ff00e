// pls_resolve: writes pixel local storage back to the framebuffer over a device rect, after the
// primitives of an alpha batch container have blended into it.
#define PLS_READONLY
#ifndef VX_FEATURE_PIXEL_LOCAL_STORAGE
#error pls_resolve is built only with the PIXEL_LOCAL_STORAGE feature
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
// While pixel local storage is active the shared outputs declare no colour output: the resolve
// declares its own, which the storage extension allows beside a read-only storage block.
out vec4 oFragColor;

void main() {
  oFragColor = get_current_framebuffer_color();
}
#endif
