// brush_blend: a rendered picture drawn through one CSS-style filter (contrast, grayscale, hue
// rotation, invert, saturate, sepia, brightness, a colour matrix, sRGB and linear conversions,
// flood, component transfer).
//
// Header user data: x = the GPU-cache address of the picture's ImageResource (followed by its
// four screen-space corners); y = the filter op in bits 0-15 and the transfer functions of
// alpha, blue, green and red in bits 16-19, 20-23, 24-27 and 28-31; z = the amount × 65536, or
// the GPU-cache address of the op's data (colour matrix, flood colour, transfer tables).
#define VECS_PER_SPECIFIC_BRUSH 3
#define VX_BRUSH_VS_FUNCTION blend_brush_vs
#define VX_BRUSH_FS_FUNCTION blend_brush_fs
#define VX_WITH_COLOR_TRANSFER

#include shared,prim_shared,brush

#define FILTER_CONTRAST 0
#define FILTER_GRAYSCALE 1
#define FILTER_HUE_ROTATE 2
#define FILTER_INVERT 3
#define FILTER_SATURATE 4
#define FILTER_SEPIA 5
#define FILTER_BRIGHTNESS 6
#define FILTER_COLOR_MATRIX 7
#define FILTER_SRGB_TO_LINEAR 8
#define FILTER_LINEAR_TO_SRGB 9
#define FILTER_FLOOD 10
#define FILTER_COMPONENT_TRANSFER 11

// The picture's UV rect (p0, p1), as fractions of the texture.
#define v_uv_bounds flat_varying_vec4_0
// Added after the colour matrix.
#define v_color_offset flat_varying_vec4_1
// Straight alpha.
#define v_flood_color flat_varying_vec4_2
#define v_layer flat_varying_vec4_3.x
// 1 for perspective-correct UVs, 0 for UVs linear in screen space.
#define v_perspective flat_varying_vec4_3.y
#define v_amount flat_varying_vec4_3.z
#define v_op flat_varying_ivec4_0.x
#define v_table_address flat_varying_highp_int_address_0
// Multiplied by the world w when v_perspective is 0.
#define v_uv varying_vec4_0.xy
#define v_local_pos varying_vec4_0.zw

// Output = vColorMat × (R, G, B, A) + offset, for the ops that are a matrix.
flat varying mat4 vColorMat;
// The transfer functions of R, G, B and A.
flat varying ivec4 vFuncs;

#ifdef VX_VERTEX_SHADER

// The source picture's UVs, bounds, layer and perspective flag from the ImageResource at
// `resource_address` (brush_opacity places its source the same way).
void write_picture_source(VertexInfo vi, RectWithSize local_rect, int resource_address,
                          int brush_flags) {
  ImageResource res = fetch_image_resource(resource_address);
  vec2 texture_size = vec2(textureSize(sColor0, 0).xy);
  vec2 f = (vi.local_pos - local_rect.p0) / local_rect.size;
  // A picture's resource always carries its four corners.
  f = get_image_quad_uv(resource_address, f);
  vec2 uv = mix(res.uv_rect.p0, res.uv_rect.p1, f);
  float perspective = (brush_flags & BRUSH_FLAG_PERSPECTIVE_INTERPOLATION) != 0 ? 1.0 : 0.0;
  v_uv = uv / texture_size * mix(vi.world_pos.w, 1.0, perspective);
  v_uv_bounds = vec4(res.uv_rect.p0, res.uv_rect.p1) / texture_size.xyxy;
  v_layer = res.layer;
  v_perspective = perspective;
  v_local_pos = vi.local_pos;
}

// A matrix whose rows produce R', G' and B' from R, G and B; alpha passes unchanged.
mat4 rgb_matrix(vec3 r, vec3 g, vec3 b) {
  return transpose(mat4(vec4(r, 0.0), vec4(g, 0.0), vec4(b, 0.0), vec4(0.0, 0.0, 0.0, 1.0)));
}

void blend_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  write_picture_source(vi, local_rect, prim_user_data.x, brush_flags);

  float amount = float(prim_user_data.z) / 65536.0;
  float inv = 1.0 - amount;
  int op = prim_user_data.y & 0xffff;
  v_amount = amount;
  v_op = op;
  v_table_address = prim_user_data.z;
  vFuncs = ivec4((prim_user_data.y >> 28) & 0xf, (prim_user_data.y >> 24) & 0xf,
                 (prim_user_data.y >> 20) & 0xf, (prim_user_data.y >> 16) & 0xf);
  vColorMat = mat4(1.0);
  v_color_offset = vec4(0.0);
  v_flood_color = vec4(0.0);

  const float lumR = 0.2126;
  const float lumG = 0.7152;
  const float lumB = 0.0722;
  switch (op) {
    case FILTER_GRAYSCALE:
      vColorMat = rgb_matrix(
          vec3(lumR + (1.0 - lumR) * inv, lumG - lumG * inv, lumB - lumB * inv),
          vec3(lumR - lumR * inv, lumG + (1.0 - lumG) * inv, lumB - lumB * inv),
          vec3(lumR - lumR * inv, lumG - lumG * inv, lumB + (1.0 - lumB) * inv));
      break;
    case FILTER_HUE_ROTATE: {
      // The amount is an angle in radians.
      float c = cos(amount);
      float s = sin(amount);
      vColorMat = rgb_matrix(
          vec3(lumR + (1.0 - lumR) * c - lumR * s, lumG - lumG * c - lumG * s,
               lumB - lumB * c + (1.0 - lumB) * s),
          vec3(lumR - lumR * c + 0.143 * s, lumG + (1.0 - lumG) * c + 0.140 * s,
               lumB - lumB * c - 0.283 * s),
          vec3(lumR - lumR * c - (1.0 - lumR) * s, lumG - lumG * c + lumG * s,
               lumB + (1.0 - lumB) * c + lumB * s));
      break;
    }
    case FILTER_SATURATE:
      vColorMat = rgb_matrix(vec3(inv * lumR + amount, inv * lumG, inv * lumB),
                             vec3(inv * lumR, inv * lumG + amount, inv * lumB),
                             vec3(inv * lumR, inv * lumG, inv * lumB + amount));
      break;
    case FILTER_SEPIA:
      vColorMat = rgb_matrix(
          vec3(0.393 + 0.607 * inv, 0.769 - 0.769 * inv, 0.189 - 0.189 * inv),
          vec3(0.349 - 0.349 * inv, 0.686 + 0.314 * inv, 0.168 - 0.168 * inv),
          vec3(0.272 - 0.272 * inv, 0.534 - 0.534 * inv, 0.131 + 0.869 * inv));
      break;
    case FILTER_COLOR_MATRIX: {
      // Four columns, then the offset.
      vec4 columns[4] = fetch_from_gpu_cache_4(prim_user_data.z);
      vColorMat = mat4(columns[0], columns[1], columns[2], columns[3]);
      v_color_offset = fetch_from_gpu_cache_1(prim_user_data.z + 4);
      break;
    }
    case FILTER_FLOOD:
      v_flood_color = fetch_from_gpu_cache_1(prim_user_data.z);
      break;
    default:
      break;
  }
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

Fragment blend_brush_fs() {
  float divisor = v_perspective != 0.0 ? 1.0 : gl_FragCoord.w;
  vec2 uv = v_uv * divisor;
  vec4 cs = unpremultiply(TEX_SAMPLE(sColor0, vec3(uv, v_layer)));
  vec3 color = cs.rgb;
  float alpha = cs.a;

  switch (v_op) {
    case FILTER_CONTRAST:
      color = color * v_amount - 0.5 * v_amount + 0.5;
      break;
    case FILTER_INVERT:
      color = mix(color, 1.0 - color, v_amount);
      break;
    case FILTER_BRIGHTNESS:
      color = clamp(color * v_amount, 0.0, 1.0);
      break;
    case FILTER_SRGB_TO_LINEAR:
      color = srgb_to_linear(color);
      break;
    case FILTER_LINEAR_TO_SRGB:
      color = linear_to_srgb(color);
      break;
    case FILTER_COMPONENT_TRANSFER: {
      vec4 transferred =
          component_transfer(vec4(color, alpha), vFuncs, get_gpu_cache_uv(v_table_address));
      color = transferred.rgb;
      alpha = transferred.a;
      break;
    }
    case FILTER_FLOOD:
      color = v_flood_color.rgb;
      alpha = v_flood_color.a;
      break;
    default: {
      vec4 result = clamp(vColorMat * vec4(color, alpha) + v_color_offset, 0.0, 1.0);
      color = result.rgb;
      alpha = result.a;
      break;
    }
  }

  // Pixels outside the rendered part of the picture are transparent.
  float coverage = point_inside_rect(uv, v_uv_bounds.xy, v_uv_bounds.zw);
#ifdef VX_FEATURE_ALPHA_PASS
  coverage = min(coverage, init_transform_fs(v_local_pos));
#endif
  alpha *= coverage;
  return fragment_from_color(alpha * vec4(color, 1.0));
}

#endif  // VX_FRAGMENT_SHADER
