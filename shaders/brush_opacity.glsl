// brush_opacity: a rendered picture multiplied by an opacity.
//
// Header user data: x = the GPU-cache address of the picture's ImageResource (followed by its
// four screen-space corners); y = the opacity × 65536.
#define VECS_PER_SPECIFIC_BRUSH 3
#define VX_BRUSH_VS_FUNCTION opacity_brush_vs
#define VX_BRUSH_FS_FUNCTION opacity_brush_fs

#include shared,prim_shared,brush

// The picture's UV rect (p0, p1), as fractions of the texture.
#define v_uv_bounds flat_varying_vec4_0
#define v_layer flat_varying_vec4_1.x
// 1 for perspective-correct UVs, 0 for UVs linear in screen space.
#define v_perspective flat_varying_vec4_1.y
#define v_opacity flat_varying_vec4_1.z
// Multiplied by the world w when v_perspective is 0.
#define v_uv varying_vec4_0.xy
#define v_local_pos varying_vec4_0.zw

#ifdef VX_VERTEX_SHADER

void opacity_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  ImageResource res = fetch_image_resource(prim_user_data.x);
  vec2 texture_size = vec2(textureSize(sColor0, 0).xy);
  vec2 f = (vi.local_pos - local_rect.p0) / local_rect.size;
  // A picture's resource always carries its four corners.
  f = get_image_quad_uv(prim_user_data.x, f);
  vec2 uv = mix(res.uv_rect.p0, res.uv_rect.p1, f);
  float perspective = (brush_flags & BRUSH_FLAG_PERSPECTIVE_INTERPOLATION) != 0 ? 1.0 : 0.0;
  v_uv = uv / texture_size * mix(vi.world_pos.w, 1.0, perspective);
  v_uv_bounds = vec4(res.uv_rect.p0, res.uv_rect.p1) / texture_size.xyxy;
  v_layer = res.layer;
  v_perspective = perspective;
  v_local_pos = vi.local_pos;
  v_opacity = float(prim_user_data.y) / 65536.0;
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

Fragment opacity_brush_fs() {
  float divisor = v_perspective != 0.0 ? 1.0 : gl_FragCoord.w;
  vec2 uv = v_uv * divisor;
  vec4 cs = unpremultiply(TEX_SAMPLE(sColor0, vec3(uv, v_layer)));
  float alpha = cs.a * v_opacity;
  // Pixels outside the rendered part of the picture are transparent.
  float coverage = point_inside_rect(uv, v_uv_bounds.xy, v_uv_bounds.zw);
#ifdef VX_FEATURE_ALPHA_PASS
  coverage = min(coverage, init_transform_fs(v_local_pos));
#endif
  alpha *= coverage;
  return fragment_from_color(alpha * vec4(cs.rgb, 1.0));
}

#endif  // VX_FRAGMENT_SHADER
