// cs_clip_rectangle: the mask of a rectangle with elliptical corners, keeping its inside (clip
// mode 0) or its outside (clip mode 1). Under VX_FEATURE_FAST_PATH the corners are one circular
// radius, the top-left one, and the rounded box has a closed-form distance.
#include shared,clip_shared,ellipse

#define CLIP_MODE_CLIP_IN 0.0
#define CLIP_MODE_CLIP_OUT 1.0

varying vec4 vLocalPos;
flat varying float vClipMode;
#ifdef VX_FEATURE_FAST_PATH
// xy: half the rect's size less the radius; z: the radius.
flat varying vec3 vClipParams;
#else
// Each corner's ellipse centre (xy) and radii (zw).
flat varying vec4 vClipCenter_Radius_TL;
flat varying vec4 vClipCenter_Radius_TR;
flat varying vec4 vClipCenter_Radius_BR;
flat varying vec4 vClipCenter_Radius_BL;
#endif

#ifdef VX_VERTEX_SHADER

struct ClipRect {
  RectWithSize rect;
  float mode;
};

struct ClipCorner {
  RectWithSize rect;
  // Outer radii in xy, inner radii in zw.
  vec4 outer_inner_radius;
};

struct ClipData {
  ClipRect rect;
  ClipCorner top_left;
  ClipCorner top_right;
  ClipCorner bottom_left;
  ClipCorner bottom_right;
};

ClipCorner clip_corner_from_blocks(vec4 rect, vec4 radii) {
  return ClipCorner(RectWithSize(rect.xy, rect.zw), radii);
}

// Ten blocks: the rect, the mode, then each corner's rect and radii in the order top-left,
// top-right, bottom-left, bottom-right.
ClipData fetch_clip(ivec2 address) {
  vec4 head[4] = fetch_from_gpu_cache_4_direct(address);
  vec4 middle[4] = fetch_from_gpu_cache_4_direct(address + ivec2(4, 0));
  vec4 tail[2] = fetch_from_gpu_cache_2_direct(address + ivec2(8, 0));
  ClipData clip;
  clip.rect = ClipRect(RectWithSize(head[0].xy, head[0].zw), head[1].x);
  clip.top_left = clip_corner_from_blocks(head[2], head[3]);
  clip.top_right = clip_corner_from_blocks(middle[0], middle[1]);
  clip.bottom_left = clip_corner_from_blocks(middle[2], middle[3]);
  clip.bottom_right = clip_corner_from_blocks(tail[0], tail[1]);
  return clip;
}

void main() {
  ClipMaskInstance cmi = fetch_clip_item();
  Transform clip_transform = fetch_transform(cmi.clip_transform_id);
  Transform prim_transform = fetch_transform(cmi.prim_transform_id);
  ClipData clip = fetch_clip(cmi.clip_data_address);

  // Only the size of the stored rect counts: the clip sits at the instance's local origin.
  RectWithSize local_rect = RectWithSize(cmi.local_pos, clip.rect.rect.size);
  ClipVertexInfo vi = write_clip_tile_vertex(local_rect, prim_transform, clip_transform,
                                             cmi.sub_rect, cmi.task_origin, cmi.screen_origin,
                                             cmi.device_pixel_scale);
  vClipMode = clip.rect.mode;
  vLocalPos = vi.local_pos;

#ifdef VX_FEATURE_FAST_PATH
  vec2 half_size = 0.5 * local_rect.size;
  float radius = clip.top_left.outer_inner_radius.x;
  // Relative to the rect's centre, still homogeneous.
  vLocalPos.xy -= (half_size + cmi.local_pos) * vi.local_pos.w;
  vClipParams = vec3(half_size - vec2(radius), radius);
#else
  vec2 p0 = local_rect.p0;
  vec2 p1 = local_rect.p0 + local_rect.size;
  vec2 r_tl = clip.top_left.outer_inner_radius.xy;
  vec2 r_tr = clip.top_right.outer_inner_radius.xy;
  vec2 r_br = clip.bottom_right.outer_inner_radius.xy;
  vec2 r_bl = clip.bottom_left.outer_inner_radius.xy;
  vClipCenter_Radius_TL = vec4(p0 + r_tl, r_tl);
  vClipCenter_Radius_TR = vec4(p1.x - r_tr.x, p0.y + r_tr.y, r_tr);
  vClipCenter_Radius_BR = vec4(p1 - r_br, r_br);
  vClipCenter_Radius_BL = vec4(p0.x + r_bl.x, p1.y - r_bl.y, r_bl);
#endif
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

#ifdef VX_FEATURE_FAST_PATH
// Signed distance to a box of half size `half_box` whose corners are rounded by `radius`.
float sd_rounded_box(vec2 pos, vec2 half_box, float radius) {
  vec2 q = abs(pos) - half_box;
  return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - radius;
}
#endif

void main() {
  vec2 local_pos = vLocalPos.xy / vLocalPos.w;
  float aa_range = compute_aa_range(local_pos);

#ifdef VX_FEATURE_FAST_PATH
  float d = sd_rounded_box(local_pos, vClipParams.xy, vClipParams.z);
  float f = distance_aa(aa_range, d);
  float value = mix(f, 1.0 - f, vClipMode);
#else
  float inside = init_transform_fs(local_pos);
  float corners = rounded_rect(local_pos, vClipCenter_Radius_TL, vClipCenter_Radius_TR,
                               vClipCenter_Radius_BR, vClipCenter_Radius_BL, aa_range);
  float combined = inside * corners;
  float value = mix(combined, 1.0 - combined, vClipMode);
#endif

  // Behind the eye of a perspective transform nothing of the clip is visible. (The choice comes
  // last: derivatives are only defined in uniform control flow.)
  write_output(vec4(vLocalPos.w > 0.0 ? value : 0.0, 0.0, 0.0, 1.0));
}

#endif  // VX_FRAGMENT_SHADER
