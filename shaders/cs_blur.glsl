// cs_blur: one direction of a separable Gaussian blur of a render task of the previous pass, in
// an alpha variant (ALPHA_TARGET: the red channel of sPrevPassAlpha, written to all four
// channels) and a colour variant (COLOR_TARGET: the four channels of sPrevPassColor). Each linear
// sample between two texels stands for both taps with their two weights, and every sample stays
// half a texel inside the source's valid region.
#include shared,prim_shared

#define DIR_HORIZONTAL 0
#define DIR_VERTICAL 1

// The source position (u, v, layer).
varying vec3 vUv;
// Half a texel inside the valid region of the source (two corners), normalised.
flat varying vec4 vUvRect;
// One texel along the blur's direction, normalised.
flat varying vec2 vOffsetScale;
// The standard deviation in device pixels.
flat varying float vSigma;
// The taps on each side of the centre: an even number.
flat varying int vSupport;

#ifdef VX_VERTEX_SHADER

in int aBlurRenderTaskAddress;
in int aBlurSourceTaskAddress;
in int aBlurDirection;

struct BlurTask {
  RenderTaskCommonData common_data;
  float blur_radius;
  // The size of the source's valid region, from the source task's origin.
  vec2 blur_region;
};

BlurTask fetch_blur_task(int address) {
  RenderTaskData task_data = fetch_render_task_data(address);
  return BlurTask(task_data.common_data, task_data.user_data.x, task_data.user_data.yz);
}

void main() {
  BlurTask blur_task = fetch_blur_task(aBlurRenderTaskAddress);
  RenderTaskCommonData src_task = fetch_render_task_common_data(aBlurSourceTaskAddress);
  RectWithSize src_rect = src_task.task_rect;
  RectWithSize target_rect = blur_task.common_data.task_rect;

#if defined(VX_FEATURE_COLOR_TARGET)
  vec2 texture_size = vec2(textureSize(sPrevPassColor, 0).xy);
#else
  vec2 texture_size = vec2(textureSize(sPrevPassAlpha, 0).xy);
#endif
  vUv.z = src_task.texture_layer_index;
  vSigma = blur_task.blur_radius;
  vSupport = int(ceil(1.5 * blur_task.blur_radius)) * 2;

  switch (aBlurDirection) {
    case DIR_HORIZONTAL:
      vOffsetScale = vec2(1.0 / texture_size.x, 0.0);
      break;
    case DIR_VERTICAL:
      vOffsetScale = vec2(0.0, 1.0 / texture_size.y);
      break;
    default:
      vOffsetScale = vec2(0.0);
      break;
  }

  vUvRect = vec4(src_rect.p0 + vec2(0.5), src_rect.p0 + blur_task.blur_region - vec2(0.5)) /
            texture_size.xyxy;

  vec2 pos = target_rect.p0 + target_rect.size * aPosition.xy;
  vec2 uv0 = src_rect.p0 / texture_size;
  vec2 uv1 = (src_rect.p0 + src_rect.size) / texture_size;
  vUv.xy = mix(uv0, uv1, aPosition.xy);

  gl_Position = uTransform * vec4(pos, 0.0, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

#if defined(VX_FEATURE_COLOR_TARGET)
#define SAMPLE_TYPE vec4
#define SAMPLE_TEXTURE(uv) texture(sPrevPassColor, uv)
#else
#define SAMPLE_TYPE float
#define SAMPLE_TEXTURE(uv) texture(sPrevPassAlpha, uv).r
#endif

void main() {
  SAMPLE_TYPE original_color = SAMPLE_TEXTURE(vUv);

  // No support: the source as it is.
  if (vSupport == 0) {
    write_output(vec4(original_color));
    return;
  }

  // The Gaussian's coefficients, stepped from one tap to the next by multiplication:
  // g(k + 1) / g(k) = exp(-0.5 / sigma^2) * exp(-0.5 / sigma^2)^k.
  vec3 gauss_coefficient = vec3(1.0 / (sqrt(2.0 * 3.14159265) * vSigma),
                                exp(-0.5 / (vSigma * vSigma)), 0.0);
  gauss_coefficient.z = gauss_coefficient.y * gauss_coefficient.y;

  float gauss_coefficient_total = gauss_coefficient.x;
  SAMPLE_TYPE avg_color = original_color * gauss_coefficient.x;
  gauss_coefficient.xy *= gauss_coefficient.yz;

  for (int i = 1; i <= vSupport; i += 2) {
    // The weights of taps i and i + 1, and the position between them that linear filtering turns
    // into their weighted mean.
    float gauss_ratio = gauss_coefficient.x;
    gauss_coefficient.xy *= gauss_coefficient.yz;
    gauss_ratio += gauss_coefficient.x;
    float offset_ratio = gauss_coefficient.x / gauss_ratio;
    vec2 offset = vOffsetScale * (float(i) + offset_ratio);

    vec2 st0 = clamp(vUv.xy - offset, vUvRect.xy, vUvRect.zw);
    vec2 st1 = clamp(vUv.xy + offset, vUvRect.xy, vUvRect.zw);
    avg_color += SAMPLE_TEXTURE(vec3(st0, vUv.z)) * gauss_ratio;
    avg_color += SAMPLE_TEXTURE(vec3(st1, vUv.z)) * gauss_ratio;
    gauss_coefficient_total += 2.0 * gauss_ratio;

    gauss_coefficient.xy *= gauss_coefficient.yz;
  }

  write_output(vec4(avg_color / gauss_coefficient_total));
}

#endif  // VX_FRAGMENT_SHADER
