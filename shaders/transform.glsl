// transform: the transform palette, the local anti-aliasing bounds and the mapping of screen
// points back onto a transformed plane. Needs rect and shared.

// Texels per transform: the four columns of the local-to-world matrix, then those of its
// inverse.
#define VECS_PER_TRANSFORM 8

// Local anti-aliasing bounds (p0.x, p0.y, p1.x, p1.y).
flat varying vec4 vTransformBounds;

// Signed distance from `pos` to the rectangle (p0, p1), negative inside.
float signed_distance_rect(vec2 pos, vec2 p0, vec2 p1) {
  vec2 d = max(p0 - pos, pos - p1);
  return length(max(vec2(0.0), d)) + min(0.0, max(d.x, d.y));
}

#ifdef VX_VERTEX_SHADER

uniform HIGHP_SAMPLER_FLOAT sampler2D sTransformPalette;

void init_transform_vs(vec4 local_bounds) { vTransformBounds = local_bounds; }

struct Transform {
  mat4 m;
  mat4 inv_m;
  // Scale and translation only.
  bool is_axis_aligned;
};

// A transform id is index | kind << 24; kind 0 marks an axis-aligned transform. The eight texels
// are fetched from one base texel, since some drivers fail on offsets beyond 7.
Transform fetch_transform(int id) {
  int index = id & 0x00ffffff;
  ivec2 uv = get_fetch_uv(index, VECS_PER_TRANSFORM);
  Transform transform;
  transform.is_axis_aligned = (uint(id) >> 24) == 0U;
  transform.m[0] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(0, 0));
  transform.m[1] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(1, 0));
  transform.m[2] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(2, 0));
  transform.m[3] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(3, 0));
  transform.inv_m[0] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(4, 0));
  transform.inv_m[1] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(5, 0));
  transform.inv_m[2] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(6, 0));
  transform.inv_m[3] = TEXEL_FETCH(sTransformPalette, uv, 0, ivec2(7, 0));
  return transform;
}

// Where the ray from `ray_origin` along `ray_dir` meets the plane through `point` with normal
// `normal`, as a distance along the ray in `t`; a ray parallel to the plane leaves `t` as it is.
bool ray_plane(vec3 normal, vec3 point, vec3 ray_origin, vec3 ray_dir, inout float t) {
  float denom = dot(normal, ray_dir);
  if (abs(denom) > 1e-6) {
    t = dot(point - ray_origin, normal) / denom;
    return true;
  }
  return false;
}

// The local position (homogeneous) of the point of the plane (through `a`, normal `n`) that
// lies under the screen point `ref`, casting the ray from far in front of the screen.
vec4 untransform(vec2 ref, vec3 n, vec3 a, mat4 inv_transform) {
  vec3 p = vec3(ref, -10000.0);
  vec3 d = vec3(0.0, 0.0, 1.0);
  float t = 0.0;
  ray_plane(n, a, p, d, t);
  float z = p.z + d.z * t;
  return inv_transform * vec4(ref, z, 1.0);
}

// Maps a world-space point back onto the plane of a transformed node.
vec4 get_node_pos(vec2 pos, Transform transform) {
  vec4 ah = transform.m * vec4(0.0, 0.0, 0.0, 1.0);
  vec3 a = ah.xyz / ah.w;
  // The plane's normal: the inverse transpose of the upper 3x3 applied to the local z axis.
  vec3 n = transpose(mat3(transform.inv_m)) * vec3(0.0, 0.0, 1.0);
  return untransform(pos, n, a, transform.inv_m);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

// A soft edge of about one device pixel around the local bounds, whatever the transform.
float init_transform_fs(vec2 local_pos) {
  float d = signed_distance_rect(local_pos, vTransformBounds.xy, vTransformBounds.zw);
  return distance_aa(compute_aa_range(local_pos), d);
}

// A hard edge at the local bounds.
float init_transform_rough_fs(vec2 local_pos) {
  return point_inside_rect(local_pos, vTransformBounds.xy, vTransformBounds.zw);
}

#endif  // VX_FRAGMENT_SHADER
