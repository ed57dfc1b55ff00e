// ps_split_composite: one plane piece of a picture split for 3D ordering, sampled from the
// previous pass's colour target.
//
// Instance: x the primitive header; y the GPU-cache address of the piece (its four local corners
// p0, p1 in block 0 and p2, p3 in block 1, in order around it); z the depth; w the render-task
// address of the destination picture. Header user data: x the picture's ImageResource address
// (with its four corners); y 1 to interpolate UVs with perspective correction; w the clip task.
#include shared,prim_shared

// (u, v) of the picture, multiplied by the clip-space w when UVs interpolate linearly in screen
// space.
varying vec2 vUv;
// x the layer, y 1 for perspective-correct UVs.
flat varying vec2 vLayerAndPerspective;
// The picture's UV rect shrunk by half a texel (p0, p1), as fractions of the texture.
flat varying vec4 vUvSampleBounds;

#ifdef VX_VERTEX_SHADER

void main() {
  int prim_header_address = aData.x;
  int polygons_address = aData.y;
  float z = float(aData.z);
  int render_task_index = aData.w;

  vec4 piece[2] = fetch_from_gpu_cache_2(polygons_address);
  PrimitiveHeader ph = fetch_prim_header(prim_header_address);
  PictureTask dest_task = fetch_picture_task(render_task_index);
  Transform transform = fetch_transform(ph.transform_id);
  ImageResource res = fetch_image_resource(ph.user_data.x);
  ClipArea clip_area = fetch_clip_area(ph.user_data.w);

  // Corners (0, 0), (1, 0), (1, 1), (0, 1) of the quad land on p0, p1, p2, p3.
  vec2 p0 = piece[0].xy;
  vec2 p1 = piece[0].zw;
  vec2 p2 = piece[1].xy;
  vec2 p3 = piece[1].zw;
  vec2 local_pos = mix(mix(p0, p1, aPosition.x), mix(p3, p2, aPosition.x), aPosition.y);

  vec4 world_pos = transform.m * vec4(local_pos, 0.0, 1.0);
  gl_Position = picture_task_clip_position(world_pos, z, dest_task);
  write_clip(world_pos, clip_area);

  vec2 texture_size = vec2(textureSize(sPrevPassColor, 0).xy);
  vec2 min_uv = min(res.uv_rect.p0, res.uv_rect.p1);
  vec2 max_uv = max(res.uv_rect.p0, res.uv_rect.p1);
  vUvSampleBounds = vec4(min_uv + vec2(0.5), max_uv - vec2(0.5)) / texture_size.xyxy;

  vec2 f = (local_pos - ph.local_rect.p0) / ph.local_rect.size;
  f = get_image_quad_uv(ph.user_data.x, f);
  vec2 uv = mix(res.uv_rect.p0, res.uv_rect.p1, f) / texture_size;
  float perspective = ph.user_data.y == 1 ? 1.0 : 0.0;
  vUv = uv * mix(gl_Position.w, 1.0, perspective);
  vLayerAndPerspective = vec2(res.layer, perspective);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  float alpha = do_clip();
  float divisor = vLayerAndPerspective.y == 1.0 ? 1.0 : gl_FragCoord.w;
  vec2 uv = clamp(vUv * divisor, vUvSampleBounds.xy, vUvSampleBounds.zw);
  write_output(alpha * textureLod(sPrevPassColor, vec3(uv, vLayerAndPerspective.x), 0.0));
}

#endif  // VX_FRAGMENT_SHADER
