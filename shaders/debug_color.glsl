// debug_color: solid-colour geometry of the debug overlays (quads and outline rectangles), in
// device pixels. The vertex colours arrive with straight alpha and are premultiplied here.
#include shared,shared_other

varying vec4 vColor;

#ifdef VX_VERTEX_SHADER
in vec4 aColor;

void main() {
  vColor = vec4(aColor.rgb * aColor.a, aColor.a);
  // Whole pixels, with halves rounded up whatever the sign, keep overlay edges crisp.
  vec2 pos = floor(aPosition.xy + 0.5);
  gl_Position = uTransform * vec4(pos, 0.0, 1.0);
}
#endif

#ifdef VX_FRAGMENT_SHADER
void main() {
  write_output(vColor);
}
#endif
