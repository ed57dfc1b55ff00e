/*
 * Turns one border segment into the instances that draw it. A hidden side borrows the other side's
 * style, and what the instances share goes into a base instance; each instance is a copy of that
 * base with its own clip kind and parameters. An edge, or a corner that is neither dotted nor
 * dashed, gives one instance. Dotted and dashed corners space their marks by arc length along an
 * ellipse, using numeric integration and bisection to turn a distance into an angle.
 */
#include "vexil/src/border_instances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/fatal.h"
#include "base/log.h"

namespace vexil {

namespace {

using api::BorderStyle;
using K = BorderSegmentKind;

constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;

// Simpson's rule over [0, t_max] with 20 intervals of √((cos t · b)² + (sin t · a)²).
float arc_length(float a, float b, float t_max) {
  // Must be even, as Simpson's rule weights the samples 1, 4, 2, 4, …, 4, 1. For a circle of
  // radius 10 each root is 10 and the weights add up to 60, so a quarter gives 600 · (π/2 / 20) /
  // 3 ≈ 15.71.
  constexpr int kIntervals = 20;
  const float h = t_max / kIntervals;
  float sum = 0;
  for (int j = 0; j <= kIntervals; ++j) {
    const float t = static_cast<float>(j) * h;
    const float weight = (j == 0 || j == kIntervals) ? 1.0f : (j % 2 == 1 ? 4.0f : 2.0f);
    const float dx = std::cos(t) * b;
    const float dy = std::sin(t) * a;
    sum += weight * std::sqrt(dx * dx + dy * dy);
  }
  return sum * h / 3.0f;
}

struct Side {
  const api::BorderSide* side;
  bool flip;
};

// The two sides a segment draws, each with whether it faces down or right (which lights inset
// and outset sides).
std::pair<Side, Side> sides_of(K segment, const api::NormalBorder& b) {
  // The two sides of a corner come in clockwise order; an edge gives its one side twice, so
  // callers can treat both alike.
  switch (segment) {
    case K::SEGMENT_TOP_LEFT: return {{&b.left, false}, {&b.top, false}};
    case K::SEGMENT_TOP_RIGHT: return {{&b.top, false}, {&b.right, true}};
    case K::SEGMENT_BOTTOM_RIGHT: return {{&b.right, true}, {&b.bottom, true}};
    case K::SEGMENT_BOTTOM_LEFT: return {{&b.bottom, true}, {&b.left, false}};
    case K::SEGMENT_LEFT: return {{&b.left, false}, {&b.left, false}};
    case K::SEGMENT_TOP: return {{&b.top, false}, {&b.top, false}};
    case K::SEGMENT_RIGHT: return {{&b.right, true}, {&b.right, true}};
    case K::SEGMENT_BOTTOM: return {{&b.bottom, true}, {&b.bottom, true}};
  }
  fatal("bug: unknown border segment");
}

// Inset sides are lit when they face down or right, outset ones when they face up or left; the
// unlit ones are darker, and black becomes grey.
api::PremultipliedColorF side_color(api::ColorF color, BorderStyle style, bool flip) {
  if (style == BorderStyle::Inset || style == BorderStyle::Outset) {
    const bool lit = style == BorderStyle::Inset ? flip : !flip;
    // Scaling would leave black unchanged, so it gets fixed greys instead; a red of 0.9 on an
    // unlit side becomes 0.6.
    if (color.r != 0 || color.g != 0 || color.b != 0) {
      color = color.scale_rgb(lit ? 1.0f : 2.0f / 3.0f);
    } else {
      const float v = lit ? 0.7f : 0.3f;
      color = {v, v, v, color.a};
    }
  }
  return color.premultiplied();
}

// Where the outer corner of a corner segment lies in its box, as (fx, fy) of (width, height).
struct Orientation {
  float fx;
  float fy;
};

Orientation orientation_of(K segment) {
  switch (segment) {
    case K::SEGMENT_TOP_LEFT: return {0, 0};
    case K::SEGMENT_TOP_RIGHT: return {1, 0};
    case K::SEGMENT_BOTTOM_RIGHT: return {1, 1};
    case K::SEGMENT_BOTTOM_LEFT: return {0, 1};
    default: fatal("bug: expected a corner segment");
  }
}

bool is_vertical_edge(K segment) {
  return segment == K::SEGMENT_LEFT || segment == K::SEGMENT_RIGHT;
}

// Layout Px60 to device pixels.
float device(api::Px60 v, float scale) { return api::px60_to_px(v) * scale; }
geom::DeviceSize ceil_size(const api::LayoutSizeAu& s, float scale) {
  return {std::ceil(device(s.width, scale)), std::ceil(device(s.height, scale))};
}

int32_t clip_flag(BorderClipKind kind) { return static_cast<int32_t>(kind) << 24; }

// `base` is copied in, so it must be complete before the builder is made; `out` is a reference and
// must outlive the builder.
struct Builder {
  BorderInstance base;
  std::vector<BorderInstance>& out;

  void add(BorderClipKind kind, std::array<float, 8> params) {
    BorderInstance instance = base;
    instance.flags |= clip_flag(kind);
    instance.clip_params = params;
    out.push_back(instance);
  }
};

}  // namespace

float ellipse_quarter_arc_length(float a, float b) { return arc_length(a, b, kHalfPi); }

// Arc length grows with the angle, so each step keeps the half of [lo, hi] that holds `target`.
// Callers clamp `target` to the quarter's length first. For a = b = 10 and a target of 7.85, the
// first midpoint, π/4, has length 7.854 and is returned at once.
float ellipse_angle_for_arc_length(float a, float b, float target) {
  float lo = 0;
  float hi = kHalfPi;
  for (;;) {
    const float mid = 0.5f * (lo + hi);
    const float len = arc_length(a, b, mid);
    if (std::abs(len - target) <= 0.01f) return mid;
    const float new_lo = len > target ? lo : mid;
    const float new_hi = len > target ? mid : hi;
    // Also ends the search for a NaN length, which moves neither bound.
    if (new_lo == lo && new_hi == hi) return mid;
    lo = new_lo;
    hi = new_hi;
  }
}

// The sides are read from `border`, not from the copies in `key`, so both must describe the same
// border.
std::vector<BorderInstance> build_border_instances(const BorderSegmentKey& key,
                                                   geom::DeviceIntSize cache_size,
                                                   const api::NormalBorder& border, float scale) {
  const K segment = key.segment;
  const auto [side0, side1] = sides_of(segment, border);
  // A hidden side takes only the other side's style; its colour stays its own.
  const BorderStyle style0 =
      api::is_hidden(side0.side->style) ? side1.side->style : side0.side->style;
  const BorderStyle style1 =
      api::is_hidden(side1.side->style) ? side0.side->style : side1.side->style;

  // Sizes round up so that a thin width keeps a pixel (0.4 becomes 1), while the corner points
  // below round to the nearest pixel.
  const geom::DeviceSize widths = ceil_size(key.size, scale);
  const geom::DeviceSize radius = ceil_size(key.radius, scale);
  auto outer = [scale](const api::LayoutPointAu& p) {
    return geom::DevicePoint{std::round(device(p.x, scale)), std::round(device(p.y, scale))};
  };
  const geom::DevicePoint h_outer = outer(key.h_adjacent_corner_outer);
  const geom::DeviceSize h_radius = ceil_size(key.h_adjacent_corner_radius, scale);
  const geom::DevicePoint v_outer = outer(key.v_adjacent_corner_outer);
  const geom::DeviceSize v_radius = ceil_size(key.v_adjacent_corner_radius, scale);

  const float w = static_cast<float>(cache_size.width);
  const float h = static_cast<float>(cache_size.height);
  BorderInstance base;
  base.local_rect = {{0, 0}, {w, h}};
  base.color0 = side_color(side0.side->color, style0, side0.flip);
  base.color1 = side_color(side1.side->color, style1, side1.flip);
  // The segment takes bits 0–7, the styles 8–15 and 16–23, anti-aliasing bit 28. Bits 24–27 must
  // stay zero here, because `Builder::add` ORs the clip kind into them.
  base.flags = static_cast<int32_t>(segment) | static_cast<int32_t>(style0) << 8 |
               static_cast<int32_t>(style1) << 16 | static_cast<int32_t>(key.do_aa) << 28;
  base.widths = widths;
  base.radius = radius;

  std::vector<BorderInstance> instances;
  Builder builder{base, instances};
  const std::array<float, 8> corner_params{h_outer.x, h_outer.y, h_radius.width, h_radius.height,
                                           v_outer.x, v_outer.y, v_radius.width, v_radius.height};

  // Relies on the enum order: corners are 0 to 3, edges 4 to 7.
  if (segment >= K::SEGMENT_LEFT) {
    const bool vertical = is_vertical_edge(segment);
    if (style0 == BorderStyle::Dotted) {
      // The dot fills the middle of a tile two dots long.
      const float d = vertical ? widths.width : widths.height;
      // For d = 4 a vertical tile is 4 × 8 with its dot at (2, 4) and radius 2, so repeated tiles
      // leave a gap of 4 between dots.
      const geom::DevicePoint centre =
          vertical ? geom::DevicePoint{d / 2, d} : geom::DevicePoint{d, d / 2};
      builder.add(BorderClipKind::CLIP_DOT, {centre.x, centre.y, d / 2, 0, 0, 0, 0, 0});
    } else if (style0 == BorderStyle::Dashed) {
      builder.add(BorderClipKind::CLIP_DASH_EDGE,
                  {vertical ? 0 : w * 0.25f, vertical ? h * 0.25f : 0, 0, 0, 0, 0, 0, 0});
    } else {
      builder.add(BorderClipKind::CLIP_NONE, {});
    }
    return instances;
  }

  const float w0 = widths.width;
  const float w1 = widths.height;
  const float rw = radius.width;
  const float rh = radius.height;
  if (style0 == BorderStyle::Dotted) {
    if (style1 == BorderStyle::Dashed) {
      VX_WARN("vexil::border", "TODO: Handle a corner with dotted / dashed transition.");
    }
    const Orientation o = orientation_of(segment);
    const float r0 = w0 / 2;
    const float r1 = w1 / 2;
    // A radius below half the border width leaves no room for the dots' centre line and counts as
    // zero, e.g. 4 with a width of 10.
    const float rx = rw < r0 ? 0 : rw;
    const float ry = rh < r1 ? 0 : rh;
    auto single_dot = [&] {
      builder.add(BorderClipKind::CLIP_DOT,
                  {w0 / 2, w1 / 2, ((w1 - w0) * 0.5f + w0) * 0.5f, 0, 0, 0, 0, 0});
    };
    if (rx == 0 && ry == 0) {
      single_dot();
      return instances;
    }
    // Dot centres follow the outer ellipse drawn in by half the width: radius 20 and width 4 give
    // 18.
    const float a = std::abs(rx - r0);
    const float b = std::abs(ry - r1);
    const float len = ellipse_quarter_arc_length(a, b);
    const double count = std::ceil(static_cast<double>(len * 0.5f / std::fmin(w0, w1)));
    // A NaN count fails the comparison and gives 0; an infinite one, from a zero width, is capped
    // first because casting it to an integer is undefined.
    const int64_t n = count > 0 ? static_cast<int64_t>(std::min(count, 1e9)) : 0;
    if (n == 0) {
      builder.add(BorderClipKind::CLIP_NONE, corner_params);
      return instances;
    }
    if (n == 1) {
      single_dot();
      return instances;
    }

    // Dots placed from both ends towards the middle; (arc position, diameter) each.
    struct Dot {
      float pos;
      float diameter;
    };
    std::vector<Dot> forward{{w0, w0}};
    std::vector<Dot> backward{{len - w1, w1}};
    float leftover = 0;
    for (int64_t i = 0; i < std::min(n, kMaxDashesOrDots); ++i) {
      float pos;
      float free_space;
      // Even turns extend the front run and odd turns the back run, stepping two diameters from
      // its last dot. `free_space` is the distance to the other run's last dot and goes negative
      // once the runs cross.
      if (i % 2 == 0) {
        pos = forward.back().pos + 2 * forward.back().diameter;
        free_space = backward.back().pos - pos;
      } else {
        pos = backward.back().pos - 2 * backward.back().diameter;
        free_space = pos - forward.back().pos;
      }
      const float diameter = w0 + (w1 - w0) * pos / len;
      if (free_space < diameter) {
        leftover = free_space;
        break;
      }
      (i % 2 == 0 ? forward : backward).push_back({pos, diameter});
    }
    // Shares the leftover among the gaps, one fewer than the dots; it may be negative and pull
    // dots closer. With radii 20 and widths 4, `len` is 28.27 and the runs hold 4, 12 and 24.27,
    // 16.27. The next dot, at 20, leaves -3.73, so spacing is -1.24 and the dots land at 4, 10.76,
    // 17.51 and 24.27, evenly 6.76 apart.
    const float spacing = leftover / static_cast<float>(forward.size() + backward.size() - 1);
    auto add_dot = [&](const Dot& dot, float arc) {
      const float theta = ellipse_angle_for_arc_length(a, b, std::clamp(arc, 0.0f, len));
      // The position is worked out for a top-left corner; where `fx` or `fy` is 1 the formula
      // becomes `rx - x` or `ry - y`, mirroring it into the other corners.
      const float cx = (rx - a * std::cos(theta)) * (1 - 2 * o.fx) + rx * o.fx;
      const float cy = (ry - b * std::sin(theta)) * (1 - 2 * o.fy) + ry * o.fy;
      builder.add(BorderClipKind::CLIP_DOT, {cx, cy, dot.diameter / 2, 0, 0, 0, 0, 0});
    };
    for (size_t i = 0; i < forward.size(); ++i) {
      add_dot(forward[i], forward[i].pos + static_cast<float>(i) * spacing);
    }
    for (size_t i = 0; i < backward.size(); ++i) {
      add_dot(backward[i], backward[i].pos - static_cast<float>(i) * spacing);
    }
    return instances;
  }

  if (style0 == BorderStyle::Dashed) {
    const Orientation o = orientation_of(segment);
    const float len = ellipse_quarter_arc_length(rw, rh);
    const double count = std::ceil(static_cast<double>(len / ((w0 + w1) * 0.5f * 1.5f)));
    int64_t n = count > 0 ? static_cast<int64_t>(std::min(count, 1e9)) : 0;
    if (n == 0) {
      builder.add(BorderClipKind::CLIP_NONE, corner_params);
      return instances;
    }
    // Rounding up to a multiple of 4 lets the pattern start and end with a half dash. With radii
    // 20 and widths 4, `len` is 31.42, the count 6 becomes 8 and d is 3.93; the dashes cover 0–d,
    // 3d–5d and 7d–9d, the last clamped to 8d, the arc's end.
    n = std::min((n + 3) / 4 * 4, kMaxDashesOrDots);
    const float d = len / static_cast<float>(n);
    // Returns the point on the outer ellipse, then its derivative by `theta`, which is not
    // normalised.
    auto point_and_tangent = [&](float theta) {
      return std::array<float, 4>{(rw - rw * std::cos(theta)) * (1 - 2 * o.fx) + rw * o.fx,
                                  (rh - rh * std::sin(theta)) * (1 - 2 * o.fy) + rh * o.fy,
                                  std::sin(theta) * rw * (1 - 2 * o.fx),
                                  -std::cos(theta) * rh * (1 - 2 * o.fy)};
    };
    float start = 0;
    float end = d;
    for (int64_t i = 0; i < n / 4 + 1; ++i) {
      const float t0 = ellipse_angle_for_arc_length(rw, rh, std::clamp(start, 0.0f, len));
      const float t1 = ellipse_angle_for_arc_length(rw, rh, std::clamp(end, 0.0f, len));
      const std::array<float, 4> p0 = point_and_tangent(t0);
      const std::array<float, 4> p1 = point_and_tangent(t1);
      builder.add(BorderClipKind::CLIP_DASH_CORNER,
                  {p0[0], p0[1], p0[2], p0[3], p1[0], p1[1], p1[2], p1[3]});
      start = end + 2 * d;
      end = start + 2 * d;
    }
    return instances;
  }

  // The other styles fill the corner with one quad, which also carries the adjacent corners'
  // geometry.
  builder.add(BorderClipKind::CLIP_NONE, corner_params);
  return instances;
}

}  // namespace vexil
