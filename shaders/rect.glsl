// rect: rectangles as origin and size or as two corners, their conversions and tests.

struct RectWithSize {
  vec2 p0;
  vec2 size;
};

struct RectWithEndpoint {
  vec2 p0;
  vec2 p1;
};

RectWithEndpoint to_rect_with_endpoint(RectWithSize rect) {
  return RectWithEndpoint(rect.p0, rect.p0 + rect.size);
}

RectWithSize to_rect_with_size(RectWithEndpoint rect) {
  return RectWithSize(rect.p0, rect.p1 - rect.p0);
}

// The overlap of two rectangles; the size is not clamped, so disjoint rectangles give a
// negative size.
RectWithSize intersect_rects(RectWithSize a, RectWithSize b) {
  vec2 p0 = max(a.p0, b.p0);
  vec2 p1 = min(a.p0 + a.size, b.p0 + b.size);
  return RectWithSize(p0, p1 - p0);
}

// 1 when p0 <= p < p1 in both axes, else 0 (also 0 for a rectangle with p1 < p0).
float point_inside_rect(vec2 p, vec2 p0, vec2 p1) {
  vec2 s = step(p0, p) * (vec2(1.0) - step(p1, p));
  return s.x * s.y;
}
