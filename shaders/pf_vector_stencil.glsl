// pf_vector_stencil: accumulates the signed area under quadratic path segments. Each instance is
// one segment, drawn as a quad from the segment's top down to the bottom of its path's rect;
// every pixel of the quad adds the part of its area that lies below the segment, signed by the
// segment's direction, so that the sum over the segments of a closed path is its coverage. Reads the path records from sColor1
// and the area lookup table from sColor0, both texture arrays.
#include shared

// The segment's from, control and to points, relative to the pixel being shaded.
varying vec2 vFrom;
varying vec2 vCtrl;
varying vec2 vTo;

#ifdef VX_VERTEX_SHADER
in vec2 aFromPosition;
in vec2 aCtrlPosition;
in vec2 aToPosition;
in vec2 aFromNormal;
in vec2 aCtrlNormal;
in vec2 aToNormal;
in int aPathID;
in int aPad;

void main() {
  // The path's record, three texels of row aPathID: the columns of a 2x2 linear transform; a
  // translation; and the rect height (y) with the embolden amount (zw).
  vec4 linear = texelFetch(sColor1, ivec3(0, aPathID, 0), 0);
  vec2 translation = texelFetch(sColor1, ivec3(1, aPathID, 0), 0).xy;
  vec4 extents = texelFetch(sColor1, ivec3(2, aPathID, 0), 0);
  mat2 transform = mat2(linear.xy, linear.zw);
  float rect_height = extents.y;
  vec2 embolden = 0.5 * extents.zw;

  vec2 from = transform * (aFromPosition - aFromNormal * embolden) + translation;
  vec2 ctrl = transform * (aCtrlPosition - aCtrlNormal * embolden) + translation;
  vec2 to = transform * (aToPosition - aToNormal * embolden) + translation;

  vec2 pos;
  if (abs(from.x - to.x) < 0.0001) {
    // A vertical segment encloses no area: the quad collapses.
    pos.x = 0.0;
  } else if (aPosition.x < 0.5) {
    pos.x = floor(min(min(from.x, ctrl.x), to.x));
  } else {
    pos.x = ceil(max(max(from.x, ctrl.x), to.x));
  }
  if (aPosition.y < 0.5) {
    pos.y = floor(min(min(from.y, ctrl.y), to.y));
  } else {
    pos.y = rect_height + translation.y;
  }

  vFrom = from - pos;
  vCtrl = ctrl - pos;
  vTo = to - pos;
  gl_Position = uTransform * vec4(pos, aPosition.z, 1.0);
}
#endif

#ifdef VX_FRAGMENT_SHADER
void main() {
  vec2 from = vFrom;
  vec2 ctrl = vCtrl;
  vec2 to = vTo;

  // The part of the pixel's width (-0.5 .. 0.5 around its centre) that the segment spans, signed
  // by the segment's direction.
  vec2 window = clamp(vec2(from.x, to.x), -0.5, 0.5);
  float dX = window.x - window.y;
  if (dX == 0.0) {
    // Nothing of the segment lies over this pixel; the curve solve below is meaningless here
    // and may not even be a number.
    write_output(vec4(0.0));
    return;
  }

  bool forward = from.x < to.x;
  vec2 left = forward ? from : to;
  vec2 right = forward ? to : from;
  vec2 e = ctrl - left;
  vec2 g = right - ctrl;

  // The curve parameter where x reaches the middle of the window, from the quadratic in t,
  // written so that it stays finite when the curve is a straight line.
  float offset = mix(window.x, window.y, 0.5) - left.x;
  float t = offset / (e.x + sqrt(g.x * offset - e.x * (offset - e.x)));
  float y = mix(mix(left.y, ctrl.y, t), mix(ctrl.y, right.y, t), t);
  float d = mix(e.y, g.y, t) / mix(e.x, g.x, t);

  // The area table covers heights -8 .. 8 around the pixel and slopes times widths 0 .. 16.
  float area = TEX_SAMPLE(sColor0, vec3((y + 8.0) / 16.0, abs(d * dX) / 16.0, 0.0)).r;
  write_output(vec4(area * dX));
}
#endif
