// ps_text_run: one glyph of a text run per instance, from the glyph cache in sColor0, snapped to
// device pixels with a bias by subpixel direction, in the colour modes of grayscale, subpixel
// and colour-bitmap text. With VX_FEATURE_GLYPH_TRANSFORM the glyphs were rasterised with the
// transform and are mapped back through its inverse; with VX_FEATURE_DUAL_SOURCE_BLENDING the
// coverage goes out as the second colour. Always drawn with the clip mask.
//
// Instance: x the primitive header; y the picture task (bits 16-31) and clip task (0-15); z the
// glyph index (0-15), colour mode (16-23) and subpixel direction (24-31); w the glyph's
// resource address. Header user data: x, y the text offset × 256; z the raster scale × 65535.
// GPU-cache blocks: the text colour, the background colour, then two glyph offsets per block.
#include shared,prim_shared

#define VECS_PER_TEXT_RUN 2
#define GLYPHS_PER_GPU_BLOCK 2

flat varying vec4 v_color;
// The texel's rgb becomes rgb × x + aaa × y.
flat varying vec2 v_mask_swizzle;
// The glyph's UV rect shrunk by half a texel (p0, p1), as fractions of the texture.
flat varying vec4 v_uv_bounds;
// (u, v, layer).
varying vec3 v_uv;
#ifdef VX_FEATURE_GLYPH_TRANSFORM
// (f, 1 - f) of the glyph rect; negative outside the mapped glyph.
varying vec4 V_UV_CLIP;
#endif

#ifdef VX_VERTEX_SHADER

// The glyph's offset relative to the origin of the run's local rect: glyph i is in block
// i / 2 after the run's own blocks, in xy when i is even and zw when it is odd.
vec2 fetch_glyph_offset(int specific_prim_address, int glyph_index) {
  int address = specific_prim_address + VECS_PER_TEXT_RUN + glyph_index / GLYPHS_PER_GPU_BLOCK;
  vec4 data = fetch_from_gpu_cache_1(address);
  return (glyph_index % GLYPHS_PER_GPU_BLOCK) == 0 ? data.xy : data.zw;
}

struct GlyphResource {
  // In texels of the glyph-cache texture (left, top, right, bottom).
  vec4 uv_rect;
  float layer;
  // Of the rasterised bitmap relative to the glyph origin, in glyph pixels.
  vec2 offset;
  // The scale at which the glyph was rasterised.
  float scale;
};

GlyphResource fetch_glyph_resource(int address) {
  vec4 data[2] = fetch_from_gpu_cache_2(address);
  return GlyphResource(data[0], data[1].x, data[1].yz, data[1].w);
}

// Glyphs rasterised at a subpixel position within ±0.125 of a whole pixel have subpixel offset
// zero, so snapping along a subpixel axis rounds with that bias.
vec2 snap_bias(int subpx_dir) {
  switch (subpx_dir) {
    case SUBPX_DIR_HORIZONTAL: return vec2(0.125, 0.5);
    case SUBPX_DIR_VERTICAL: return vec2(0.5, 0.125);
    case SUBPX_DIR_MIXED: return vec2(0.125);
    default: return vec2(0.5);
  }
}

void main() {
  Instance instance = decode_instance_attributes();
  int glyph_index = instance.segment_index;
  int color_mode = instance.flags & 0xff;
  int subpx_dir = (instance.flags >> 8) & 0xff;

  PrimitiveHeader ph = fetch_prim_header(instance.prim_header_address);
  Transform transform = fetch_transform(ph.transform_id);
  ClipArea clip_area = fetch_clip_area(instance.clip_address);
  PictureTask task = fetch_picture_task(instance.picture_task_address);
  vec4 text_data[2] = fetch_from_gpu_cache_2(ph.specific_prim_address);
  vec4 text_color = text_data[0];
  vec4 background_color = text_data[1];
  vec2 text_offset = vec2(ph.user_data.xy) / 256.0;
  if (color_mode == COLOR_MODE_FROM_PASS) color_mode = uMode;

  vec2 glyph_offset = fetch_glyph_offset(ph.specific_prim_address, glyph_index) + ph.local_rect.p0;
  GlyphResource res = fetch_glyph_resource(instance.resource_address);
  vec2 bias = snap_bias(subpx_dir);
  vec2 glyph_size = res.uv_rect.zw - res.uv_rect.xy;

#ifdef VX_FEATURE_GLYPH_TRANSFORM
  // The glyph was rasterised in device space with the transform, which has no perspective.
  mat2 glyph_transform = mat2(transform.m) * task.device_pixel_scale;
  vec2 translation = transform.m[3].xy * task.device_pixel_scale;
  mat2 glyph_transform_inv = inverse(glyph_transform);

  vec2 raster_glyph_offset = floor(glyph_transform * glyph_offset + bias);
  vec2 raster_text_offset = floor(glyph_transform * text_offset + translation + 0.5) - translation;
  RectWithSize glyph_rect =
      RectWithSize(res.offset + raster_glyph_offset + raster_text_offset, glyph_size);

  // The local bounding box of the glyph rect.
  vec2 half_size = 0.5 * glyph_rect.size;
  vec2 local_center = glyph_transform_inv * (glyph_rect.p0 + half_size);
  vec2 local_half_extent =
      mat2(abs(glyph_transform_inv[0]), abs(glyph_transform_inv[1])) * half_size;
  RectWithSize local_rect = RectWithSize(local_center - local_half_extent, 2.0 * local_half_extent);
  vec2 local_pos = local_rect.p0 + local_rect.size * aPosition.xy;
  // Inside the clip rect the exact corner of the mapped glyph avoids shading clipped pixels.
  RectWithEndpoint local_bounds = to_rect_with_endpoint(local_rect);
  RectWithEndpoint clip_bounds = to_rect_with_endpoint(ph.local_clip_rect);
  if (all(greaterThanEqual(local_bounds.p0, clip_bounds.p0)) &&
      all(lessThanEqual(local_bounds.p1, clip_bounds.p1))) {
    local_pos = glyph_transform_inv * (glyph_rect.p0 + glyph_rect.size * aPosition.xy);
  }
#else
  // The glyph was rasterised at the raster scale and device pixel scale only.
  float raster_scale = float(ph.user_data.z) / 65535.0;
  float glyph_scale_inv = res.scale / (raster_scale * task.device_pixel_scale);
  float glyph_scale = 1.0 / glyph_scale_inv;

  vec2 raster_glyph_offset = floor(glyph_offset * glyph_scale + bias);
  // The text offset was snapped on the CPU where the transform allows.
  RectWithSize glyph_rect =
      RectWithSize(glyph_scale_inv * (res.offset + raster_glyph_offset) + text_offset,
                   glyph_scale_inv * glyph_size);
  vec2 local_pos = glyph_rect.p0 + glyph_rect.size * aPosition.xy;
#endif

  local_pos = clamp_rect(local_pos, ph.local_clip_rect);
  vec4 world_pos = transform.m * vec4(local_pos, 0.0, 1.0);
  gl_Position = picture_task_clip_position(world_pos, ph.z, task);

#ifdef VX_FEATURE_GLYPH_TRANSFORM
  vec2 f = (glyph_transform * local_pos - glyph_rect.p0) / glyph_rect.size;
  V_UV_CLIP = vec4(f, 1.0 - f);
#else
  vec2 f = (local_pos - glyph_rect.p0) / glyph_rect.size;
#endif

  write_clip(world_pos, clip_area);

  switch (color_mode) {
    case COLOR_MODE_ALPHA:
    case COLOR_MODE_BITMAP:
      v_mask_swizzle = vec2(0.0, 1.0);
      v_color = text_color;
      break;
    case COLOR_MODE_SUBPX_BG_PASS2:
    case COLOR_MODE_SUBPX_DUAL_SOURCE:
      v_mask_swizzle = vec2(1.0, 0.0);
      v_color = text_color;
      break;
    case COLOR_MODE_SUBPX_CONST_COLOR:
    case COLOR_MODE_SUBPX_BG_PASS0:
    case COLOR_MODE_COLOR_BITMAP:
      v_mask_swizzle = vec2(1.0, 0.0);
      v_color = vec4(text_color.a);
      break;
    case COLOR_MODE_SUBPX_BG_PASS1:
      v_mask_swizzle = vec2(-1.0, 1.0);
      v_color = vec4(text_color.a) * background_color;
      break;
    default:
      // Including COLOR_MODE_IMAGE, which text does not use.
      v_mask_swizzle = vec2(0.0);
      v_color = vec4(1.0);
      break;
  }

  vec2 texture_size = vec2(textureSize(sColor0, 0).xy);
  v_uv = vec3(mix(res.uv_rect.xy, res.uv_rect.zw, f) / texture_size, res.layer);
  v_uv_bounds = (res.uv_rect + vec4(0.5, 0.5, -0.5, -0.5)) / texture_size.xyxy;
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  vec3 tc = vec3(clamp(v_uv.xy, v_uv_bounds.xy, v_uv_bounds.zw), v_uv.z);
  vec4 mask = TEX_SAMPLE(sColor0, tc);
  mask.rgb = mask.rgb * v_mask_swizzle.x + mask.aaa * v_mask_swizzle.y;

  float alpha = do_clip();
#ifdef VX_FEATURE_GLYPH_TRANSFORM
  // Outside the mapped glyph, inside its bounding box.
  if (any(lessThan(V_UV_CLIP, vec4(0.0)))) alpha = 0.0;
#endif

#if defined(VX_FEATURE_DEBUG_OVERDRAW)
  write_output(VX_DEBUG_OVERDRAW_COLOR);
#elif defined(VX_FEATURE_DUAL_SOURCE_BLENDING)
  vec4 coverage = mask * alpha;
  oFragColor = v_color * coverage;
  oFragBlend = coverage * v_color.a;
#else
  write_output(v_color * mask * alpha);
#endif
}

#endif  // VX_FRAGMENT_SHADER
