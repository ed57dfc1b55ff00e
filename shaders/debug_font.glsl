// debug_font: text of the debug overlays, drawn from the single-layer coverage atlas of the
// debug font in sColor0. The vertex colour is used as it comes, not premultiplied, and scaled by
// the glyph's coverage.
#include shared,shared_other

varying vec4 vColor;
varying vec2 vColorTexCoord;

#ifdef VX_VERTEX_SHADER
in vec4 aColor;
in vec2 aColorTexCoord;

void main() {
  vColor = aColor;
  vColorTexCoord = aColorTexCoord;
  vec2 pos = floor(aPosition.xy + 0.5);
  gl_Position = uTransform * vec4(pos, 0.0, 1.0);
}
#endif

#ifdef VX_FRAGMENT_SHADER
void main() {
  float coverage = TEX_SAMPLE(sColor0, vec3(vColorTexCoord, 0.0)).r;
  write_output(vColor * coverage);
}
#endif
