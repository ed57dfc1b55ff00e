// composite: one picture-cache tile drawn from its texture-array layer into the framebuffer,
// cut to a device clip rect and multiplied by a colour, at the tile's depth.
#include shared

varying vec2 vUv;
flat varying vec4 vColor;
flat varying float vLayer;

#ifdef VX_VERTEX_SHADER

in vec4 aDeviceRect;
in vec4 aDeviceClipRect;
in vec4 aColor;
in float aLayer;
in float aZId;

void main() {
  vec2 position = aDeviceRect.xy + aDeviceRect.zw * aPosition.xy;
  // Clamping the corners keeps the UVs of the part drawn as they were over the whole tile.
  vec2 clamped = clamp(position, aDeviceClipRect.xy, aDeviceClipRect.xy + aDeviceClipRect.zw);
  vUv = (clamped - aDeviceRect.xy) / aDeviceRect.zw;
  vColor = aColor;
  vLayer = aLayer;
  gl_Position = uTransform * vec4(clamped, aZId, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  write_output(vColor * texture(sColor0, vec3(vUv, vLayer)));
}

#endif  // VX_FRAGMENT_SHADER
