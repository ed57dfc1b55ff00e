// cs_clear: fills device rects of a cache or mask target with one value in every channel, one
// instance per rect, blending off: the batched form of many scissored clears.
#include shared

// The value to write, 0 or 1, taken from the mode; every pixel of the instance gets it.
flat varying float vClearValue;

#ifdef VX_VERTEX_SHADER
// The device rect to fill: origin, size.
in vec4 aRect;

void main() {
  vClearValue = float(uMode);
  vec2 pos = aRect.xy + aPosition.xy * aRect.zw;
  gl_Position = uTransform * vec4(pos, 0.0, 1.0);
}
#endif

#ifdef VX_FRAGMENT_SHADER
void main() {
  write_output(vec4(vClearValue));
}
#endif
