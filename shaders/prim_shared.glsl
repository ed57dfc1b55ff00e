// prim_shared: turns a 16-byte primitive instance into a placed quad. Decodes the instance and its
// primitive header, places vertices for axis-aligned and complex transforms, hands clip-mask
// coordinates to the fragment stage, and offers the fragment helpers for clip masks, dithering
// and gradient tables. Needs shared.
#include rect,render_task,gpu_cache,transform

// Gradient extend modes.
#define EXTEND_MODE_CLAMP 0
#define EXTEND_MODE_REPEAT 1

// Subpixel directions of glyphs.
#define SUBPX_DIR_NONE 0
#define SUBPX_DIR_HORIZONTAL 1
#define SUBPX_DIR_VERTICAL 2
#define SUBPX_DIR_MIXED 3

// Raster spaces of image primitives.
#define RASTER_LOCAL 0
#define RASTER_SCREEN 1

// Colour modes of image and glyph primitives; FROM_PASS takes the batch's uMode.
#define COLOR_MODE_FROM_PASS 0
#define COLOR_MODE_ALPHA 1
#define COLOR_MODE_SUBPX_CONST_COLOR 2
#define COLOR_MODE_SUBPX_BG_PASS0 3
#define COLOR_MODE_SUBPX_BG_PASS1 4
#define COLOR_MODE_SUBPX_BG_PASS2 5
#define COLOR_MODE_SUBPX_DUAL_SOURCE 6
#define COLOR_MODE_BITMAP 7
#define COLOR_MODE_COLOR_BITMAP 8
#define COLOR_MODE_IMAGE 9

// The previous pass's alpha and colour targets.
uniform sampler2DArray sPrevPassAlpha;
uniform sampler2DArray sPrevPassColor;

// The mask task's rect in its target (p0, p1), in target pixels; equal corners mean no mask.
flat varying vec4 vClipMaskUvBounds;
// xy: the mask position in target pixels, multiplied by the world w; z: the mask's layer;
// w: the world w.
varying vec4 vClipMaskUv;

// `pt` moved into the rect; a rect of negative size collapses onto its far corner.
vec2 clamp_rect(vec2 pt, RectWithSize rect) {
  return min(max(pt, rect.p0), rect.p0 + rect.size);
}

#ifdef VX_VERTEX_SHADER

// Texels per primitive header in each of the two header textures.
#define VECS_PER_PRIM_HEADER_F 2U
#define VECS_PER_PRIM_HEADER_I 2U

uniform HIGHP_SAMPLER_FLOAT sampler2D sPrimitiveHeadersF;
uniform highp isampler2D sPrimitiveHeadersI;

// The instance record: four integers whose packing each program family reads its own way.
in ivec4 aData;

struct Instance {
  int prim_header_address;
  int picture_task_address;
  int clip_address;
  int segment_index;
  // Edge anti-aliasing flags in bits 0-7, brush flags in bits 8-15.
  int flags;
  int resource_address;
  int brush_kind;
};

Instance decode_instance_attributes() {
  Instance instance;
  instance.prim_header_address = aData.x;
  // An arithmetic shift: the picture task address is limited to 0..32767.
  instance.picture_task_address = aData.y >> 16;
  instance.clip_address = aData.y & 0xffff;
  instance.segment_index = aData.z & 0xffff;
  instance.flags = aData.z >> 16;
  instance.resource_address = aData.w & 0xffffff;
  instance.brush_kind = aData.w >> 24;
  return instance;
}

struct PrimitiveHeader {
  // In the primitive's local space.
  RectWithSize local_rect;
  RectWithSize local_clip_rect;
  // Depth of the vertices.
  float z;
  // GPU-cache address of the primitive's own blocks.
  int specific_prim_address;
  int transform_id;
  // Four integers whose meaning each program defines.
  ivec4 user_data;
};

PrimitiveHeader fetch_prim_header(int index) {
  PrimitiveHeader ph;
  ivec2 uv_f = get_fetch_uv(index, VECS_PER_PRIM_HEADER_F);
  vec4 local_rect = TEXEL_FETCH(sPrimitiveHeadersF, uv_f, 0, ivec2(0, 0));
  vec4 local_clip_rect = TEXEL_FETCH(sPrimitiveHeadersF, uv_f, 0, ivec2(1, 0));
  ph.local_rect = RectWithSize(local_rect.xy, local_rect.zw);
  ph.local_clip_rect = RectWithSize(local_clip_rect.xy, local_clip_rect.zw);

  ivec2 uv_i = get_fetch_uv(index, VECS_PER_PRIM_HEADER_I);
  ivec4 data0 = TEXEL_FETCH(sPrimitiveHeadersI, uv_i, 0, ivec2(0, 0));
  ivec4 data1 = TEXEL_FETCH(sPrimitiveHeadersI, uv_i, 0, ivec2(1, 0));
  ph.z = float(data0.x);
  ph.specific_prim_address = data0.y;
  ph.transform_id = data0.z;
  ph.user_data = data1;
  return ph;
}

struct VertexInfo {
  vec2 local_pos;
  // Homogeneous.
  vec4 world_pos;
};

// The clip-space position of a world position drawn into `task`: world units become device
// pixels of the picture's raster space, shifted so that the content origin lands on the task
// rect's origin. The offset is scaled by w so that the division by w leaves it as it is.
vec4 picture_task_clip_position(vec4 world_pos, float z, PictureTask task) {
  vec2 device_pos = world_pos.xy * task.device_pixel_scale;
  vec2 task_offset = task.common_data.task_rect.p0 - task.content_origin;
  return uTransform *
         vec4(device_pos + task_offset * world_pos.w, z * world_pos.w, world_pos.w);
}

// A corner of `instance_rect` under an axis-aligned transform. The corner is clamped into the
// local clip rect before it is transformed, so only the clipped part is drawn.
VertexInfo write_vertex(RectWithSize instance_rect, RectWithSize local_clip_rect, float z,
                        Transform transform, PictureTask task) {
  vec2 local_pos = instance_rect.p0 + instance_rect.size * aPosition.xy;
  vec2 clamped_local_pos = clamp_rect(local_pos, local_clip_rect);
  vec4 world_pos = transform.m * vec4(clamped_local_pos, 0.0, 1.0);
  gl_Position = picture_task_clip_position(world_pos, z, task);
  return VertexInfo(clamped_local_pos, world_pos);
}

// Local units by which a complex-transform segment grows along each anti-aliased edge, so that
// the soft edge has room outside the segment.
#define AA_EXTRUDE_AMOUNT 2.0

// A corner of a segment under a complex transform. `clip_edge_mask` holds 1 for each edge (left,
// top, right, bottom) that gets anti-aliasing: the segment grows by AA_EXTRUDE_AMOUNT along it,
// and the fragment stage fades at the segment's clamped edge there and at the primitive's
// clamped edge elsewhere. The quad is not clamped, so that the fade is not cut off.
VertexInfo write_transform_vertex(RectWithSize local_segment_rect, RectWithSize local_prim_rect,
                                  RectWithSize local_clip_rect, vec4 clip_edge_mask, float z,
                                  Transform transform, PictureTask task) {
  RectWithEndpoint clip_rect = to_rect_with_endpoint(local_clip_rect);
  RectWithEndpoint segment_rect = to_rect_with_endpoint(local_segment_rect);
  segment_rect.p0 = min(max(segment_rect.p0, clip_rect.p0), clip_rect.p1);
  segment_rect.p1 = min(max(segment_rect.p1, clip_rect.p0), clip_rect.p1);
  RectWithEndpoint prim_rect = to_rect_with_endpoint(local_prim_rect);
  prim_rect.p0 = min(max(prim_rect.p0, clip_rect.p0), clip_rect.p1);
  prim_rect.p1 = min(max(prim_rect.p1, clip_rect.p0), clip_rect.p1);

  vec4 extrude_distance = vec4(AA_EXTRUDE_AMOUNT) * clip_edge_mask;
  local_segment_rect.p0 -= extrude_distance.xy;
  local_segment_rect.size += extrude_distance.xy + extrude_distance.zw;

  vec2 local_pos = local_segment_rect.p0 + local_segment_rect.size * aPosition.xy;
  vec4 world_pos = transform.m * vec4(local_pos, 0.0, 1.0);
  gl_Position = picture_task_clip_position(world_pos, z, task);

  init_transform_vs(mix(vec4(prim_rect.p0, prim_rect.p1), vec4(segment_rect.p0, segment_rect.p1),
                        clip_edge_mask));
  return VertexInfo(local_pos, world_pos);
}

// Hands the fragment stage the position of `world_pos` in the clip-mask task `area`.
void write_clip(vec4 world_pos, ClipArea area) {
  vec2 uv = world_pos.xy * area.device_pixel_scale +
            world_pos.w * (area.common_data.task_rect.p0 - area.screen_origin);
  vClipMaskUvBounds = vec4(area.common_data.task_rect.p0,
                           area.common_data.task_rect.p0 + area.common_data.task_rect.size);
  vClipMaskUv = vec4(uv, area.common_data.texture_layer_index, world_pos.w);
}

// The fraction `f` of a local rect mapped through the screen-space corners of the image resource
// at `address` (a resource whose UV rect is a quad).
vec2 get_image_quad_uv(int address, vec2 f) {
  ImageResourceExtra extra_data = fetch_image_resource_extra(address);
  vec4 x = mix(extra_data.st_tl, extra_data.st_tr, f.x);
  vec4 y = mix(extra_data.st_bl, extra_data.st_br, f.x);
  vec4 z = mix(x, y, f.y);
  return z.xy / z.w;
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

// Coverage of the clip mask at this fragment: 1 without a mask, 0 outside the mask rect (whose
// left and top edges are inside and right and bottom edges outside), else the mask's texel.
float do_clip() {
  if (vClipMaskUvBounds.xy == vClipMaskUvBounds.zw) return 1.0;
  // gl_FragCoord.w is the interpolated 1 / w.
  vec2 mask_uv = vClipMaskUv.xy * gl_FragCoord.w;
  bvec2 left = lessThanEqual(vClipMaskUvBounds.xy, mask_uv);
  bvec2 right = greaterThan(vClipMaskUvBounds.zw, mask_uv);
  if (!all(bvec4(left, right))) return 0.0;
  ivec3 tc = ivec3(ivec2(mask_uv), int(floor(vClipMaskUv.z + 0.5)));
  return texelFetch(sPrevPassAlpha, tc, 0).r;
}

// Ordered-dither noise of well under one 8-bit step added to the colour, from the 8x8 matrix in
// sDither whose texels hold 0..63.
vec4 dither(vec4 color) {
#ifdef VX_FEATURE_DITHERING
  ivec2 pos = ivec2(gl_FragCoord.xy) & ivec2(7);
  float noise_normalized = (texelFetch(sDither, pos, 0).r * 255.0 + 0.5) / 64.0;
  float noise = (noise_normalized - 0.5) / 256.0;
  return color + vec4(noise, noise, noise, 0.0);
#else
  return color;
#endif
}

// Entries of the gradient table over [0, 1); entry 0 serves offsets below 0 and entry
// GRADIENT_ENTRIES + 1 offsets of 1 and above.
#define GRADIENT_ENTRIES 128.0

// The colour of the gradient table at `address` at `offset`, wrapped into [0, 1) when `repeat` is
// 1. Each entry is two blocks, the colours at its start and end.
vec4 sample_gradient(HIGHP_FS_ADDRESS int address, float offset, float repeat) {
  float x = mix(offset, fract(offset), repeat);
  x = 1.0 + x * GRADIENT_ENTRIES;
  // Clamped before the conversion, which is undefined for floats beyond the int range.
  int lut_offset = 2 * int(clamp(floor(x), 0.0, GRADIENT_ENTRIES + 1.0));
  vec4 texels[2] = fetch_from_gpu_cache_2(address + lut_offset);
  return dither(mix(texels[0], texels[1], fract(x)));
}

#endif  // VX_FRAGMENT_SHADER
