// shared: extensions, colour samplers, the common vertex inputs, the fragment outputs and the
// anti-aliasing helpers that every program uses.
//
// GLSL allows #extension only ahead of every statement. base holds statements (the GL ES
// precision declarations), so the extension directives stand before the include of base, and
// every main source includes shared before anything else.
#ifdef VX_FEATURE_PIXEL_LOCAL_STORAGE
#extension GL_EXT_shader_pixel_local_storage : require
#extension GL_ARM_shader_framebuffer_fetch : require
#endif
#ifdef VX_FEATURE_TEXTURE_EXTERNAL
#extension GL_OES_EGL_image_external_essl3 : require
#endif
#ifdef VX_FEATURE_ADVANCED_BLEND
#extension GL_KHR_blend_equation_advanced : require
#endif
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
#ifdef GL_ES
#extension GL_EXT_blend_func_extended : require
#else
#extension GL_ARB_explicit_attrib_location : require
#endif
#endif

#include base

// Colour samplers: one texture target per program variant.
#if defined(VX_FEATURE_TEXTURE_2D)
#define VX_COLOR_SAMPLER sampler2D
#elif defined(VX_FEATURE_TEXTURE_RECT)
#define VX_COLOR_SAMPLER sampler2DRect
#elif defined(VX_FEATURE_TEXTURE_EXTERNAL)
#define VX_COLOR_SAMPLER samplerExternalOES
#else
#define VX_COLOR_SAMPLER sampler2DArray
#endif

uniform VX_COLOR_SAMPLER sColor0;
uniform VX_COLOR_SAMPLER sColor1;
uniform VX_COLOR_SAMPLER sColor2;

// The coordinate is (u, v, layer); the layer is dropped for the targets without layers.
#if defined(VX_FEATURE_TEXTURE_2D) || defined(VX_FEATURE_TEXTURE_RECT) || defined(VX_FEATURE_TEXTURE_EXTERNAL)
#define TEX_SAMPLE(sampler, coord) texture(sampler, (coord).xy)
#else
#define TEX_SAMPLE(sampler, coord) texture(sampler, coord)
#endif

#ifdef VX_FEATURE_DITHERING
uniform sampler2D sDither;
#endif

// The texel of record `i` in a data texture whose records are `vpi` texels each: a record
// never straddles two rows. A macro, so that the caller's precision carries through on GL ES.
// (GLSL 150 has no line continuation, hence the one long line.)
#define get_fetch_uv(i, vpi) ivec2(int(uint(vpi) * (uint(i) % (VX_MAX_VERTEX_TEXTURE_WIDTH / uint(vpi)))), int(uint(i) / (VX_MAX_VERTEX_TEXTURE_WIDTH / uint(vpi))))

//======================================================================================
// Vertex shader inputs
//======================================================================================
#ifdef VX_VERTEX_SHADER
// An operation mode that the renderer sets per batch.
uniform int uMode;
// The orthographic projection of the current render target.
uniform mat4 uTransform;
// The unit-quad corner; the quad's buffer has two components, so z reads 0.
in vec3 aPosition;
#endif

//======================================================================================
// Fragment shader outputs
//======================================================================================
#ifdef VX_FRAGMENT_SHADER

#ifdef VX_FEATURE_PIXEL_LOCAL_STORAGE
// Blending hardware is off while pixel local storage is active, so write_output blends itself.
#if defined(PLS_READONLY)
__pixel_local_inEXT FrameBuffer {
  layout(rgba8) highp vec4 color;
} PLS;
#elif defined(PLS_WRITEONLY)
__pixel_local_outEXT FrameBuffer {
  layout(rgba8) highp vec4 color;
} PLS;
#else
__pixel_localEXT FrameBuffer {
  layout(rgba8) highp vec4 color;
} PLS;
#endif

#if !defined(PLS_READONLY) && !defined(PLS_WRITEONLY)
// Premultiplied "over" onto the stored colour.
void write_output(vec4 color) { PLS.color = color + PLS.color * (1.0 - color.a); }
#endif
#ifndef PLS_READONLY
void write_output_raw(vec4 color) { PLS.color = color; }
#endif
#ifndef PLS_WRITEONLY
vec4 get_current_framebuffer_color() { return PLS.color; }
#endif

#else  // no pixel local storage

#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
layout(location = 0, index = 0) out vec4 oFragColor;
layout(location = 0, index = 1) out vec4 oFragBlend;
#else
out vec4 oFragColor;
#endif

#ifdef VX_FEATURE_ADVANCED_BLEND
layout(blend_support_all_equations) out;
#endif

void write_output(vec4 color) { oFragColor = color; }

#endif  // VX_FEATURE_PIXEL_LOCAL_STORAGE

#define EPSILON 0.0001

// Premultiplied.
const vec4 VX_DEBUG_OVERDRAW_COLOR = vec4(0.110, 0.077, 0.027, 0.125);

// Half a device pixel in the units of `position`: the length of the screen-space derivative is
// sqrt(2) times the pixel ratio, and 0.35355 is 0.5 / sqrt(2).
float compute_aa_range(vec2 position) { return 0.35355 * length(fwidth(position)); }

// Coverage (1 inside, 0 outside) of a pixel whose centre is `signed_distance` from an edge
// (negative inside), `aa_range` being half a pixel: a cubic fit of the area of a unit square
// under a straight edge.
float distance_aa(float aa_range, float signed_distance) {
  float dist = 0.5 * signed_distance / aa_range;
  if (dist <= -0.5 + EPSILON) return 1.0;
  if (dist >= 0.5 - EPSILON) return 0.0;
  return 0.5 + dist * (0.8431027 * dist * dist - 1.14453603);
}

#endif  // VX_FRAGMENT_SHADER

// Signed distance from `p` to the line through `p0` with normal `perp_dir`: positive where `p`
// lies behind the line as seen along the normal.
float distance_to_line(vec2 p0, vec2 perp_dir, vec2 p) {
  return dot(normalize(perp_dir), p0 - p);
}

// Per component `cond` ? a : b, with both evaluated; `cond` holds 0 or 1.
float if_then_else(float cond, float a, float b) { return mix(b, a, cond); }
vec2 if_then_else(vec2 cond, vec2 a, vec2 b) { return mix(b, a, cond); }
vec3 if_then_else(vec3 cond, vec3 a, vec3 b) { return mix(b, a, cond); }
vec4 if_then_else(vec4 cond, vec4 a, vec4 b) { return mix(b, a, cond); }
