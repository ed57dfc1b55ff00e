// brush: the common main of every brush program. It finds the segment of the primitive being
// drawn, places it, applies the clip mask, and calls the vertex and fragment functions that the
// including source names in VX_BRUSH_VS_FUNCTION and VX_BRUSH_FS_FUNCTION, after defining
// VECS_PER_SPECIFIC_BRUSH (the number of its own GPU-cache blocks, which the segments follow).
// Needs shared and prim_shared.

// Varying slots that every brush maps its own names onto, so that one program can hold several
// brushes.
flat varying vec4 flat_varying_vec4_0;
flat varying vec4 flat_varying_vec4_1;
flat varying vec4 flat_varying_vec4_2;
flat varying vec4 flat_varying_vec4_3;
flat varying vec4 flat_varying_vec4_4;
flat varying ivec4 flat_varying_ivec4_0;
varying vec4 varying_vec4_0;
varying vec4 varying_vec4_1;
flat varying HIGHP_FS_ADDRESS int flat_varying_highp_int_address_0;

#ifdef VX_FEATURE_MULTI_BRUSH
flat varying int v_brush_kind;
#endif

#ifdef VX_VERTEX_SHADER

// Blocks per segment after the brush's own blocks: the segment rect (origin relative to the
// primitive's local rect), then four floats of segment data.
#define VECS_PER_SEGMENT 2

// A segment index naming the whole primitive.
#define INVALID_SEGMENT_INDEX 0xffff

// Edge anti-aliasing flags of a segment.
#define EDGE_AA_LEFT 1
#define EDGE_AA_TOP 2
#define EDGE_AA_RIGHT 4
#define EDGE_AA_BOTTOM 8

// Brush flags.
#define BRUSH_FLAG_PERSPECTIVE_INTERPOLATION 1
#define BRUSH_FLAG_SEGMENT_RELATIVE 2
#define BRUSH_FLAG_SEGMENT_REPEAT_X 4
#define BRUSH_FLAG_SEGMENT_REPEAT_Y 8
#define BRUSH_FLAG_SEGMENT_REPEAT_X_ROUND 16
#define BRUSH_FLAG_SEGMENT_REPEAT_Y_ROUND 32
#define BRUSH_FLAG_SEGMENT_NINEPATCH_MIDDLE 64
#define BRUSH_FLAG_TEXEL_RECT 128

// Brush kind codes of the instance (read by the multi-brush program).
#define BRUSH_KIND_SOLID 1
#define BRUSH_KIND_IMAGE 2
#define BRUSH_KIND_TEXT 3
#define BRUSH_KIND_LINEAR_GRADIENT 4
#define BRUSH_KIND_RADIAL_GRADIENT 5
#define BRUSH_KIND_BLEND 6
#define BRUSH_KIND_MIX_BLEND 7
#define BRUSH_KIND_YUV_IMAGE 8
#define BRUSH_KIND_OPACITY 9

// The vertex functions of every brush share these parameters, so that any one of them can be the
// entry point: (vertex, address of the brush's blocks, local rect, segment rect, header user
// data, resource address of the instance, local-to-world matrix, picture task, brush flags,
// segment data). One line, since GLSL 150 has no line continuation.
#define VX_BRUSH_VS_PARAMETERS VertexInfo vi, int prim_address, RectWithSize local_rect, RectWithSize segment_rect, ivec4 prim_user_data, int specific_resource_address, mat4 transform, PictureTask pic_task, int brush_flags, vec4 segment_data

void solid_brush_vs(VX_BRUSH_VS_PARAMETERS);
void image_brush_vs(VX_BRUSH_VS_PARAMETERS);
void blend_brush_vs(VX_BRUSH_VS_PARAMETERS);
void mix_blend_brush_vs(VX_BRUSH_VS_PARAMETERS);
void linear_gradient_brush_vs(VX_BRUSH_VS_PARAMETERS);
void radial_gradient_brush_vs(VX_BRUSH_VS_PARAMETERS);
void yuv_brush_vs(VX_BRUSH_VS_PARAMETERS);
void opacity_brush_vs(VX_BRUSH_VS_PARAMETERS);

#ifdef VX_FEATURE_MULTI_BRUSH
int vecs_per_brush(int brush_kind);
void multi_brush_vs(VX_BRUSH_VS_PARAMETERS, int brush_kind);
#endif

void main() {
  Instance instance = decode_instance_attributes();
  int edge_flags = instance.flags & 0xff;
  int brush_flags = (instance.flags >> 8) & 0xff;
  PrimitiveHeader ph = fetch_prim_header(instance.prim_header_address);

  RectWithSize segment_rect;
  vec4 segment_data;
  if (instance.segment_index == INVALID_SEGMENT_INDEX) {
    segment_rect = ph.local_rect;
    segment_data = vec4(0.0);
  } else {
#ifdef VX_FEATURE_MULTI_BRUSH
    int segment_address = ph.specific_prim_address + vecs_per_brush(instance.brush_kind) +
                          instance.segment_index * VECS_PER_SEGMENT;
#else
    int segment_address = ph.specific_prim_address + VECS_PER_SPECIFIC_BRUSH +
                          instance.segment_index * VECS_PER_SEGMENT;
#endif
    vec4 segment_info[2] = fetch_from_gpu_cache_2(segment_address);
    segment_rect = RectWithSize(segment_info[0].xy + ph.local_rect.p0, segment_info[0].zw);
    segment_data = segment_info[1];
  }

  PictureTask pic_task = fetch_picture_task(instance.picture_task_address);
  ClipArea clip_area = fetch_clip_area(instance.clip_address);
  Transform transform = fetch_transform(ph.transform_id);

  VertexInfo vi;
  if (transform.is_axis_aligned) {
    vi = write_vertex(segment_rect, ph.local_clip_rect, ph.z, transform, pic_task);
#ifdef VX_FEATURE_ALPHA_PASS
    // Edges of axis-aligned primitives are pixel-aligned: no transform anti-aliasing.
    init_transform_vs(vec4(vec2(-1.0e16), vec2(1.0e16)));
#endif
  } else {
    ivec4 edge_bits = ivec4(EDGE_AA_LEFT, EDGE_AA_TOP, EDGE_AA_RIGHT, EDGE_AA_BOTTOM);
    bvec4 edge_mask = notEqual(ivec4(edge_flags) & edge_bits, ivec4(0));
    vi = write_transform_vertex(segment_rect, ph.local_rect, ph.local_clip_rect,
                                mix(vec4(0.0), vec4(1.0), edge_mask), ph.z, transform, pic_task);
  }

#ifdef VX_FEATURE_ALPHA_PASS
  write_clip(vi.world_pos, clip_area);
#endif

#ifdef VX_FEATURE_MULTI_BRUSH
  v_brush_kind = instance.brush_kind;
  multi_brush_vs(vi, ph.specific_prim_address, ph.local_rect, segment_rect, ph.user_data,
                 instance.resource_address, transform.m, pic_task, brush_flags, segment_data,
                 instance.brush_kind);
#else
  VX_BRUSH_VS_FUNCTION(vi, ph.specific_prim_address, ph.local_rect, segment_rect, ph.user_data,
                       instance.resource_address, transform.m, pic_task, brush_flags,
                       segment_data);
#endif
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

// What a brush's fragment function returns: the premultiplied colour and, with dual-source
// blending, the per-channel coverage that scales the destination.
struct Fragment {
  vec4 color;
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
  vec4 blend;
#endif
};

// A fragment blended as plain premultiplied "over": with dual-source blending, the second output
// is the colour's alpha in every channel.
Fragment fragment_from_color(vec4 color) {
  Fragment frag;
  frag.color = color;
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
  frag.blend = vec4(color.a);
#endif
  return frag;
}

// Position within the pattern's tile of a brush that repeats a pattern of `repeated_size`
// `tile_repeat` times across its rect, from the position `pos` relative to the rect's origin.
// With anti-aliasing the rect is extruded, and past the last tile the pattern does not wrap.
vec2 brush_tile_pos(vec2 pos, vec2 repeated_size, vec2 tile_repeat) {
#ifdef VX_FEATURE_ALPHA_PASS
  vec2 local_pos = max(pos, vec2(0.0));
  vec2 tile_pos = mod(local_pos, repeated_size);
  vec2 prim_size = repeated_size * tile_repeat;
  if (local_pos.x >= prim_size.x) tile_pos.x = repeated_size.x;
  if (local_pos.y >= prim_size.y) tile_pos.y = repeated_size.y;
  return tile_pos;
#else
  return mod(pos, repeated_size);
#endif
}

#ifdef VX_FEATURE_MULTI_BRUSH
Fragment multi_brush_fs(int brush_kind);
#else
Fragment VX_BRUSH_FS_FUNCTION();
#endif

void main() {
#ifdef VX_FEATURE_DEBUG_OVERDRAW
  write_output(VX_DEBUG_OVERDRAW_COLOR);
#else
#ifdef VX_FEATURE_MULTI_BRUSH
  Fragment frag = multi_brush_fs(v_brush_kind);
#else
  Fragment frag = VX_BRUSH_FS_FUNCTION();
#endif

#ifdef VX_FEATURE_ALPHA_PASS
  float clip_alpha = do_clip();
  frag.color *= clip_alpha;
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
  frag.blend *= clip_alpha;
#endif
#endif

#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
  oFragBlend = frag.blend;
#endif
  write_output(frag.color);
#endif
}

#endif  // VX_FRAGMENT_SHADER
