// brush_mix_blend: a rendered picture composited over a copy of its backdrop with one of the
// fifteen mix-blend modes. Both are read from the previous pass's colour target.
//
// Header user data: x = the mode, 1..15; y = the render-task address of the backdrop copy;
// z = the render-task address of the source picture.
#define VECS_PER_SPECIFIC_BRUSH 3
#define VX_BRUSH_VS_FUNCTION mix_blend_brush_vs
#define VX_BRUSH_FS_FUNCTION mix_blend_brush_fs
#define VX_WITH_BLEND_MODES

#include shared,prim_shared,brush

// (u, v, layer) of the source and of the backdrop, in the previous pass's colour target.
#define v_src_uv varying_vec4_0.xyz
#define v_backdrop_uv varying_vec4_1.xyz
#define v_op flat_varying_ivec4_0.x

#ifdef VX_VERTEX_SHADER

void mix_blend_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  // The device position in the picture's raster space. A vertex behind the eye (w <= 0) is
  // clipped; the floor keeps its UVs finite so that they cannot poison the clipped triangle's.
  vec2 device_pos = vi.world_pos.xy * pic_task.device_pixel_scale / max(1.0e-6, vi.world_pos.w);
  vec2 texture_size = vec2(textureSize(sPrevPassColor, 0).xy);
  v_op = prim_user_data.x;

  PictureTask src_task = fetch_picture_task(prim_user_data.z);
  vec2 src_uv = device_pos + src_task.common_data.task_rect.p0 - src_task.content_origin;
  v_src_uv = vec3(src_uv / texture_size, src_task.common_data.texture_layer_index);

  RenderTaskCommonData backdrop_task = fetch_render_task_common_data(prim_user_data.y);
  vec2 backdrop_uv = device_pos + backdrop_task.task_rect.p0 - src_task.content_origin;
  v_backdrop_uv = vec3(backdrop_uv / texture_size, backdrop_task.texture_layer_index);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

Fragment mix_blend_brush_fs() {
  vec4 cb = unpremultiply(textureLod(sPrevPassColor, v_backdrop_uv, 0.0));
  vec4 cs = unpremultiply(textureLod(sPrevPassColor, v_src_uv, 0.0));
  // Yellow marks a mode outside 1..15.
  vec3 blended = blend_mode_color(cb.rgb, cs.rgb, v_op, vec3(1.0, 1.0, 0.0));
  vec4 result = vec4((1.0 - cb.a) * cs.rgb + cb.a * blended, cs.a);
  result.rgb *= result.a;
  return fragment_from_color(result);
}

#endif  // VX_FRAGMENT_SHADER
