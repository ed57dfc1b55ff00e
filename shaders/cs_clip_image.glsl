// cs_clip_image: the mask of an image, one draw per tile of it: the image's red channel over the
// tile's local rect, softened at the edge of the mask rect. Fragments outside the tile are
// discarded, so that the rest of the mask area keeps what other draws wrote there.
#include shared,clip_shared

varying vec4 vLocalPos;
// The fraction of the tile, homogeneous (like vLocalPos).
varying vec2 vClipMaskImageUv;
// The image's UV rect (origin, size) and half a texel inside it (two corners), normalised.
flat varying vec4 vClipMaskUvRect;
flat varying vec4 vClipMaskUvInnerRect;
flat varying float vLayer;

#ifdef VX_VERTEX_SHADER

void main() {
  ClipMaskInstance cmi = fetch_clip_item();
  Transform clip_transform = fetch_transform(cmi.clip_transform_id);
  Transform prim_transform = fetch_transform(cmi.prim_transform_id);
  // One block: the local size of the mask image.
  vec4 mask_size = fetch_from_gpu_cache_1_direct(cmi.clip_data_address);
  ImageResource res = fetch_image_resource_direct(cmi.resource_address);

  RectWithSize local_rect = RectWithSize(cmi.local_pos, mask_size.xy);
  ClipVertexInfo vi = write_clip_tile_vertex(local_rect, prim_transform, clip_transform,
                                             cmi.sub_rect, cmi.task_origin, cmi.screen_origin,
                                             cmi.device_pixel_scale);
  vLocalPos = vi.local_pos;
  vLayer = res.layer;

  vClipMaskImageUv = (vi.local_pos.xy - cmi.tile_rect.p0 * vi.local_pos.w) / cmi.tile_rect.size;
  vec2 texture_size = vec2(textureSize(sColor0, 0).xy);
  vClipMaskUvRect = vec4(res.uv_rect.p0, res.uv_rect.p1 - res.uv_rect.p0) / texture_size.xyxy;
  // Half a texel in, so that linear filtering never reaches texels outside the image.
  vClipMaskUvInnerRect =
      vec4(res.uv_rect.p0 + vec2(0.5), res.uv_rect.p1 - vec2(0.5)) / texture_size.xyxy;
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  bool in_front = vLocalPos.w > 0.0;
  vec2 local_pos = vLocalPos.xy / vLocalPos.w;
  float alpha = init_transform_fs(local_pos);

  // Behind the eye of a perspective transform the mask is 0, as for the other clips; there the
  // tile test below has no meaning, since [0, w] is empty.
  if (in_front && (any(lessThan(vClipMaskImageUv, vec2(0.0))) ||
                   any(greaterThan(vClipMaskImageUv, vec2(vLocalPos.w))))) {
    discard;
  }

  vec2 source_uv = vClipMaskImageUv / vLocalPos.w * vClipMaskUvRect.zw + vClipMaskUvRect.xy;
  source_uv = clamp(source_uv, vClipMaskUvInnerRect.xy, vClipMaskUvInnerRect.zw);
  // The mask texture is single-channel.
  float clip_alpha = TEX_SAMPLE(sColor0, vec3(source_uv, vLayer)).r;

  write_output(vec4(in_front ? alpha * clip_alpha : 0.0, 1.0, 1.0, 1.0));
}

#endif  // VX_FRAGMENT_SHADER
