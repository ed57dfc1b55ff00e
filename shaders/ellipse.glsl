// ellipse: distances to ellipses and the coverage of rounded rectangles. Fragment shaders only;
// needs shared.

#ifdef VX_FRAGMENT_SHADER

// Approximate signed distance from `p` (relative to the centre) to the ellipse with `radii`:
// one Newton step of its implicit equation, clamped to [-aa_range, aa_range], the only range
// where anti-aliasing can tell distances apart. A radius of 0 or less makes the ellipse a
// point: the distance is then the straight-line distance from the centre.
float distance_to_ellipse(vec2 p, vec2 radii, float aa_range) {
  float d;
  if (any(lessThanEqual(radii, vec2(0.0)))) {
    d = length(p);
  } else {
    vec2 inv_radii_sq = 1.0 / (radii * radii);
    float g = dot(p * p, inv_radii_sq) - 1.0;
    vec2 grad = 2.0 * p * inv_radii_sq;
    float grad_length = length(grad);
    // Only the centre itself has no gradient, and it lies inside.
    d = grad_length > 0.0 ? g / grad_length : -aa_range;
  }
  return clamp(d, -aa_range, aa_range);
}

// Raises `current_distance` to the distance from the ellipse when `pos` lies in the corner
// region beyond the ellipse centre (xy of `center_radius`, radii in zw); `corner_sign` orients the
// corner: (1, 1) top left, (-1, 1) top right, (-1, -1) bottom right, (1, -1) bottom left.
float clip_against_ellipse_if_needed(vec2 pos, float current_distance, vec4 center_radius,
                                     vec2 corner_sign, float aa_range) {
  if (all(lessThan(corner_sign * pos, corner_sign * center_radius.xy))) {
    float ellipse_distance =
        distance_to_ellipse(pos - center_radius.xy, center_radius.zw, aa_range);
    return max(current_distance, ellipse_distance);
  }
  return current_distance;
}

// Coverage of the corners of a rounded rectangle, each given as ellipse centre (xy) and radii
// (zw). Points outside every corner region are fully covered: the caller clips to the rect.
float rounded_rect(vec2 pos, vec4 clip_center_radius_tl, vec4 clip_center_radius_tr,
                   vec4 clip_center_radius_br, vec4 clip_center_radius_bl, float aa_range) {
  float current_distance = -aa_range;
  current_distance = clip_against_ellipse_if_needed(pos, current_distance, clip_center_radius_tl,
                                                    vec2(1.0, 1.0), aa_range);
  current_distance = clip_against_ellipse_if_needed(pos, current_distance, clip_center_radius_tr,
                                                    vec2(-1.0, 1.0), aa_range);
  current_distance = clip_against_ellipse_if_needed(pos, current_distance, clip_center_radius_br,
                                                    vec2(-1.0, -1.0), aa_range);
  current_distance = clip_against_ellipse_if_needed(pos, current_distance, clip_center_radius_bl,
                                                    vec2(1.0, -1.0), aa_range);
  return distance_aa(aa_range, current_distance);
}

#endif  // VX_FRAGMENT_SHADER
