// brush_yuv_image: video planes converted to opaque RGB. Planar images have Y, U and V planes in
// sColor0, sColor1 and sColor2; NV12 a Y plane in sColor0 and an interleaved UV plane in sColor1;
// interleaved images one plane in sColor0 holding Y in green, Cb in blue and Cr in red.
//
// GPU-cache block: x the factor that rescales plane values to 0..1 for the planes' bit depth, y
// the colour space, z the format (both as floats). Header user data: x, y, z = ImageResource
// addresses of the planes.
#define VECS_PER_SPECIFIC_BRUSH 1
#define VX_BRUSH_VS_FUNCTION yuv_brush_vs
#define VX_BRUSH_FS_FUNCTION yuv_brush_fs

#include shared,prim_shared,brush

#define YUV_FORMAT_NV12 0
#define YUV_FORMAT_PLANAR 1
#define YUV_FORMAT_INTERLEAVED 2

#define YUV_COLOR_SPACE_REC601 0
#define YUV_COLOR_SPACE_REC709 1
#define YUV_COLOR_SPACE_REC2020 2

// Per plane: (u, v, layer), and the UV rect shrunk by half a texel (p0, p1). UVs are fractions of
// the plane's texture, or texels for rectangle textures.
varying vec3 vUv_Y;
flat varying vec4 vUvBounds_Y;
varying vec3 vUv_U;
flat varying vec4 vUvBounds_U;
varying vec3 vUv_V;
flat varying vec4 vUvBounds_V;

flat varying float vCoefficient;
flat varying mat3 vYuvColorMatrix;
flat varying int vFormat;

#ifdef VX_FEATURE_ALPHA_PASS
varying vec2 vLocalPos;
#endif

#ifdef VX_VERTEX_SHADER

// RGB from offset-corrected Y, U, V; the columns are the weights of Y, U and V.
const mat3 YuvColorMatrixRec601 = mat3(1.16438, 1.16438, 1.16438,
                                       0.0, -0.39176, 2.01723,
                                       1.59603, -0.81297, 0.0);
const mat3 YuvColorMatrixRec709 = mat3(1.16438, 1.16438, 1.16438,
                                       0.0, -0.21325, 2.11240,
                                       1.79274, -0.53291, 0.0);
const mat3 YuvColorMatrixRec2020 = mat3(1.16438356164384, 1.16438356164384, 1.16438356164384,
                                        0.0, -0.187326104219343, 2.14177232142857,
                                        1.67867410714286, -0.650424318505057, 0.0);

mat3 get_yuv_color_matrix(int color_space) {
  if (color_space == YUV_COLOR_SPACE_REC601) return YuvColorMatrixRec601;
  if (color_space == YUV_COLOR_SPACE_REC709) return YuvColorMatrixRec709;
  return YuvColorMatrixRec2020;
}

struct YuvPrimitive {
  float coefficient;
  int color_space;
  int yuv_format;
};

YuvPrimitive fetch_yuv_primitive(int address) {
  vec4 data = fetch_from_gpu_cache_1(address);
  return YuvPrimitive(data.x, int(data.y), int(data.z));
}

// The size by which UVs are divided: 1 for rectangle textures, whose UVs are in texels.
#ifdef VX_FEATURE_TEXTURE_RECT
#define TEX_SIZE(sampler) vec2(1.0)
#else
#define TEX_SIZE(sampler) vec2(textureSize(sampler, 0).xy)
#endif

// The plane's UV at the local fraction `f` with its layer, and its sample bounds. The bounds are
// ordered per axis, so that a flipped UV rect clamps like an upright one.
void write_plane_uv(ImageResource res, vec2 f, vec2 texture_size, out vec3 uv, out vec4 bounds) {
  vec2 uv0 = res.uv_rect.p0;
  vec2 uv1 = res.uv_rect.p1;
  uv = vec3(mix(uv0, uv1, f) / texture_size, res.layer);
  bounds = vec4(min(uv0, uv1) + vec2(0.5), max(uv0, uv1) - vec2(0.5)) / texture_size.xyxy;
}

void yuv_brush_vs(VX_BRUSH_VS_PARAMETERS) {
  vec2 f = (vi.local_pos - local_rect.p0) / local_rect.size;

  YuvPrimitive prim = fetch_yuv_primitive(prim_address);
  vCoefficient = prim.coefficient;
  vYuvColorMatrix = get_yuv_color_matrix(prim.color_space);
  vFormat = prim.yuv_format;

#ifdef VX_FEATURE_ALPHA_PASS
  vLocalPos = vi.local_pos;
#endif

  vec3 uv_y = vec3(0.0), uv_u = vec3(0.0), uv_v = vec3(0.0);
  vec4 bounds_y = vec4(0.0), bounds_u = vec4(0.0), bounds_v = vec4(0.0);
  if (vFormat == YUV_FORMAT_PLANAR) {
    write_plane_uv(fetch_image_resource(prim_user_data.x), f, TEX_SIZE(sColor0), uv_y, bounds_y);
    write_plane_uv(fetch_image_resource(prim_user_data.y), f, TEX_SIZE(sColor1), uv_u, bounds_u);
    write_plane_uv(fetch_image_resource(prim_user_data.z), f, TEX_SIZE(sColor2), uv_v, bounds_v);
  } else if (vFormat == YUV_FORMAT_NV12) {
    write_plane_uv(fetch_image_resource(prim_user_data.x), f, TEX_SIZE(sColor0), uv_y, bounds_y);
    write_plane_uv(fetch_image_resource(prim_user_data.y), f, TEX_SIZE(sColor1), uv_u, bounds_u);
  } else if (vFormat == YUV_FORMAT_INTERLEAVED) {
    write_plane_uv(fetch_image_resource(prim_user_data.x), f, TEX_SIZE(sColor0), uv_y, bounds_y);
  }
  vUv_Y = uv_y;
  vUvBounds_Y = bounds_y;
  vUv_U = uv_u;
  vUvBounds_U = bounds_u;
  vUv_V = uv_v;
  vUvBounds_V = bounds_v;
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

// The plane's texel at its interpolated UV, kept inside the plane's UV rect.
#define SAMPLE_PLANE(sampler, uv, bounds) TEX_SAMPLE(sampler, vec3(clamp((uv).xy, (bounds).xy, (bounds).zw), (uv).z))

Fragment yuv_brush_fs() {
  vec3 yuv_value;
  if (vFormat == YUV_FORMAT_PLANAR) {
    yuv_value.x = SAMPLE_PLANE(sColor0, vUv_Y, vUvBounds_Y).r;
    yuv_value.y = SAMPLE_PLANE(sColor1, vUv_U, vUvBounds_U).r;
    yuv_value.z = SAMPLE_PLANE(sColor2, vUv_V, vUvBounds_V).r;
  } else if (vFormat == YUV_FORMAT_NV12) {
    yuv_value.x = SAMPLE_PLANE(sColor0, vUv_Y, vUvBounds_Y).r;
    yuv_value.yz = SAMPLE_PLANE(sColor1, vUv_U, vUvBounds_U).rg;
  } else if (vFormat == YUV_FORMAT_INTERLEAVED) {
    // Y in green, Cb in blue, Cr in red.
    yuv_value = SAMPLE_PLANE(sColor0, vUv_Y, vUvBounds_Y).gbr;
  } else {
    yuv_value = vec3(0.0);
  }

  vec3 rgb = vYuvColorMatrix * (yuv_value * vCoefficient - vec3(0.06275, 0.50196, 0.50196));
  vec4 color = vec4(rgb, 1.0);

#ifdef VX_FEATURE_ALPHA_PASS
  color *= init_transform_fs(vLocalPos);
#endif
  return fragment_from_color(color);
}

#endif  // VX_FRAGMENT_SHADER
