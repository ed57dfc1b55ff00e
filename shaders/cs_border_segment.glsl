// cs_border_segment: one corner or edge segment of a patterned border (double, groove, ridge),
// or one dot or dash of a dotted or dashed side, drawn as a cache task in the segment's local
// space. Corners split their two sides' colours along the line from the outer to the inner
// corner and are cut to the ring between the outer and inner ellipses.
#include shared,ellipse

#define SEGMENT_TOP_LEFT 0
#define SEGMENT_TOP_RIGHT 1
#define SEGMENT_BOTTOM_RIGHT 2
#define SEGMENT_BOTTOM_LEFT 3
#define SEGMENT_LEFT 4
#define SEGMENT_TOP 5
#define SEGMENT_RIGHT 6
#define SEGMENT_BOTTOM 7

#define BORDER_STYLE_NONE 0
#define BORDER_STYLE_SOLID 1
#define BORDER_STYLE_DOUBLE 2
#define BORDER_STYLE_DOTTED 3
#define BORDER_STYLE_DASHED 4
#define BORDER_STYLE_HIDDEN 5
#define BORDER_STYLE_GROOVE 6
#define BORDER_STYLE_RIDGE 7
#define BORDER_STYLE_INSET 8
#define BORDER_STYLE_OUTSET 9

#define CLIP_NONE 0
#define CLIP_DASH_CORNER 1
#define CLIP_DASH_EDGE 2
#define CLIP_DOT 3

// The local position in the segment.
varying vec2 vPos;
// The corner's ellipse centre (xy) and the sign vector (zw) pointing from the outer corner into
// the border.
flat varying vec4 vClipCenter_Sign;
// Outer radii (xy) and inner radii (zw).
flat varying vec4 vClipRadii;
// The outer corner point (xy) and the normal (zw) of the line from it to the inner corner.
flat varying vec4 vColorLine;
// The first and second colour of each side (groove and ridge shade them apart).
flat varying vec4 vColor00;
flat varying vec4 vColor01;
flat varying vec4 vColor10;
flat varying vec4 vColor11;
// x: the segment; y: style of side 0 | style of side 1 << 16; z: edge axis of side 0 | edge axis
// of side 1 << 16 (0 for x, 1 for y); w: the clip mode. High precision: a medium-precision int
// of GL ES may keep only 16 bits.
flat varying highp ivec4 vConfig;
// The edge reference (xy) and the reference plus the widths (zw).
flat varying vec4 vEdgeReference;
// A third (xy) and half (zw) of the widths.
flat varying vec4 vPartialWidths;
flat varying vec4 vClipParams1;
flat varying vec4 vClipParams2;

#ifdef VX_VERTEX_SHADER

in vec2 aTaskOrigin;
in vec4 aRect;
in vec4 aColor0;
in vec4 aColor1;
in int aFlags;
in vec2 aWidths;
in vec2 aRadii;
in vec4 aClipParams1;
in vec4 aClipParams2;

vec2 get_outer_corner_scale(int segment) {
  switch (segment) {
    case SEGMENT_TOP_RIGHT: return vec2(1.0, 0.0);
    case SEGMENT_BOTTOM_RIGHT: return vec2(1.0, 1.0);
    case SEGMENT_BOTTOM_LEFT: return vec2(0.0, 1.0);
    default: return vec2(0.0);
  }
}

// Groove and ridge shade a side in two colours; every other style keeps its colour in both.
// Black has no shade to scale, so it becomes two greys.
void get_colors_for_side(vec4 color, int style, out vec4 first, out vec4 second) {
  const vec3 light_black = vec3(0.7);
  const vec3 dark_black = vec3(0.3);
  const float light_factor = 1.0;
  const float dark_factor = 0.66666666;
  bool is_black = color.rgb == vec3(0.0);
  vec4 lighter = vec4(is_black ? light_black : color.rgb * light_factor, color.a);
  vec4 darker = vec4(is_black ? dark_black : color.rgb * dark_factor, color.a);
  switch (style) {
    case BORDER_STYLE_GROOVE:
      first = lighter;
      second = darker;
      break;
    case BORDER_STYLE_RIDGE:
      first = darker;
      second = lighter;
      break;
    default:
      first = color;
      second = color;
      break;
  }
}

void main() {
  int segment = aFlags & 0xff;
  int style0 = (aFlags >> 8) & 0xff;
  int style1 = (aFlags >> 16) & 0xff;
  int clip_mode = (aFlags >> 24) & 0x0f;

  vec2 segment_size = aRect.zw;
  vec2 outer_scale = get_outer_corner_scale(segment);
  vec2 outer = outer_scale * segment_size;
  vec2 clip_sign = vec2(1.0) - 2.0 * outer_scale;

  // Which axis each side's position is measured along, and where the side starts.
  ivec2 edge_axis = ivec2(0, 0);
  vec2 edge_reference = vec2(0.0);
  switch (segment) {
    case SEGMENT_TOP_LEFT:
      edge_axis = ivec2(0, 1);
      edge_reference = outer;
      break;
    case SEGMENT_TOP_RIGHT:
      edge_axis = ivec2(1, 0);
      edge_reference = vec2(outer.x - aWidths.x, outer.y);
      break;
    case SEGMENT_BOTTOM_RIGHT:
      edge_axis = ivec2(0, 1);
      edge_reference = outer - aWidths;
      break;
    case SEGMENT_BOTTOM_LEFT:
      edge_axis = ivec2(1, 0);
      edge_reference = vec2(outer.x, outer.y - aWidths.y);
      break;
    case SEGMENT_TOP:
    case SEGMENT_BOTTOM:
      edge_axis = ivec2(1, 1);
      break;
    case SEGMENT_LEFT:
    case SEGMENT_RIGHT:
    default:
      break;
  }

  vConfig = ivec4(segment, style0 | (style1 << 16), edge_axis.x | (edge_axis.y << 16),
                  clip_mode);
  vPartialWidths = vec4(aWidths / 3.0, aWidths / 2.0);
  vPos = segment_size * aPosition.xy;

  get_colors_for_side(aColor0, style0, vColor00, vColor01);
  get_colors_for_side(aColor1, style1, vColor10, vColor11);

  vClipCenter_Sign = vec4(outer + clip_sign * aRadii, clip_sign);
  vClipRadii = vec4(aRadii, max(aRadii - aWidths, vec2(0.0)));
  vColorLine = vec4(outer, aWidths.y * -clip_sign.y, aWidths.x * clip_sign.x);
  vEdgeReference = vec4(edge_reference, edge_reference + aWidths);
  vClipParams1 = aClipParams1;
  vClipParams2 = aClipParams2;

  if (clip_mode == CLIP_DOT) {
    // The quad shrinks to the dot, with room for anti-aliasing unless the dot is tiny.
    float radius = aClipParams1.z;
    if (radius > 0.5) radius += 2.0;
    vPos = aClipParams1.xy + radius * (2.0 * aPosition.xy - 1.0);
    vPos = clamp(vPos, vec2(0.0), segment_size);
  } else if (clip_mode == CLIP_DASH_CORNER) {
    vec2 center = (aClipParams1.xy + aClipParams2.xy) * 0.5;
    float dash_length = length(aClipParams1.xy - aClipParams2.xy);
    float radius = max(dash_length, max(aWidths.x, aWidths.y)) + 2.0;
    vPos = clamp(vPos, center - radius, center + radius);
  }

  gl_Position = uTransform * vec4(aTaskOrigin + aRect.xy + vPos, 0.0, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

vec4 evaluate_color_for_style_in_corner(vec2 clip_relative_pos, int style, vec4 color0,
                                        vec4 color1, vec4 clip_radii, float mix_factor,
                                        int segment, float aa_range) {
  switch (style) {
    case BORDER_STYLE_DOUBLE: {
      // The middle third of the rounded ring is cut out.
      float d_radii_a =
          distance_to_ellipse(clip_relative_pos, clip_radii.xy - vPartialWidths.xy, aa_range);
      float d_radii_b = distance_to_ellipse(clip_relative_pos,
                                            clip_radii.xy - 2.0 * vPartialWidths.xy, aa_range);
      float d = min(-d_radii_a, d_radii_b);
      color0 *= distance_aa(aa_range, d);
      break;
    }
    case BORDER_STYLE_GROOVE:
    case BORDER_STYLE_RIDGE: {
      float d = distance_to_ellipse(clip_relative_pos, clip_radii.xy - vPartialWidths.zw,
                                    aa_range);
      float alpha = distance_aa(aa_range, d);
      float swizzled_factor;
      switch (segment) {
        case SEGMENT_TOP_LEFT: swizzled_factor = 0.0; break;
        case SEGMENT_TOP_RIGHT: swizzled_factor = mix_factor; break;
        case SEGMENT_BOTTOM_RIGHT: swizzled_factor = 1.0; break;
        case SEGMENT_BOTTOM_LEFT: swizzled_factor = 1.0 - mix_factor; break;
        default: swizzled_factor = 0.0; break;
      }
      vec4 c0 = mix(color1, color0, swizzled_factor);
      vec4 c1 = mix(color0, color1, swizzled_factor);
      return mix(c0, c1, alpha);
    }
    default:
      break;
  }
  return color0;
}

vec4 evaluate_color_for_style_in_edge(vec2 pos_vec, int style, vec4 color0, vec4 color1,
                                      float aa_range, int edge_axis) {
  float pos = pos_vec[edge_axis];
  switch (style) {
    case BORDER_STYLE_DOUBLE: {
      // Two lines with the middle third empty; solid when a third is under one pixel.
      float d = -1.0;
      float partial_width = vPartialWidths[edge_axis];
      if (partial_width >= 1.0) {
        vec2 ref = vec2(vEdgeReference[edge_axis] + partial_width,
                        vEdgeReference[edge_axis + 2] - partial_width);
        d = min(pos - ref.x, ref.y - pos);
      }
      color0 *= distance_aa(aa_range, d);
      break;
    }
    case BORDER_STYLE_GROOVE:
    case BORDER_STYLE_RIDGE: {
      // The second colour on the half nearer the reference, the first on the other: as in the
      // corners, where the outer half of the top-left ring has the second colour and that of the
      // bottom-right ring the first (the reference is the outer side of top and left edges, the
      // inner side of right and bottom ones).
      float ref = vEdgeReference[edge_axis] + vPartialWidths[edge_axis + 2];
      return mix(color0, color1, distance_aa(aa_range, pos - ref));
    }
    default:
      break;
  }
  return color0;
}

void main() {
  float aa_range = compute_aa_range(vPos);
  int segment = vConfig.x;
  ivec2 style = ivec2(vConfig.y & 0xffff, vConfig.y >> 16);
  ivec2 edge_axis = ivec2(vConfig.z & 0xffff, vConfig.z >> 16);
  int clip_mode = vConfig.w;

  // Corners (whose two sides run along different axes) share out the colours across the line
  // from the outer to the inner corner: the share of side 1.
  float mix_factor = 0.0;
  if (edge_axis.x != edge_axis.y) {
    float d_line = distance_to_line(vColorLine.xy, vColorLine.zw, vPos);
    mix_factor = distance_aa(aa_range, -d_line);
  }

  vec2 clip_relative_pos = vPos - vClipCenter_Sign.xy;
  bool in_clip_region = all(lessThan(vClipCenter_Sign.zw * clip_relative_pos, vec2(0.0)));

  float d = -1.0;
  switch (clip_mode) {
    case CLIP_DOT: {
      d = distance(vClipParams1.xy, vPos) - vClipParams1.z;
      break;
    }
    case CLIP_DASH_EDGE: {
      bool is_vertical = vClipParams1.x == 0.0;
      float half_dash = is_vertical ? vClipParams1.y : vClipParams1.x;
      float pos = is_vertical ? vPos.y : vPos.x;
      bool in_dash = pos < half_dash || pos > 3.0 * half_dash;
      if (!in_dash) d = 1.0;
      break;
    }
    case CLIP_DASH_CORNER: {
      // The dash lies between the two lines.
      float d0 = distance_to_line(vClipParams1.xy, vClipParams1.zw, vPos);
      float d1 = distance_to_line(vClipParams2.xy, vClipParams2.zw, vPos);
      d = max(d0, -d1);
      break;
    }
    case CLIP_NONE:
    default:
      break;
  }

  vec4 color0, color1;
  if (in_clip_region) {
    // The ring between the outer and the inner ellipse.
    float d_radii_a = distance_to_ellipse(clip_relative_pos, vClipRadii.xy, aa_range);
    float d_radii_b = distance_to_ellipse(clip_relative_pos, vClipRadii.zw, aa_range);
    float d_radii = max(d_radii_a, -d_radii_b);
    d = max(d, d_radii);

    color0 = evaluate_color_for_style_in_corner(clip_relative_pos, style.x, vColor00, vColor01,
                                                vClipRadii, mix_factor, segment, aa_range);
    color1 = evaluate_color_for_style_in_corner(clip_relative_pos, style.y, vColor10, vColor11,
                                                vClipRadii, mix_factor, segment, aa_range);
  } else {
    color0 = evaluate_color_for_style_in_edge(vPos, style.x, vColor00, vColor01, aa_range,
                                              edge_axis.x);
    color1 = evaluate_color_for_style_in_edge(vPos, style.y, vColor10, vColor11, aa_range,
                                              edge_axis.y);
  }

  float alpha = distance_aa(aa_range, d);
  vec4 color = mix(color0, color1, mix_factor);
  write_output(color * alpha);
}

#endif  // VX_FRAGMENT_SHADER
