// brush_linear_gradient: a gradient along the line from a start to an end point, its colours read
// from the gradient table in the GPU cache, tiled over the primitive at the stretch size.
//
// GPU-cache blocks: start point xy and end point zw; then x the extend mode (as a float), y, z the
// stretch size. Header user data: x = GPU-cache address of the gradient table.
#define VECS_PER_SPECIFIC_BRUSH 2
#define VX_BRUSH_VS_FUNCTION linear_gradient_brush_vs
#define VX_BRUSH_FS_FUNCTION linear_gradient_brush_fs

#include shared,prim_shared,brush

#define v_start_point flat_varying_vec4_0.xy
// The line's direction divided by its squared length: the dot product with it gives the offset.
#define v_scale_dir flat_varying_vec4_0.zw
// The size of one tile.
#define v_repeated_size flat_varying_vec4_1.xy
// How many tiles cover the local rect.
#define v_tile_repeat flat_varying_vec4_1.zw
// 1 when the table repeats beyond [0, 1), 0 when it clamps.
#define v_gradient_repeat flat_varying_vec4_2.x
#define v_gradient_address flat_varying_highp_int_address_0
// Relative to the local rect's origin.
#define v_pos varying_vec4_0.xy
#define v_local_pos varying_vec4_0.zw

#ifdef VX_VERTEX_SHADER

struct LinearGradient {
  vec2 start_point;
  vec2 end_point;
  int extend_mode;
  vec2 stretch_size;
};

LinearGradient fetch_linear_gradient(int address) {
  vec4 data[2] = fetch_from_gpu_cache_2(address);
  return LinearGradient(data[0].xy, data[0].zw, int(data[1].x), data[1].yz);
}

void linear_gradient_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  LinearGradient gradient = fetch_linear_gradient(prim_address);

  if ((brush_flags & BRUSH_FLAG_SEGMENT_RELATIVE) != 0) {
    // The segment data is the part of the whole pattern this segment shows, as fractions.
    vec2 f = (vi.local_pos - segment_rect.p0) / segment_rect.size;
    v_pos = (f * (segment_data.zw - segment_data.xy) + segment_data.xy) * local_rect.size;
  } else {
    v_pos = vi.local_pos - local_rect.p0;
  }

  vec2 dir = gradient.end_point - gradient.start_point;
  float length_squared = dot(dir, dir);
  v_start_point = gradient.start_point;
  // A line of no length puts every point at offset 0 instead of dividing by zero.
  v_scale_dir = length_squared > 0.0 ? dir / length_squared : vec2(0.0);
  v_repeated_size = gradient.stretch_size;
  v_tile_repeat = local_rect.size / gradient.stretch_size;
  v_gradient_repeat = gradient.extend_mode == EXTEND_MODE_CLAMP ? 0.0 : 1.0;
  v_gradient_address = prim_user_data.x;

#ifdef VX_FEATURE_ALPHA_PASS
  v_local_pos = vi.local_pos;
#endif
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

Fragment linear_gradient_brush_fs() {
  vec2 pos = brush_tile_pos(v_pos, v_repeated_size, v_tile_repeat);

  float offset = dot(pos - v_start_point, v_scale_dir);
  vec4 color = sample_gradient(v_gradient_address, offset, v_gradient_repeat);

#ifdef VX_FEATURE_ALPHA_PASS
  color *= init_transform_fs(v_local_pos);
#endif
  return fragment_from_color(color);
}

#endif  // VX_FRAGMENT_SHADER
