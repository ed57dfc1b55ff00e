// cs_line_decoration: one tile of a solid, dotted, dashed or wavy line as a coverage mask, in
// all four channels. The tile is one period of the pattern; the image brush repeats it along the
// line. Vertical lines are drawn with their axes swapped, so the pattern always runs along x.
#include shared

#define LINE_STYLE_SOLID 0
#define LINE_STYLE_DOTTED 1
#define LINE_STYLE_DASHED 2
#define LINE_STYLE_WAVY 3

#define LINE_ORIENTATION_VERTICAL 0
#define LINE_ORIENTATION_HORIZONTAL 1

// Thin wavy lines get hard edges: their anti-aliased coverage snaps at this value.
#define MAGIC_WAVY_LINE_AA_SNAP 0.5

varying vec2 vLocalPos;
// 1 when x and y are swapped (vertical lines).
flat varying float vAxisSelect;
flat varying int vStyle;
// By style: dashed (period, dash length, 0, 0); dotted (period, radius, centre line, 0); wavy
// (half thickness, slope length, flat length, tile height).
flat varying vec4 vParams;

#ifdef VX_VERTEX_SHADER

// The target rect (origin, size).
in vec4 aTaskRect;
// The tile's size in local units.
in vec2 aLocalSize;
in float aWavyLineThickness;
in int aStyle;
in int aOrientation;

void main() {
  vec2 size;
  switch (aOrientation) {
    case LINE_ORIENTATION_HORIZONTAL:
      vAxisSelect = 0.0;
      size = aLocalSize;
      break;
    case LINE_ORIENTATION_VERTICAL:
      vAxisSelect = 1.0;
      size = aLocalSize.yx;
      break;
    default:
      vAxisSelect = 0.0;
      size = vec2(0.0);
      break;
  }

  vStyle = aStyle;
  switch (vStyle) {
    case LINE_STYLE_SOLID:
      vParams = vec4(0.0);
      break;
    case LINE_STYLE_DASHED: {
      vParams = vec4(size.x, 0.5 * size.x, 0.0, 0.0);
      break;
    }
    case LINE_STYLE_DOTTED: {
      float diameter = size.y;
      float period = diameter * 2.0;
      float center_line = 0.5 * size.y;
      vParams = vec4(period, diameter / 2.0, center_line, 0.0);
      break;
    }
    case LINE_STYLE_WAVY: {
      float line_thickness = max(aWavyLineThickness, 1.0);
      // The height between peaks and troughs; the slopes are at 45 degrees.
      float slope_length = size.y - line_thickness;
      float flat_length = max((line_thickness - 1.0) * 2.0, 1.0);
      vParams = vec4(line_thickness / 2.0, slope_length, flat_length, size.y);
      break;
    }
    default:
      vParams = vec4(0.0);
      break;
  }

  vLocalPos = aPosition.xy * aLocalSize;
  gl_Position = uTransform * vec4(aTaskRect.xy + aTaskRect.zw * aPosition.xy, 0.0, 1.0);
}

#endif  // VX_VERTEX_SHADER

#ifdef VX_FRAGMENT_SHADER

void main() {
  float aa_range = compute_aa_range(vLocalPos);
  vec2 pos = mix(vLocalPos, vLocalPos.yx, vAxisSelect);
  float alpha = 1.0;

  switch (vStyle) {
    case LINE_STYLE_SOLID:
      break;
    case LINE_STYLE_DASHED: {
      // Hard edges.
      alpha = floor(pos.x + 0.5) <= vParams.y ? 1.0 : 0.0;
      break;
    }
    case LINE_STYLE_DOTTED: {
      // One dot per tile.
      vec2 dot_relative_pos = pos - vParams.yz;
      alpha = distance_aa(aa_range, length(dot_relative_pos) - vParams.y);
      break;
    }
    case LINE_STYLE_WAVY: {
      float half_line_thickness = vParams.x;
      float slope_length = vParams.y;
      float flat_length = vParams.z;
      float vertical_bounds = vParams.w;
      float half_period = slope_length + flat_length;

      float mid_height = vertical_bounds / 2.0;
      float peak_offset = mid_height - half_line_thickness;
      // -1 on the first half period (the peak at the top), +1 on the second (at the bottom).
      float flip = mod(pos.x, 2.0 * half_period) <= half_period ? -1.0 : 1.0;
      float peak_height = mid_height + peak_offset * flip;
      vec2 p = vec2(mod(pos.x, half_period), pos.y);

      // The rising slope before the flat, the flat, and the falling slope after it.
      float d1 = distance_to_line(vec2(0.0, peak_height), vec2(1.0, -flip), p);
      float d2 = distance_to_line(vec2(0.0, peak_height), vec2(0.0, -flip), p);
      float d3 = distance_to_line(vec2(flat_length, peak_height), vec2(-1.0, -flip), p);
      float dist = abs(max(max(d1, d2), d3));

      alpha = distance_aa(aa_range, dist - half_line_thickness);
      if (half_line_thickness <= 1.0) {
        alpha = alpha > MAGIC_WAVY_LINE_AA_SNAP ? 1.0 : 0.0;
      }
      break;
    }
    default:
      break;
  }

  write_output(vec4(alpha));
}

#endif  // VX_FRAGMENT_SHADER
