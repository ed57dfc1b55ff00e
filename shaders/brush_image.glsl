// brush_image: an image from sColor0 (a texture-cache image, a cached render task or an external
// image), stretched over the primitive or repeated, optionally cut into nine-patch segments.
//
// GPU-cache blocks: the premultiplied colour; the background colour; x, y the stretch size (a
// negative x stands for the size of the local rect). Header user data: x = colour mode (bits
// 0-15) | blend mode << 16; y = raster space; z = opacity × 65535. The instance's resource
// address is the image's ImageResource, followed by its screen-space corners when the raster
// space is RASTER_SCREEN.
#define VECS_PER_SPECIFIC_BRUSH 3
#define VX_BRUSH_VS_FUNCTION image_brush_vs
#define VX_BRUSH_FS_FUNCTION image_brush_fs

#include shared,prim_shared,brush

// How the primitive's opacity applies: to the colour's alpha only, or to the whole
// (premultiplied) colour.
#define BLEND_MODE_ALPHA 0
#define BLEND_MODE_PREMUL_ALPHA 1

#define v_color flat_varying_vec4_0
// The UV rect (p0, p1), as fractions of the texture.
#define v_uv_bounds flat_varying_vec4_1
// The UV rect shrunk by half a texel, so that filtering never reads outside it.
#define v_uv_sample_bounds flat_varying_vec4_2
#define v_mask_swizzle flat_varying_vec4_3.xy
// How many times the image repeats across the local rect.
#define v_tile_repeat flat_varying_vec4_3.zw
#define v_layer flat_varying_vec4_4.x
// 1 for perspective-correct UVs, 0 for UVs linear in screen space.
#define v_perspective flat_varying_vec4_4.y
// Relative to the UV rect's origin and multiplied by the repeat count; also multiplied by the
// world w when v_perspective is 0.
#define v_uv varying_vec4_0.xy
#define v_local_pos varying_vec4_0.zw

// The size by which UVs are divided: 1 for rectangle textures, whose UVs are in texels.
#ifdef VX_FEATURE_TEXTURE_RECT
#define TEX_SIZE(sampler) vec2(1.0)
#else
#define TEX_SIZE(sampler) vec2(textureSize(sampler, 0).xy)
#endif

#ifdef VX_VERTEX_SHADER

struct ImageBrushData {
  vec4 color;
  vec4 background_color;
  vec2 stretch_size;
};

ImageBrushData fetch_image_data(int address) {
  vec4 raw_data[3] = fetch_from_gpu_cache_3(address);
  return ImageBrushData(raw_data[0], raw_data[1], raw_data[2].xy);
}

void image_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  ImageBrushData image_data = fetch_image_data(prim_address);
  vec2 texture_size = TEX_SIZE(sColor0);
  ImageResource res = fetch_image_resource(specific_resource_address);
  vec2 uv0 = res.uv_rect.p0;
  vec2 uv1 = res.uv_rect.p1;

  RectWithSize prim_rect = local_rect;
  vec2 stretch_size = image_data.stretch_size;
  if (stretch_size.x < 0.0) stretch_size = local_rect.size;

  if ((brush_flags & BRUSH_FLAG_SEGMENT_RELATIVE) != 0) {
    local_rect = segment_rect;
    stretch_size = local_rect.size;

    if ((brush_flags & BRUSH_FLAG_TEXEL_RECT) != 0) {
      // The segment data is the part of the resource's UV rect this segment shows, as fractions.
      vec2 uv_size = res.uv_rect.p1 - res.uv_rect.p0;
      uv0 = res.uv_rect.p0 + segment_data.xy * uv_size;
      uv1 = res.uv_rect.p0 + segment_data.zw * uv_size;
      vec2 segment_uv_size = uv1 - uv0;
#ifdef VX_FEATURE_REPETITION
      if ((brush_flags & BRUSH_FLAG_SEGMENT_NINEPATCH_MIDDLE) != 0) {
        // The middle repeats at the scale of the borders: the left and top ones, or the right and
        // bottom ones where those are empty.
        segment_uv_size = uv0 - res.uv_rect.p0;
        stretch_size = segment_rect.p0 - prim_rect.p0;
        if (segment_uv_size.x < 0.001 || stretch_size.x < 0.001) {
          segment_uv_size.x = res.uv_rect.p1.x - uv1.x;
          stretch_size.x = prim_rect.p0.x + prim_rect.size.x - segment_rect.p0.x -
                           segment_rect.size.x;
        }
        if (segment_uv_size.y < 0.001 || stretch_size.y < 0.001) {
          segment_uv_size.y = res.uv_rect.p1.y - uv1.y;
          stretch_size.y = prim_rect.p0.y + prim_rect.size.y - segment_rect.p0.y -
                           segment_rect.size.y;
        }
      }
#endif
      // Repeating along one axis keeps the texels' aspect ratio at the size of the other axis.
      vec2 original_stretch_size = stretch_size;
      if ((brush_flags & BRUSH_FLAG_SEGMENT_REPEAT_X) != 0) {
        stretch_size.x = original_stretch_size.y / segment_uv_size.y * segment_uv_size.x;
      }
      if ((brush_flags & BRUSH_FLAG_SEGMENT_REPEAT_Y) != 0) {
        stretch_size.y = original_stretch_size.x / segment_uv_size.x * segment_uv_size.y;
      }
    } else {
#ifdef VX_FEATURE_REPETITION
      // The segment data holds the repeat size as a rect.
      if ((brush_flags & BRUSH_FLAG_SEGMENT_REPEAT_X) != 0) {
        stretch_size.x = segment_data.z - segment_data.x;
      }
      if ((brush_flags & BRUSH_FLAG_SEGMENT_REPEAT_Y) != 0) {
        stretch_size.y = segment_data.w - segment_data.y;
      }
#endif
    }

#ifdef VX_FEATURE_REPETITION
    // A whole number of tiles across the segment.
    if ((brush_flags & BRUSH_FLAG_SEGMENT_REPEAT_X_ROUND) != 0) {
      float n = max(1.0, round(segment_rect.size.x / stretch_size.x));
      stretch_size.x = segment_rect.size.x / n;
    }
    if ((brush_flags & BRUSH_FLAG_SEGMENT_REPEAT_Y_ROUND) != 0) {
      float n = max(1.0, round(segment_rect.size.y / stretch_size.y));
      stretch_size.y = segment_rect.size.y / n;
    }
#endif
  }

  float perspective_interpolate =
      (brush_flags & BRUSH_FLAG_PERSPECTIVE_INTERPOLATION) != 0 ? 1.0 : 0.0;
  v_perspective = perspective_interpolate;
  v_layer = res.layer;

  // UV rects may be flipped.
  vec2 min_uv = min(uv0, uv1);
  vec2 max_uv = max(uv0, uv1);
  v_uv_sample_bounds = vec4(min_uv + vec2(0.5), max_uv - vec2(0.5)) / texture_size.xyxy;

  vec2 f = (vi.local_pos - local_rect.p0) / local_rect.size;

#ifdef VX_FEATURE_ALPHA_PASS
  int color_mode = prim_user_data.x & 0xffff;
  int blend_mode = prim_user_data.x >> 16;
  int raster_space = prim_user_data.y;
  if (color_mode == COLOR_MODE_FROM_PASS) color_mode = uMode;
  // Drawn in screen space: the local fraction goes through the image's screen-space corners.
  if (raster_space == RASTER_SCREEN) f = get_image_quad_uv(specific_resource_address, f);
#endif

  vec2 repeat = local_rect.size / stretch_size;
  v_uv = (mix(uv0, uv1, f) - min_uv) / texture_size * repeat;
  // Multiplied by w here and by 1 / w per fragment, the UV interpolates linearly in screen space.
  if (perspective_interpolate == 0.0) v_uv *= vi.world_pos.w;
  // Rectangle textures take the same bounds, in texels (their size is taken as 1).
  v_uv_bounds = vec4(min_uv, max_uv) / texture_size.xyxy;

#ifdef VX_FEATURE_ALPHA_PASS
  v_tile_repeat = repeat;

  float opacity = float(prim_user_data.z) / 65535.0;
  if (blend_mode == BLEND_MODE_ALPHA) {
    image_data.color.a *= opacity;
  } else {
    image_data.color *= opacity;
  }

  // The fragment stage replaces the texel's rgb by rgb × swizzle.x + aaa × swizzle.y and
  // multiplies the result by the colour.
  switch (color_mode) {
    case COLOR_MODE_ALPHA:
    case COLOR_MODE_BITMAP:
      v_mask_swizzle = vec2(0.0, 1.0);
      v_color = image_data.color;
      break;
    case COLOR_MODE_SUBPX_BG_PASS2:
    case COLOR_MODE_SUBPX_DUAL_SOURCE:
    case COLOR_MODE_IMAGE:
      v_mask_swizzle = vec2(1.0, 0.0);
      v_color = image_data.color;
      break;
    case COLOR_MODE_SUBPX_CONST_COLOR:
    case COLOR_MODE_SUBPX_BG_PASS0:
    case COLOR_MODE_COLOR_BITMAP:
      v_mask_swizzle = vec2(1.0, 0.0);
      v_color = vec4(image_data.color.a);
      break;
    case COLOR_MODE_SUBPX_BG_PASS1:
      v_mask_swizzle = vec2(-1.0, 1.0);
      v_color = vec4(image_data.color.a) * image_data.background_color;
      break;
    default:
      v_mask_swizzle = vec2(0.0);
      v_color = vec4(1.0);
      break;
  }

  v_local_pos = vi.local_pos;
#endif
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

Fragment image_brush_fs() {
  // gl_FragCoord.w is the interpolated 1 / w.
  float perspective_divisor = mix(gl_FragCoord.w, 1.0, v_perspective);

#ifdef VX_FEATURE_REPETITION
  vec2 uv_size = v_uv_bounds.zw - v_uv_bounds.xy;
#ifdef VX_FEATURE_ALPHA_PASS
  // Past the last tile (the edge extruded for anti-aliasing) the image does not wrap: it keeps
  // its far edge.
  vec2 local_uv = max(v_uv * perspective_divisor, vec2(0.0));
  vec2 repeated_uv = mod(local_uv, uv_size) + v_uv_bounds.xy;
  if (local_uv.x >= v_tile_repeat.x * uv_size.x) repeated_uv.x = v_uv_bounds.z;
  if (local_uv.y >= v_tile_repeat.y * uv_size.y) repeated_uv.y = v_uv_bounds.w;
#else
  vec2 repeated_uv = mod(v_uv * perspective_divisor, uv_size) + v_uv_bounds.xy;
#endif
#else
  vec2 repeated_uv = v_uv * perspective_divisor + v_uv_bounds.xy;
#endif

  vec2 uv = clamp(repeated_uv, v_uv_sample_bounds.xy, v_uv_sample_bounds.zw);
  vec4 texel = TEX_SAMPLE(sColor0, vec3(uv, v_layer));

  Fragment frag;
#ifdef VX_FEATURE_ALPHA_PASS
#ifdef VX_FEATURE_ANTIALIASING
  float alpha = init_transform_fs(v_local_pos);
#else
  float alpha = 1.0;
#endif
  texel.rgb = texel.rgb * v_mask_swizzle.x + texel.aaa * v_mask_swizzle.y;
  vec4 alpha_mask = texel * alpha;
  frag.color = v_color * alpha_mask;
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
  frag.blend = alpha_mask * v_color.a;
#endif
#else
  // The opaque pass writes the texel as it is.
  frag.color = texel;
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
  frag.blend = vec4(texel.a);
#endif
#endif
  return frag;
}

#endif  // VX_FRAGMENT_SHADER
