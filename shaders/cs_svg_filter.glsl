// cs_svg_filter: one primitive of an SVG filter graph over a whole render task: blend, flood,
// colour-space conversion, opacity, colour matrix, drop shadow, offset, component transfer,
// identity or composite, of up to two input tasks read from sColor0 and sColor1. Writes
// premultiplied colour.
#define VX_WITH_BLEND_MODES
#define VX_WITH_COLOR_TRANSFER

#include shared,prim_shared

#define FILTER_BLEND 0
#define FILTER_FLOOD 1
#define FILTER_LINEAR_TO_SRGB 2
#define FILTER_SRGB_TO_LINEAR 3
#define FILTER_OPACITY 4
#define FILTER_COLOR_MATRIX 5
#define FILTER_DROP_SHADOW 6
#define FILTER_OFFSET 7
#define FILTER_COMPONENT_TRANSFER 8
#define FILTER_IDENTITY 9
#define FILTER_COMPOSITE 10

#define COMPOSITE_OVER 0
#define COMPOSITE_IN 1
#define COMPOSITE_OUT 2
#define COMPOSITE_ATOP 3
#define COMPOSITE_XOR 4
#define COMPOSITE_LIGHTER 5
#define COMPOSITE_ARITHMETIC 6

// Blend modes beyond the mix-blend ones.
#define BlendMode_Normal 0

// (u, v, layer) of each input.
varying vec3 vInput1Uv;
varying vec3 vInput2Uv;
// Each input's rect shrunk by half a texel (p0, p1), as fractions of its texture.
flat varying vec4 vInput1UvRect;
flat varying vec4 vInput2UvRect;
flat varying int vFilterInputCount;
flat varying int vFilterKind;
// x: the blend mode or composite operator; yz: the GPU-cache texel of the transfer tables.
flat varying HIGHP_FS_ADDRESS ivec4 vData;
// The flood or shadow colour, the colour matrix's offset, the arithmetic k1..k4, or xy the
// offset as a fraction of input 1's texture.
flat varying vec4 vFilterData0;
// For the offset: input 1's whole rect (p0, p1) as fractions of its texture.
flat varying vec4 vFilterData1;
// x: the opacity.
flat varying vec4 vFloat0;
flat varying mat4 vColorMat;
// The transfer functions of R, G, B and A.
flat varying ivec4 vFuncs;

#ifdef VX_VERTEX_SHADER

in int aFilterRenderTaskAddress;
in int aFilterInput1TaskAddress;
in int aFilterInput2TaskAddress;
in int aFilterKind;
in int aFilterInputCount;
in int aFilterGenericInt;
in ivec2 aFilterExtraDataAddress;

// The UVs and half-texel-inset rect of `task` in a texture of `texture_size`.
void write_input(RenderTaskCommonData task, vec2 texture_size, out vec3 uv, out vec4 uv_rect) {
  RectWithSize rect = task.task_rect;
  uv_rect = vec4(rect.p0 + vec2(0.5), rect.p0 + rect.size - vec2(0.5)) / texture_size.xyxy;
  uv = vec3(mix(rect.p0 / texture_size, floor(rect.p0 + rect.size) / texture_size, aPosition.xy),
            task.texture_layer_index);
}

void main() {
  RenderTaskData task = fetch_render_task_data(aFilterRenderTaskAddress);
  RectWithSize target_rect = task.common_data.task_rect;
  vec2 pos = target_rect.p0 + target_rect.size * aPosition.xy;

  vec2 input_1_texture_size = vec2(textureSize(sColor0, 0).xy);
  RenderTaskCommonData input_1_task = fetch_render_task_common_data(aFilterInput1TaskAddress);
  vInput1Uv = vec3(0.0);
  vInput1UvRect = vec4(0.0);
  vInput2Uv = vec3(0.0);
  vInput2UvRect = vec4(0.0);
  if (aFilterInputCount >= 1) {
    write_input(input_1_task, input_1_texture_size, vInput1Uv, vInput1UvRect);
  }
  if (aFilterInputCount >= 2) {
    write_input(fetch_render_task_common_data(aFilterInput2TaskAddress),
                vec2(textureSize(sColor1, 0).xy), vInput2Uv, vInput2UvRect);
  }

  vFilterInputCount = aFilterInputCount;
  vFilterKind = aFilterKind;
  vData = ivec4(aFilterGenericInt, aFilterExtraDataAddress, 0);
  vFuncs = ivec4((aFilterGenericInt >> 12) & 0xf, (aFilterGenericInt >> 8) & 0xf,
                 (aFilterGenericInt >> 4) & 0xf, aFilterGenericInt & 0xf);
  vFilterData0 = vec4(0.0);
  vFilterData1 = vec4(0.0);
  vFloat0 = vec4(0.0);
  vColorMat = mat4(1.0);

  switch (aFilterKind) {
    case FILTER_COMPOSITE:
      if (aFilterGenericInt == COMPOSITE_ARITHMETIC) {
        vFilterData0 = fetch_from_gpu_cache_1_direct(aFilterExtraDataAddress);
      }
      break;
    case FILTER_FLOOD:
    case FILTER_DROP_SHADOW:
      vFilterData0 = fetch_from_gpu_cache_1_direct(aFilterExtraDataAddress);
      break;
    case FILTER_OPACITY:
      vFloat0.x = task.user_data.x;
      break;
    case FILTER_COLOR_MATRIX: {
      vec4 data[4] = fetch_from_gpu_cache_4_direct(aFilterExtraDataAddress);
      vColorMat = mat4(data[0], data[1], data[2], data[3]);
      vFilterData0 = fetch_from_gpu_cache_1_direct(aFilterExtraDataAddress + ivec2(4, 0));
      break;
    }
    case FILTER_OFFSET: {
      vFilterData0 = vec4(-task.user_data.xy / input_1_texture_size, 0.0, 0.0);
      RectWithSize rect = input_1_task.task_rect;
      vFilterData1 = vec4(rect.p0, rect.p0 + rect.size) / input_1_texture_size.xyxy;
      break;
    }
    default:
      break;
  }

  gl_Position = uTransform * vec4(pos, 0.0, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

// The premultiplied source-over of `cs`'s colour blended with `mode` onto the backdrop `cb`;
// both inputs straight.
vec4 blend(vec4 cs, vec4 cb, int mode) {
  // Red marks a mode outside 0..15.
  vec3 blended = mode == BlendMode_Normal ? cs.rgb
                                          : blend_mode_color(cb.rgb, cs.rgb, mode, vec3(1.0, 0.0, 0.0));
  vec3 rgb = (1.0 - cb.a) * cs.rgb + cb.a * blended;
  return mix(vec4(cb.rgb * cb.a, cb.a), vec4(rgb, 1.0), cs.a);
}

// Porter-Duff composite of `cs` onto `cb`, both straight, as premultiplied colour.
vec4 composite(vec4 cs, vec4 cb, int op) {
  vec4 ps = vec4(cs.rgb * cs.a, cs.a);
  vec4 pb = vec4(cb.rgb * cb.a, cb.a);
  switch (op) {
    case COMPOSITE_OVER: return ps + pb * (1.0 - cs.a);
    case COMPOSITE_IN: return ps * cb.a;
    case COMPOSITE_OUT: return ps * (1.0 - cb.a);
    case COMPOSITE_ATOP: return ps * cb.a + pb * (1.0 - cs.a);
    case COMPOSITE_XOR: return ps * (1.0 - cb.a) + pb * (1.0 - cs.a);
    case COMPOSITE_LIGHTER: return clamp(ps + pb, 0.0, 1.0);
    case COMPOSITE_ARITHMETIC: {
      // On premultiplied colour, so that the result is a premultiplied colour: no channel above
      // its alpha.
      vec4 k = vFilterData0;
      vec4 result = clamp(k.x * ps * pb + k.y * ps + k.z * pb + k.w, 0.0, 1.0);
      return vec4(min(result.rgb, vec3(result.a)), result.a);
    }
    default: return vec4(0.0, 1.0, 0.0, 1.0);
  }
}

// An input at (u, v, layer) `uv`, clamped into its rect.
#define sample_input(sampler, uv, uv_rect) TEX_SAMPLE(sampler, vec3(clamp((uv).xy, (uv_rect).xy, (uv_rect).zw), (uv).z))

void main() {
  vec4 ca = vec4(0.0);
  vec4 cb = vec4(0.0);
  if (vFilterInputCount >= 1) ca = unpremultiply(sample_input(sColor0, vInput1Uv, vInput1UvRect));
  if (vFilterInputCount >= 2) cb = unpremultiply(sample_input(sColor1, vInput2Uv, vInput2UvRect));

  vec4 result = vec4(1.0, 0.0, 0.0, 1.0);
  bool needs_premultiply = true;
  switch (vFilterKind) {
    case FILTER_BLEND:
      result = blend(ca, cb, vData.x);
      needs_premultiply = false;
      break;
    case FILTER_FLOOD:
      // Written out as stored.
      result = vFilterData0;
      needs_premultiply = false;
      break;
    case FILTER_LINEAR_TO_SRGB:
      result = vec4(linear_to_srgb(ca.rgb), ca.a);
      break;
    case FILTER_SRGB_TO_LINEAR:
      result = vec4(srgb_to_linear(ca.rgb), ca.a);
      break;
    case FILTER_OPACITY:
      result = vec4(ca.rgb, ca.a * vFloat0.x);
      break;
    case FILTER_COLOR_MATRIX:
      result = clamp(vColorMat * ca + vFilterData0, 0.0, 1.0);
      break;
    case FILTER_DROP_SHADOW: {
      // The source over its shadow: the shadow colour with the blurred copy's alpha.
      vec4 shadow = vec4(vFilterData0.rgb, cb.a * vFilterData0.a);
      result = blend(ca, shadow, BlendMode_Normal);
      needs_premultiply = false;
      break;
    }
    case FILTER_OFFSET: {
      // Premultiplied as sampled; transparent where the offset leaves input 1's rect.
      vec2 offset_uv = vInput1Uv.xy + vFilterData0.xy;
      result = sample_input(sColor0, vec3(offset_uv, vInput1Uv.z), vInput1UvRect) *
               point_inside_rect(offset_uv, vFilterData1.xy, vFilterData1.zw);
      needs_premultiply = false;
      break;
    }
    case FILTER_COMPONENT_TRANSFER:
      result = component_transfer(ca, vFuncs, vData.yz);
      break;
    case FILTER_IDENTITY:
      result = ca;
      break;
    case FILTER_COMPOSITE:
      result = composite(ca, cb, vData.x);
      needs_premultiply = false;
      break;
    default:
      break;
  }

  if (needs_premultiply) result.rgb *= result.a;
  write_output(result);
}

#endif  // VX_FRAGMENT_SHADER
