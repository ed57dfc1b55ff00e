// cs_border_solid: one corner or edge segment of a plain border, drawn as a cache task in the
// segment's local space. Corners split their two sides' colours along the line from the outer
// to the inner corner and, with anti-aliasing, are cut to the ring between their ellipses and
// clipped against the rounded corners next to them.
#include shared,ellipse

#define SEGMENT_TOP_LEFT 0
#define SEGMENT_TOP_RIGHT 1
#define SEGMENT_BOTTOM_RIGHT 2
#define SEGMENT_BOTTOM_LEFT 3

// How the two colours meet: not at all (edges), across the diagonal with anti-aliasing, or
// across it with a hard edge.
#define DONT_MIX 0
#define MIX_AA 1
#define MIX_NO_AA 2

varying vec2 vPos;
flat varying vec4 vColor0;
flat varying vec4 vColor1;
// The corner's ellipse centre (xy) and the sign vector (zw) pointing from the outer corner into
// the border.
flat varying vec4 vClipCenter_Sign;
// Outer radii (xy) and inner radii (zw).
flat varying vec4 vClipRadii;
// The outer corner point (xy) and the normal (zw) of the line from it to the inner corner.
flat varying vec4 vColorLine;
flat varying int vMixColors;
// The corners next to this one along x and along y: ellipse centre and sign, and radii.
flat varying vec4 vHorizontalClipCenter_Sign;
flat varying vec2 vHorizontalClipRadii;
flat varying vec4 vVerticalClipCenter_Sign;
flat varying vec2 vVerticalClipRadii;

#ifdef VX_VERTEX_SHADER

in vec2 aTaskOrigin;
in vec4 aRect;
in vec4 aColor0;
in vec4 aColor1;
in int aFlags;
in vec2 aWidths;
in vec2 aRadii;
// The outer corner point (xy) and radii (zw) of the horizontally adjacent corner.
in vec4 aClipParams1;
// Those of the vertically adjacent corner.
in vec4 aClipParams2;

vec2 get_outer_corner_scale(int segment) {
  switch (segment) {
    case SEGMENT_TOP_RIGHT: return vec2(1.0, 0.0);
    case SEGMENT_BOTTOM_RIGHT: return vec2(1.0, 1.0);
    case SEGMENT_BOTTOM_LEFT: return vec2(0.0, 1.0);
    default: return vec2(0.0);
  }
}

void main() {
  int segment = aFlags & 0xff;
  bool do_aa = ((aFlags >> 28) & 0xf) != 0;

  vec2 segment_size = aRect.zw;
  vec2 outer_scale = get_outer_corner_scale(segment);
  vec2 outer = outer_scale * segment_size;
  vec2 clip_sign = vec2(1.0) - 2.0 * outer_scale;

  bool is_corner = segment >= SEGMENT_TOP_LEFT && segment <= SEGMENT_BOTTOM_LEFT;
  vMixColors = is_corner ? (do_aa ? MIX_AA : MIX_NO_AA) : DONT_MIX;

  vPos = segment_size * aPosition.xy;
  vColor0 = aColor0;
  vColor1 = aColor1;
  vClipCenter_Sign = vec4(outer + clip_sign * aRadii, clip_sign);
  vClipRadii = vec4(aRadii, max(aRadii - aWidths, vec2(0.0)));
  vColorLine = vec4(outer, aWidths.y * -clip_sign.y, aWidths.x * clip_sign.x);

  vec2 horizontal_clip_sign = vec2(-clip_sign.x, clip_sign.y);
  vHorizontalClipCenter_Sign =
      vec4(aClipParams1.xy + horizontal_clip_sign * aClipParams1.zw, horizontal_clip_sign);
  vHorizontalClipRadii = aClipParams1.zw;

  vec2 vertical_clip_sign = vec2(clip_sign.x, -clip_sign.y);
  vVerticalClipCenter_Sign =
      vec4(aClipParams2.xy + vertical_clip_sign * aClipParams2.zw, vertical_clip_sign);
  vVerticalClipRadii = aClipParams2.zw;

  gl_Position = uTransform * vec4(aTaskOrigin + aRect.xy + vPos, 0.0, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  float aa_range = compute_aa_range(vPos);
  // Edges count as anti-aliased.
  bool do_aa = vMixColors != MIX_NO_AA;

  float mix_factor = 0.0;
  if (vMixColors != DONT_MIX) {
    float d_line = distance_to_line(vColorLine.xy, vColorLine.zw, vPos);
    if (do_aa) {
      mix_factor = distance_aa(aa_range, -d_line);
    } else {
      mix_factor = d_line + EPSILON >= 0.0 ? 1.0 : 0.0;
    }
  }

  float d = -1.0;

  // The ring between this corner's outer and inner ellipse.
  vec2 clip_relative_pos = vPos - vClipCenter_Sign.xy;
  if (all(lessThan(vClipCenter_Sign.zw * clip_relative_pos, vec2(0.0)))) {
    float d_radii_a = distance_to_ellipse(clip_relative_pos, vClipRadii.xy, aa_range);
    float d_radii_b = distance_to_ellipse(clip_relative_pos, vClipRadii.zw, aa_range);
    d = max(d_radii_a, -d_radii_b);
  }

  // The rounded corners next to this one.
  clip_relative_pos = vPos - vHorizontalClipCenter_Sign.xy;
  if (all(lessThan(vHorizontalClipCenter_Sign.zw * clip_relative_pos, vec2(0.0)))) {
    float d_radii = distance_to_ellipse(clip_relative_pos, vHorizontalClipRadii, aa_range);
    d = max(d_radii, d);
  }
  clip_relative_pos = vPos - vVerticalClipCenter_Sign.xy;
  if (all(lessThan(vVerticalClipCenter_Sign.zw * clip_relative_pos, vec2(0.0)))) {
    float d_radii = distance_to_ellipse(clip_relative_pos, vVerticalClipRadii, aa_range);
    d = max(d_radii, d);
  }

  // Without anti-aliasing no corner clipping is applied.
  float alpha = do_aa ? distance_aa(aa_range, d) : 1.0;
  write_output(mix(vColor0, vColor1, mix_factor) * alpha);
}

#endif  // VX_FRAGMENT_SHADER
