// cs_clip_box_shadow: the mask of a blurred box shadow, read from a shadow mask in the texture
// cache and stretched nine-patch fashion over the destination rect: per axis either the source
// halves map onto the two ends with the source middle held across the span between them, or the
// source is scaled over the whole rect. Outside the destination the mask is the clip mode.
#include shared,clip_shared

#define MODE_STRETCH 0
#define MODE_SIMPLE 1

varying vec4 vLocalPos;
// Source fraction (homogeneous, like vLocalPos) per axis.
varying vec2 vUv;
// Half a texel inside the source's UV rect, in normalised coordinates.
flat varying vec4 vUvBounds;
flat varying vec4 vUvBounds_NoClamp;
// xy: where the held middle starts, zw: where it ends, as fractions of the source size.
flat varying vec4 vEdge;
flat varying float vLayer;
flat varying float vClipMode;

#ifdef VX_VERTEX_SHADER

struct BoxShadowData {
  vec2 src_rect_size;
  float clip_mode;
  int stretch_mode_x;
  int stretch_mode_y;
  RectWithSize dest_rect;
};

// Three blocks: the source shadow rect's size and the clip mode; the two stretch modes; the
// destination rect in local space.
BoxShadowData fetch_data(ivec2 address) {
  vec4 data[3] = fetch_from_gpu_cache_3_direct(address);
  return BoxShadowData(data[0].xy, data[0].z, int(data[1].x), int(data[1].y),
                       RectWithSize(data[2].xy, data[2].zw));
}

void main() {
  ClipMaskInstance cmi = fetch_clip_item();
  Transform clip_transform = fetch_transform(cmi.clip_transform_id);
  Transform prim_transform = fetch_transform(cmi.prim_transform_id);
  BoxShadowData bs_data = fetch_data(cmi.clip_data_address);
  ImageResource res = fetch_image_resource_direct(cmi.resource_address);

  RectWithSize dest_rect = bs_data.dest_rect;
  ClipVertexInfo vi = write_clip_tile_vertex(dest_rect, prim_transform, clip_transform,
                                             cmi.sub_rect, cmi.task_origin, cmi.screen_origin,
                                             cmi.device_pixel_scale);
  vLayer = res.layer;
  vClipMode = bs_data.clip_mode;
  vLocalPos = vi.local_pos;

  vec2 texture_size = vec2(textureSize(sColor0, 0).xy);
  vec2 local_pos = vi.local_pos.xy / vi.local_pos.w;

  if (bs_data.stretch_mode_x == MODE_STRETCH) {
    vEdge.x = 0.5;
    vEdge.z = (dest_rect.size.x / bs_data.src_rect_size.x) - 0.5;
    vUv.x = (local_pos.x - dest_rect.p0.x) / bs_data.src_rect_size.x;
  } else {
    vEdge.xz = vec2(1.0);
    vUv.x = (local_pos.x - dest_rect.p0.x) / dest_rect.size.x;
  }
  if (bs_data.stretch_mode_y == MODE_STRETCH) {
    vEdge.y = 0.5;
    vEdge.w = (dest_rect.size.y / bs_data.src_rect_size.y) - 0.5;
    vUv.y = (local_pos.y - dest_rect.p0.y) / bs_data.src_rect_size.y;
  } else {
    vEdge.yw = vec2(1.0);
    vUv.y = (local_pos.y - dest_rect.p0.y) / dest_rect.size.y;
  }
  // Divided again by the interpolated w per fragment.
  vUv *= vi.local_pos.w;

  vec2 uv0 = res.uv_rect.p0;
  vec2 uv1 = res.uv_rect.p1;
  vUvBounds = vec4(uv0 + vec2(0.5), uv1 - vec2(0.5)) / texture_size.xyxy;
  vUvBounds_NoClamp = vec4(uv0, uv1) / texture_size.xyxy;
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  vec2 local_pos = vLocalPos.xy / vLocalPos.w;
  vec2 uv = vUv / vLocalPos.w;

  // The first half of the source maps onto the start, the middle is held, the second half maps
  // onto the end.
  vec2 uv_linear = clamp(uv, vec2(0.0), vEdge.xy) + max(vec2(0.0), uv - vEdge.zw);
  uv = mix(vUvBounds_NoClamp.xy, vUvBounds_NoClamp.zw, uv_linear);
  uv = clamp(uv, vUvBounds.xy, vUvBounds.zw);

  float in_shadow_rect = init_transform_rough_fs(local_pos);
  float texel = TEX_SAMPLE(sColor0, vec3(uv, vLayer)).r;
  float alpha = mix(texel, 1.0 - texel, vClipMode);
  float result = vLocalPos.w > 0.0 ? mix(vClipMode, alpha, in_shadow_rect) : 0.0;

  write_output(vec4(result));
}

#endif  // VX_FRAGMENT_SHADER
