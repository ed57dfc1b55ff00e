// cs_gradient: one tile of an axis-aligned gradient of up to four stops, drawn as it is (no
// dithering): the fast path of gradients that a cached tile can stand for.
#include shared

// The gradient position at the pixel.
varying float vPos;
flat varying vec4 vStops;
flat varying vec4 vColor0;
flat varying vec4 vColor1;
flat varying vec4 vColor2;
flat varying vec4 vColor3;

#ifdef VX_VERTEX_SHADER

// The target rect (origin, size).
in vec4 aTaskRect;
// The offsets of the four stops.
in vec4 aStops;
in vec4 aColor0;
in vec4 aColor1;
in vec4 aColor2;
in vec4 aColor3;
// 0: the gradient runs along x; 1: along y.
in float aAxisSelect;
// The gradient position at the start and at the end of the rect.
in vec2 aStartStop;

void main() {
  vPos = mix(aStartStop.x, aStartStop.y, mix(aPosition.x, aPosition.y, aAxisSelect));
  vStops = aStops;
  vColor0 = aColor0;
  vColor1 = aColor1;
  vColor2 = aColor2;
  vColor3 = aColor3;
  gl_Position = uTransform * vec4(aTaskRect.xy + aTaskRect.zw * aPosition.xy, 0.0, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

// 0 below e0 and 1 above e1, linear between; an empty or reversed interval gives 0 everywhere, so
// that it contributes nothing.
float linear_step(float edge0, float edge1, float x) {
  if (edge0 >= edge1) return 0.0;
  return clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
}

void main() {
  vec4 color = vColor0;
  color = mix(color, vColor1, linear_step(vStops.x, vStops.y, vPos));
  color = mix(color, vColor2, linear_step(vStops.y, vStops.z, vPos));
  color = mix(color, vColor3, linear_step(vStops.z, vStops.w, vPos));
  write_output(color);
}

#endif  // VX_FRAGMENT_SHADER
