// clip_shared: the instance of a clip-mask draw and the placement of its tile. The quad always
// covers the whole requested sub rect of the mask task, and every vertex carries the point of the
// clip node's plane under it, homogeneous, so that the fragment stage evaluates the clip per
// pixel under any transform, perspective included.
#include rect,render_task,gpu_cache,transform

#ifdef VX_VERTEX_SHADER

// Transform ids of the clip's spatial node and of the primitive's.
in ivec2 aTransformIds;
// GPU-cache (column, row) of the clip data, then of the mask image resource.
in ivec4 aClipDataResourceAddress;
in vec2 aClipLocalPos;
// The local tile rect of an image mask (origin, size).
in vec4 aClipTileRect;
// The device-space sub rect of the mask task to cover (origin, size).
in vec4 aClipDeviceArea;
// xy: the mask task's origin in its target; zw: the screen origin of the mask area.
in vec4 aClipOrigins;
in float aDevicePixelScale;

struct ClipMaskInstance {
  int clip_transform_id;
  int prim_transform_id;
  ivec2 clip_data_address;
  ivec2 resource_address;
  vec2 local_pos;
  RectWithSize tile_rect;
  RectWithSize sub_rect;
  vec2 task_origin;
  vec2 screen_origin;
  float device_pixel_scale;
};

ClipMaskInstance fetch_clip_item() {
  ClipMaskInstance cmi;
  cmi.clip_transform_id = aTransformIds.x;
  cmi.prim_transform_id = aTransformIds.y;
  cmi.clip_data_address = aClipDataResourceAddress.xy;
  cmi.resource_address = aClipDataResourceAddress.zw;
  cmi.local_pos = aClipLocalPos;
  cmi.tile_rect = RectWithSize(aClipTileRect.xy, aClipTileRect.zw);
  cmi.sub_rect = RectWithSize(aClipDeviceArea.xy, aClipDeviceArea.zw);
  cmi.task_origin = aClipOrigins.xy;
  cmi.screen_origin = aClipOrigins.zw;
  cmi.device_pixel_scale = aDevicePixelScale;
  return cmi;
}

struct ClipVertexInfo {
  // The point of the clip node's plane under the vertex, homogeneous: the fragment stage divides
  // the interpolated xy by the interpolated w.
  vec4 local_pos;
  RectWithSize clipped_local_rect;
};

// Places the vertex of the unit-quad corner over the sub rect of the mask task and maps it back
// into the clip's local space; the local clip rect becomes the anti-aliasing bounds.
ClipVertexInfo write_clip_tile_vertex(RectWithSize local_clip_rect, Transform prim_transform,
                                      Transform clip_transform, RectWithSize sub_rect,
                                      vec2 task_origin, vec2 screen_origin,
                                      float device_pixel_scale) {
  vec2 device_pos = screen_origin + sub_rect.p0 + aPosition.xy * sub_rect.size;
  vec2 world_pos = device_pos / device_pixel_scale;

  vec4 pos = prim_transform.m * vec4(world_pos, 0.0, 1.0);
  pos.xyz /= pos.w;
  vec4 local_pos = get_node_pos(pos.xy, clip_transform) * pos.w;

  vec2 vertex_pos = task_origin + sub_rect.p0 + aPosition.xy * sub_rect.size;
  gl_Position = uTransform * vec4(vertex_pos, 0.0, 1.0);

  init_transform_vs(vec4(local_clip_rect.p0, local_clip_rect.p0 + local_clip_rect.size));
  return ClipVertexInfo(local_pos, local_clip_rect);
}

#endif  // VX_VERTEX_SHADER
