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

//======================================================================================
// Colour filters and blend modes, shared by the effect brushes and the SVG filter. A main
// source asks for them by defining VX_WITH_BLEND_MODES or VX_WITH_COLOR_TRANSFER before its
// includes; colours here are straight (un-premultiplied) unless a name says otherwise.
//======================================================================================
#ifdef VX_FRAGMENT_SHADER

// The straight colour of a premultiplied one; alpha 0 leaves the colour as it is.
vec4 unpremultiply(vec4 color) {
  return color.a != 0.0 ? vec4(color.rgb / color.a, color.a) : color;
}

#ifdef VX_WITH_COLOR_TRANSFER

vec3 srgb_to_linear(vec3 c) {
  vec3 lo = c / 12.92;
  vec3 hi = pow(c / 1.055 + vec3(0.055 / 1.055), vec3(2.4));
  return mix(hi, lo, lessThanEqual(c, vec3(0.04045)));
}

vec3 linear_to_srgb(vec3 c) {
  vec3 lo = c * 12.92;
  vec3 hi = 1.055 * pow(c, vec3(1.0 / 2.4)) - vec3(0.055);
  return mix(hi, lo, lessThanEqual(c, vec3(0.0031308)));
}

#define COMPONENT_TRANSFER_IDENTITY 0
#define COMPONENT_TRANSFER_TABLE 1
#define COMPONENT_TRANSFER_DISCRETE 2
#define COMPONENT_TRANSFER_LINEAR 3
#define COMPONENT_TRANSFER_GAMMA 4

// Each channel of `color` (R, G, B, A in turn) through its transfer function `funcs`. The
// functions' data follows each other from the GPU-cache texel `table`: 64 blocks (256 values)
// for a table or discrete function, one block for linear (slope, intercept) or gamma
// (amplitude, exponent, offset), none for identity. The data is read along one row, as a
// GPU-cache record never straddles two.
vec4 component_transfer(vec4 color, ivec4 funcs, HIGHP_FS_ADDRESS ivec2 table) {
  HIGHP_FS_ADDRESS int offset = 0;
  for (int i = 0; i < 4; ++i) {
    float c = color[i];
    switch (funcs[i]) {
      case COMPONENT_TRANSFER_TABLE:
      case COMPONENT_TRANSFER_DISCRETE: {
        // Clamped, so that a value above 1 (rounding in 8-bit premultiplied data) reads the
        // last entry rather than the next function's data.
        int k = int(clamp(floor(c * 255.0), 0.0, 255.0));
        vec4 texel = fetch_from_gpu_cache_1_direct(table + ivec2(offset + k / 4, 0));
        c = clamp(texel[k % 4], 0.0, 1.0);
        offset += 64;
        break;
      }
      case COMPONENT_TRANSFER_LINEAR: {
        vec4 texel = fetch_from_gpu_cache_1_direct(table + ivec2(offset, 0));
        c = clamp(texel.x * c + texel.y, 0.0, 1.0);
        offset += 1;
        break;
      }
      case COMPONENT_TRANSFER_GAMMA: {
        vec4 texel = fetch_from_gpu_cache_1_direct(table + ivec2(offset, 0));
        c = clamp(texel.x * pow(c, texel.y) + texel.z, 0.0, 1.0);
        offset += 1;
        break;
      }
      default:
        break;
    }
    color[i] = c;
  }
  return color;
}

#endif  // VX_WITH_COLOR_TRANSFER

#ifdef VX_WITH_BLEND_MODES

#define MixBlendMode_Multiply 1
#define MixBlendMode_Screen 2
#define MixBlendMode_Overlay 3
#define MixBlendMode_Darken 4
#define MixBlendMode_Lighten 5
#define MixBlendMode_ColorDodge 6
#define MixBlendMode_ColorBurn 7
#define MixBlendMode_HardLight 8
#define MixBlendMode_SoftLight 9
#define MixBlendMode_Difference 10
#define MixBlendMode_Exclusion 11
#define MixBlendMode_Hue 12
#define MixBlendMode_Saturation 13
#define MixBlendMode_Color 14
#define MixBlendMode_Luminosity 15

vec3 blend_multiply(vec3 cb, vec3 cs) { return cb * cs; }

vec3 blend_screen(vec3 cb, vec3 cs) { return cb + cs - cb * cs; }

vec3 blend_hard_light(vec3 cb, vec3 cs) {
  vec3 multiply = blend_multiply(cb, 2.0 * cs);
  vec3 screen = blend_screen(cb, 2.0 * cs - 1.0);
  return mix(screen, multiply, lessThan(cs, vec3(0.5)));
}

float blend_color_dodge(float cb, float cs) {
  if (cb == 0.0) return 0.0;
  if (cs == 1.0) return 1.0;
  return min(1.0, cb / (1.0 - cs));
}

float blend_color_burn(float cb, float cs) {
  if (cb == 1.0) return 1.0;
  if (cs == 0.0) return 0.0;
  return 1.0 - min(1.0, (1.0 - cb) / cs);
}

float blend_soft_light(float cb, float cs) {
  if (cs <= 0.5) return cb - (1.0 - 2.0 * cs) * cb * (1.0 - cb);
  float d = cb <= 0.25 ? ((16.0 * cb - 12.0) * cb + 4.0) * cb : sqrt(cb);
  return cb + (2.0 * cs - 1.0) * (d - cb);
}

// The non-separable modes work on luminosity and saturation.
float lum(vec3 c) { return dot(c, vec3(0.3, 0.59, 0.11)); }

float sat(vec3 c) { return max(c.r, max(c.g, c.b)) - min(c.r, min(c.g, c.b)); }

vec3 clip_color(vec3 c) {
  float l = lum(c);
  float n = min(c.r, min(c.g, c.b));
  float x = max(c.r, max(c.g, c.b));
  if (n < 0.0) c = l + (c - l) * l / (l - n);
  if (x > 1.0) c = l + (c - l) * (1.0 - l) / (x - l);
  return c;
}

vec3 set_lum(vec3 c, float l) { return clip_color(c + (l - lum(c))); }

// (min, mid, max) of one ordering of a colour's channels, with saturation `s`.
vec3 set_sat_sorted(float cmin, float cmid, float cmax, float s) {
  if (cmax > cmin) return vec3(0.0, (cmid - cmin) * s / (cmax - cmin), s);
  return vec3(0.0);
}

vec3 set_sat(vec3 c, float s) {
  // Each swizzle lists the channels as (min, mid, max); ties go the way the comparisons fall.
  if (c.r <= c.g) {
    if (c.g <= c.b) {
      c.rgb = set_sat_sorted(c.r, c.g, c.b, s);
    } else if (c.r <= c.b) {
      c.rbg = set_sat_sorted(c.r, c.b, c.g, s);
    } else {
      c.brg = set_sat_sorted(c.b, c.r, c.g, s);
    }
  } else if (c.r <= c.b) {
    c.grb = set_sat_sorted(c.g, c.r, c.b, s);
  } else if (c.g <= c.b) {
    c.gbr = set_sat_sorted(c.g, c.b, c.r, s);
  } else {
    c.bgr = set_sat_sorted(c.b, c.g, c.r, s);
  }
  return c;
}

// The colour of mix-blend `mode` of the source `cs` on the backdrop `cb`; `fallback` for a
// value outside 1..15.
vec3 blend_mode_color(vec3 cb, vec3 cs, int mode, vec3 fallback) {
  switch (mode) {
    case MixBlendMode_Multiply: return blend_multiply(cb, cs);
    case MixBlendMode_Screen: return blend_screen(cb, cs);
    case MixBlendMode_Overlay: return blend_hard_light(cs, cb);
    case MixBlendMode_Darken: return min(cs, cb);
    case MixBlendMode_Lighten: return max(cs, cb);
    case MixBlendMode_ColorDodge:
      return vec3(blend_color_dodge(cb.r, cs.r), blend_color_dodge(cb.g, cs.g),
                  blend_color_dodge(cb.b, cs.b));
    case MixBlendMode_ColorBurn:
      return vec3(blend_color_burn(cb.r, cs.r), blend_color_burn(cb.g, cs.g),
                  blend_color_burn(cb.b, cs.b));
    case MixBlendMode_HardLight: return blend_hard_light(cb, cs);
    case MixBlendMode_SoftLight:
      return vec3(blend_soft_light(cb.r, cs.r), blend_soft_light(cb.g, cs.g),
                  blend_soft_light(cb.b, cs.b));
    case MixBlendMode_Difference: return abs(cb - cs);
    case MixBlendMode_Exclusion: return cb + cs - 2.0 * cb * cs;
    case MixBlendMode_Hue: return set_lum(set_sat(cs, sat(cb)), lum(cb));
    case MixBlendMode_Saturation: return set_lum(set_sat(cb, sat(cs)), lum(cb));
    case MixBlendMode_Color: return set_lum(cs, lum(cb));
    case MixBlendMode_Luminosity: return set_lum(cb, lum(cs));
    default: return fallback;
  }
}

#endif  // VX_WITH_BLEND_MODES

#endif  // VX_FRAGMENT_SHADER
