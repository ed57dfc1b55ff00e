// brush_solid: a flat premultiplied colour, scaled by the primitive's opacity.
//
// GPU-cache blocks: the premultiplied colour. Header user data: x = opacity × 65535.
#define VECS_PER_SPECIFIC_BRUSH 1
#define VX_BRUSH_VS_FUNCTION solid_brush_vs
#define VX_BRUSH_FS_FUNCTION solid_brush_fs

#include shared,prim_shared,brush

#define v_color flat_varying_vec4_0
#ifdef VX_FEATURE_ALPHA_PASS
#define v_local_pos varying_vec4_0.xy
#endif

#ifdef VX_VERTEX_SHADER

void solid_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  vec4 color = fetch_from_gpu_cache_1(prim_address);
  float opacity = float(prim_user_data.x) / 65535.0;
  v_color = color * opacity;
#ifdef VX_FEATURE_ALPHA_PASS
  v_local_pos = vi.local_pos;
#endif
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

Fragment solid_brush_fs() {
  vec4 color = v_color;
#ifdef VX_FEATURE_ALPHA_PASS
  color *= init_transform_fs(v_local_pos);
#endif
  return fragment_from_color(color);
}

#endif  // VX_FRAGMENT_SHADER
