// pf_vector_cover: turns the coverage accumulated by pf_vector_stencil (red channel of sColor0,
// a texture array) into grey coverage, or, for subpixel output, into LCD-filtered coverage from
// a stencil three times as wide as the target.
#include shared

// The stencil texel under the pixel's centre.
varying vec2 vStencilPos;
flat varying int vSubpixel;

#ifdef VX_VERTEX_SHADER
in ivec4 aTargetRect;
in ivec2 aStencilOrigin;
in int aSubpixel;
in int aPad;

void main() {
  vec4 target_rect = vec4(aTargetRect);
  vec2 offset = aPosition.xy * target_rect.zw;
  vec2 target_pos = target_rect.xy + offset;
  if (aSubpixel != 0) offset.x *= 3.0;
  vStencilPos = vec2(aStencilOrigin) + offset;
  vSubpixel = aSubpixel;
  gl_Position = uTransform * vec4(target_pos, aPosition.z, 1.0);
}
#endif

#ifdef VX_FRAGMENT_SHADER
// Accumulated coverage is signed by winding; its magnitude is the coverage.
float stencil_at(ivec2 texel) {
  return abs(texelFetch(sColor0, ivec3(texel, 0), 0).r);
}

// A five-tap LCD filter centred on c.
float lcd_filter(float a, float b, float c, float d, float e) {
  return (8.0 * a + 77.0 * b + 86.0 * c + 77.0 * d + 8.0 * e) / 255.0;
}

void main() {
  ivec2 texel = ivec2(floor(vStencilPos));
  float s0 = stencil_at(texel);
  if (vSubpixel == 0) {
    write_output(vec4(s0));
    return;
  }
  float l1 = stencil_at(texel - ivec2(1, 0));
  float l2 = stencil_at(texel - ivec2(2, 0));
  float l3 = stencil_at(texel - ivec2(3, 0));
  float r1 = stencil_at(texel + ivec2(1, 0));
  float r2 = stencil_at(texel + ivec2(2, 0));
  float r3 = stencil_at(texel + ivec2(3, 0));
  write_output(vec4(lcd_filter(l3, l2, l1, s0, r1), lcd_filter(l2, l1, s0, r1, r2),
                    lcd_filter(l1, s0, r1, r2, r3), 1.0));
}
#endif
