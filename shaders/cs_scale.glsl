// cs_scale: a texel rect of a texture resampled into a target rect, with linear filtering kept
// half a texel inside the source rect.
#include shared,prim_shared

// The source position (u, v, layer).
varying vec3 vUv;
// Half a texel inside the source rect (two corners), normalised.
flat varying vec4 vUvRect;

#ifdef VX_VERTEX_SHADER

// The target rect in the render target (origin, size).
in vec4 aScaleTargetRect;
// The source rect in texels (origin, size).
in ivec4 aScaleSourceRect;
in int aScaleSourceLayer;

void main() {
  RectWithSize src_rect = RectWithSize(vec2(aScaleSourceRect.xy), vec2(aScaleSourceRect.zw));
  vec2 texture_size = vec2(textureSize(sColor0, 0).xy);

  vUvRect = vec4(src_rect.p0 + vec2(0.5), src_rect.p0 + src_rect.size - vec2(0.5)) /
            texture_size.xyxy;

  vec2 pos = aScaleTargetRect.xy + aScaleTargetRect.zw * aPosition.xy;
  vUv.xy = (src_rect.p0 + src_rect.size * aPosition.xy) / texture_size;
  vUv.z = float(aScaleSourceLayer);

  gl_Position = uTransform * vec4(pos, 0.0, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  vec2 st = clamp(vUv.xy, vUvRect.xy, vUvRect.zw);
  write_output(TEX_SAMPLE(sColor0, vec3(st, vUv.z)));
}

#endif  // VX_FRAGMENT_SHADER
