// brush_radial_gradient: a gradient over the ellipses between a start and an end radius around a
// centre, its colours read from the gradient table in the GPU cache, tiled over the primitive at
// the stretch size.
//
// GPU-cache blocks: centre xy, start radius z, end radius w; then x the ratio of the x radius to
// the y radius, y the extend mode (as a float), z, w the stretch size. Header user data: x =
// GPU-cache address of the gradient table.
#define VECS_PER_SPECIFIC_BRUSH 2
#define VX_BRUSH_VS_FUNCTION radial_gradient_brush_vs
#define VX_BRUSH_FS_FUNCTION radial_gradient_brush_fs

#include shared,prim_shared,brush

// Positions, centre and tile size below have y scaled by the x-to-y ratio, so that the
// fragment stage works with circles.
#define v_center flat_varying_vec4_0.xy
#define v_start_radius flat_varying_vec4_0.z
#define v_end_radius flat_varying_vec4_0.w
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

struct RadialGradient {
  vec2 center;
  float start_radius;
  float end_radius;
  float ratio_xy;
  int extend_mode;
  vec2 stretch_size;
};

RadialGradient fetch_radial_gradient(int address) {
  vec4 data[2] = fetch_from_gpu_cache_2(address);
  return RadialGradient(data[0].xy, data[0].z, data[0].w, data[1].x, int(data[1].y), data[1].zw);
}

void radial_gradient_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  RadialGradient gradient = fetch_radial_gradient(prim_address);

  vec2 pos;
  if ((brush_flags & BRUSH_FLAG_SEGMENT_RELATIVE) != 0) {
    // The segment data is the part of the whole pattern this segment shows, as fractions.
    vec2 f = (vi.local_pos - segment_rect.p0) / segment_rect.size;
    pos = (f * (segment_data.zw - segment_data.xy) + segment_data.xy) * local_rect.size;
  } else {
    pos = vi.local_pos - local_rect.p0;
  }

  v_tile_repeat = local_rect.size / gradient.stretch_size;

  vec2 scale = vec2(1.0, gradient.ratio_xy);
  v_pos = pos * scale;
  v_center = gradient.center * scale;
  v_repeated_size = gradient.stretch_size * scale;
  v_start_radius = gradient.start_radius;
  v_end_radius = gradient.end_radius;
  v_gradient_repeat = gradient.extend_mode == EXTEND_MODE_CLAMP ? 0.0 : 1.0;
  v_gradient_address = prim_user_data.x;

#ifdef VX_FEATURE_ALPHA_PASS
  v_local_pos = vi.local_pos;
#endif
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

Fragment radial_gradient_brush_fs() {
  vec2 pos = brush_tile_pos(v_pos, v_repeated_size, v_tile_repeat);

  // The offset t solves length(pd) = start radius + t × rd, that is a t² − 2 b t + c = 0: the
  // first root whose radius is not negative.
  vec2 pd = pos - v_center;
  float rd = v_end_radius - v_start_radius;
  float a = -(rd * rd);
  float b = v_start_radius * rd;
  float c = dot(pd, pd) - v_start_radius * v_start_radius;

  float offset;
  if (a == 0.0) {
    // Equal radii: no circle grows from the start to the end one.
    if (b == 0.0) discard;
    float t = 0.5 * c / b;
    if (v_start_radius + rd * t >= 0.0) {
      offset = t;
    } else {
      discard;
    }
  } else {
    float discriminant = b * b - a * c;
    if (discriminant < 0.0) discard;
    float s = sqrt(discriminant);
    float t0 = (b + s) / a;
    float t1 = (b - s) / a;
    if (v_start_radius + rd * t0 >= 0.0) {
      offset = t0;
    } else if (v_start_radius + rd * t1 >= 0.0) {
      offset = t1;
    } else {
      discard;
    }
  }

  vec4 color = sample_gradient(v_gradient_address, offset, v_gradient_repeat);

#ifdef VX_FEATURE_ALPHA_PASS
  color *= init_transform_fs(v_local_pos);
#endif
  return fragment_from_color(color);
}

#endif  // VX_FRAGMENT_SHADER
