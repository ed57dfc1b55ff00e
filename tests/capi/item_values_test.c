/* The item parameter values of libvexil.so as a C host sees them: their defaults, getters and
 * setters, and what null, empty and refused arguments do, in one table of cases. Each case frees
 * what it made; the sanitizers catch a leak or a double free. */
#define _POSIX_C_SOURCE 200809L

#include "c_host_harness.h"

#include <math.h>

/* Follows the default properties down through the spatial id to its pipeline id, and yields 1 only
   when all the comparisons hold. */
static uint64_t props_default(void) {
  VexilCommonItemProperties* p = vexil_common_item_properties_default();
  VexilClipId* c = vexil_common_item_properties_get_clip_id(p);
  VexilSpatialId* s = vexil_common_item_properties_get_spatial_id(p);
  VexilPipelineId* sp = vexil_spatial_id_get_pipeline_id(s);
  uint64_t ok = vexil_common_item_properties_get_clip_rect_left(p) == 0.0f &&
                vexil_common_item_properties_get_clip_rect_top(p) == 0.0f &&
                vexil_common_item_properties_get_clip_rect_width(p) == 0.0f &&
                vexil_common_item_properties_get_clip_rect_height(p) == 0.0f &&
                vexil_common_item_properties_get_flags(p) == 1 && !vexil_clip_id_is_valid(c) &&
                vexil_spatial_id_get_spatial_node_index(s) == 0 &&
                vexil_pipeline_id_get_source_id(sp) == 0 && vexil_pipeline_id_get_id(sp) == 0;
  /* The getters handed over handles of their own, so the host drops each one as well as the
     properties they came from. */
  vexil_pipeline_id_drop(sp);
  vexil_spatial_id_drop(s);
  vexil_clip_id_drop(c);
  vexil_common_item_properties_drop(p);
  return ok;
}

/* The setters replace in place, and the getters hand out copies. */
static uint64_t props_round_trip(void) {
  VexilPipelineId* pipe = vexil_pipeline_id_new(1, 2);
  VexilClipId* clip = vexil_clip_id_new(4, pipe);
  VexilSpatialId* spatial = vexil_spatial_id_new(3, pipe);
  VexilCommonItemProperties* p = vexil_common_item_properties_default();
  VexilClipId* c;
  VexilSpatialId* s;
  uint64_t r;
  vexil_common_item_properties_set_clip_rect(p, 1, 2, 30, 40);
  vexil_common_item_properties_set_clip_id(p, clip);
  vexil_common_item_properties_set_spatial_id(p, spatial);
  vexil_spatial_id_set_spatial_node_index(spatial, 9); /* the properties keep their copy */
  c = vexil_common_item_properties_get_clip_id(p);
  s = vexil_common_item_properties_get_spatial_id(p);
  /* Packs the rectangle into one number with decimal places for each value: 1, 2, 30 and 40 give
     1000000 + 200000 + 30000 + 40 = 1230040. */
  r = (uint64_t)vexil_common_item_properties_get_clip_rect_left(p) * 1000000 +
      (uint64_t)vexil_common_item_properties_get_clip_rect_top(p) * 100000 +
      (uint64_t)vexil_common_item_properties_get_clip_rect_width(p) * 1000 +
      (uint64_t)vexil_common_item_properties_get_clip_rect_height(p);
  r = r * 10 + (vexil_clip_id_is_valid(c) && !vexil_clip_id_is_root(c));
  /* The clip check has appended a 1 and the node index appends 3, for the expected 123004013. A 9
     here would mean the properties shared the host's spatial id instead of copying it. */
  r = r * 10 + vexil_spatial_id_get_spatial_node_index(s);
  vexil_clip_id_drop(c);
  vexil_spatial_id_drop(s);
  vexil_common_item_properties_drop(p);
  vexil_spatial_id_drop(spatial);
  vexil_clip_id_drop(clip);
  vexil_pipeline_id_drop(pipe);
  return r;
}

/* A null handle gives the defaults silently; an empty cell reports itself and gives them too; a
 * null clip for the setter is a misuse that leaves the properties as they were. */
static uint64_t props_null_and_empty(void) {
  VexilCommonItemProperties* empty = empty_cell();
  VexilCommonItemProperties* p = vexil_common_item_properties_default();
  VexilClipId* c = vexil_common_item_properties_get_clip_id(NULL);
  VexilSpatialId* s = vexil_common_item_properties_get_spatial_id(NULL);
  /* This read accounts for the EMPTY_LINE in the table. That line comes before NULL_LINE there, so
     this call has to stay ahead of the null clip below. */
  VexilClipId* c2 = vexil_common_item_properties_get_clip_id(empty);
  VexilClipId* c3;
  uint64_t ok = c != NULL && !vexil_clip_id_is_valid(c) && s != NULL &&
                vexil_spatial_id_get_spatial_node_index(s) == 0 && c2 != NULL &&
                !vexil_clip_id_is_valid(c2);
  vexil_common_item_properties_set_clip_rect(NULL, 1, 1, 1, 1);
  /* The flags of a null handle read as 0, while those of default properties are 1, so the two can
     be told apart. */
  ok = ok && vexil_common_item_properties_get_clip_rect_width(NULL) == 0.0f &&
       vexil_common_item_properties_get_flags(NULL) == 0;
  vexil_common_item_properties_set_clip_id(p, NULL);
  c3 = vexil_common_item_properties_get_clip_id(p);
  ok = ok && !vexil_clip_id_is_valid(c3);
  vexil_clip_id_drop(c3);
  vexil_clip_id_drop(c2);
  vexil_spatial_id_drop(s);
  vexil_clip_id_drop(c);
  vexil_common_item_properties_drop(p);
  vexil_common_item_properties_drop(empty);
  vexil_common_item_properties_drop(NULL);
  return ok;
}

/* Eight digits: the four corners' (width, height) in the order top-left, top-right,
 * bottom-right, bottom-left. */
static uint64_t corners(VexilBorderRadius* r) {
  float v[8];
  uint64_t out = 0;
  int i;
  v[0] = vexil_border_radius_get_top_left_width(r);
  v[1] = vexil_border_radius_get_top_left_height(r);
  v[2] = vexil_border_radius_get_top_right_width(r);
  v[3] = vexil_border_radius_get_top_right_height(r);
  v[4] = vexil_border_radius_get_bottom_right_width(r);
  v[5] = vexil_border_radius_get_bottom_right_height(r);
  v[6] = vexil_border_radius_get_bottom_left_width(r);
  v[7] = vexil_border_radius_get_bottom_left_height(r);
  /* Each value gets one decimal digit, so the callers keep to whole numbers from 0 to 9: a
     fraction would be cut off and a 10 would carry into the digit before it. Four corners of (3,
     4) give 34343434. */
  for (i = 0; i < 8; ++i) out = out * 10 + (uint64_t)v[i];
  return out;
}

static uint64_t radius_uniform_size_then_one_corner(void) {
  VexilBorderRadius* r = vexil_border_radius_uniform_size(3, 4);
  uint64_t a = corners(r);
  vexil_border_radius_set_bottom_left(r, 5, 6);
  /* Moves the first snapshot up eight digits to make room for the second: 34343434 and 34343456
     become 3434343434343456. Only the last pair differs, as bottom-left comes last in corners(). A
     third snapshot would not fit in 64 bits. */
  a = a * 100000000 + corners(r);
  vexil_border_radius_drop(r);
  return a;
}

/* Gives the eight corner values different numbers, so that a swapped width and height or a setter
   writing to the wrong corner changes the digits 12345678. */
static uint64_t radius_each_setter(void) {
  VexilBorderRadius* r = vexil_border_radius_default();
  uint64_t a;
  vexil_border_radius_set_top_left(r, 1, 2);
  vexil_border_radius_set_top_right(r, 3, 4);
  vexil_border_radius_set_bottom_right(r, 5, 6);
  vexil_border_radius_set_bottom_left(r, 7, 8);
  a = corners(r);
  vexil_border_radius_drop(r);
  r = vexil_border_radius_uniform(9);
  a = a * 100000000 + corners(r);
  vexil_border_radius_drop(r);
  vexil_border_radius_set_top_left(NULL, 1, 1);
  /* The null setter above changes nothing and the null getters read 0, so corners(NULL) adds 0 and
     the sum stays 1234567899999999. */
  return a + corners(NULL);
}

/* Colour and style of a side; the colour goes into a host colour handle. */
static uint64_t side_reads_back(void) {
  /* These components are exact in binary floating point, which is why the checks below can compare
     with == and need no tolerance. */
  VexilBorderSide* side =
      vexil_border_side_new(0.25f, 0.5f, 0.75f, 1.0f, VEXIL_BORDER_STYLE_DASHED);
  VexilBorderSide* def = vexil_border_side_default();
  VexilColor* color = vexil_color_default();
  uint64_t ok;
  vexil_border_side_get_color(side, color);
  ok = vexil_color_get_red(color) == 0.25f && vexil_color_get_green(color) == 0.5f &&
       vexil_color_get_blue(color) == 0.75f && vexil_color_get_alpha(color) == 1.0f &&
       vexil_border_side_get_style(side) == 4 && vexil_border_side_get_style(def) == 0 &&
       vexil_border_side_get_style(NULL) == 0;
  /* The colour handle still holds alpha 1.0 from the first read, so an alpha of 0.0 shows that
     this call wrote the default side's colour over it. */
  vexil_border_side_get_color(def, color);
  ok = ok && vexil_color_get_alpha(color) == 0.0f;
  vexil_border_side_get_color(side, NULL);
  vexil_border_side_get_color(NULL, color);
  vexil_color_drop(color);
  vexil_border_side_drop(def);
  vexil_border_side_drop(side);
  return ok;
}

/* Styles are checked as 32-bit values: 256 does not wrap to NONE. */
static uint64_t side_and_border_refuse_bad_styles(void) {
  /* The chain moves on only while each constructor returns null, so the four messages appear in
     this order, and a constructor that accepted its style would also cut off the messages after
     it. The messages name the full 32-bit value: 0xFFFFFFFF is printed as 4294967295. */
  return vexil_border_side_new(1, 1, 1, 1, 10) == NULL &&
         vexil_border_side_new(1, 1, 1, 1, 256) == NULL &&
         vexil_normal_border_uniform(1, 1, 1, 1, 11, 2) == NULL &&
         vexil_normal_border_uniform_size(1, 1, 1, 1, 0xFFFFFFFFu, 2, 3) == NULL;
}

/* Encodes each reading as one decimal digit, so a wrong digit points to the reading that failed.
   The expected 1131104 has eight readings but seven digits, because the first one, the default
   border's anti-alias flag, is 0 and vanishes as a leading zero. */
static uint64_t border_defaults_and_sides(void) {
  VexilNormalBorder* def = vexil_normal_border_default();
  VexilNormalBorder* uni = vexil_normal_border_uniform(1, 0, 0, 1, VEXIL_BORDER_STYLE_SOLID, 4);
  VexilBorderSide* dotted = vexil_border_side_new(0, 1, 0, 1, VEXIL_BORDER_STYLE_DOTTED);
  VexilBorderSide *l, *t, *r, *b, *def_left;
  VexilBorderRadius* radius;
  uint64_t out;
  vexil_normal_border_set_top(uni, dotted);
  l = vexil_normal_border_get_left(uni);
  t = vexil_normal_border_get_top(uni);
  r = vexil_normal_border_get_right(uni);
  b = vexil_normal_border_get_bottom(uni);
  def_left = vexil_normal_border_get_left(def);
  radius = vexil_normal_border_get_radius(uni);
  /* anti-alias default, uniform; styles left, top, right, bottom, default left; radius corner */
  out = (uint64_t)vexil_normal_border_get_anti_alias(def) * 10 +
        vexil_normal_border_get_anti_alias(uni);
  /* After the flags 0 and 1 the sides append 1, 3, 1, 1 (only top was replaced), the default
     border's left side appends 0 and the radius appends 4: 01131104. */
  out = out * 10 + vexil_border_side_get_style(l);
  out = out * 10 + vexil_border_side_get_style(t);
  out = out * 10 + vexil_border_side_get_style(r);
  out = out * 10 + vexil_border_side_get_style(b);
  out = out * 10 + vexil_border_side_get_style(def_left);
  out = out * 10 + (uint64_t)vexil_border_radius_get_bottom_right_height(radius);
  vexil_border_radius_drop(radius);
  vexil_border_side_drop(def_left);
  vexil_border_side_drop(b);
  vexil_border_side_drop(r);
  vexil_border_side_drop(t);
  vexil_border_side_drop(l);
  vexil_border_side_drop(dotted);
  vexil_normal_border_drop(uni);
  vexil_normal_border_drop(def);
  return out;
}

static uint64_t border_setters_and_null(void) {
  /* Starts from a radius of (2, 3), so reading 5 below proves that the setter replaced it. */
  VexilNormalBorder* b =
      vexil_normal_border_uniform_size(1, 1, 1, 1, VEXIL_BORDER_STYLE_SOLID, 2, 3);
  VexilBorderRadius* five = vexil_border_radius_uniform(5);
  VexilBorderRadius* got;
  uint64_t ok;
  vexil_normal_border_set_radius(b, five);
  vexil_normal_border_set_anti_alias(b, false);
  got = vexil_normal_border_get_radius(b);
  ok =
      vexil_border_radius_get_top_left_width(got) == 5.0f && !vexil_normal_border_get_anti_alias(b);
  /* A null border gives null for its side and radius, unlike the null properties handle, whose
     getters return default ids. Callers have to be ready for null here. */
  ok = ok && vexil_normal_border_get_left(NULL) == NULL &&
       vexil_normal_border_get_radius(NULL) == NULL && !vexil_normal_border_get_anti_alias(NULL);
  vexil_normal_border_set_left(NULL, NULL);
  vexil_normal_border_set_radius(b, NULL); /* a misuse: the radius stays */
  /* The handle in got is separate from the border, so it is dropped and fetched again to see the
     radius after the refused call. */
  vexil_border_radius_drop(got);
  got = vexil_normal_border_get_radius(b);
  ok = ok && vexil_border_radius_get_top_left_width(got) == 5.0f;
  vexil_border_radius_drop(got);
  vexil_border_radius_drop(five);
  vexil_normal_border_drop(b);
  return ok;
}

static uint64_t region_default_and_setters(void) {
  VexilComplexClipRegion* region = vexil_complex_clip_region_default();
  VexilBorderRadius* radius = vexil_border_radius_uniform(7);
  VexilBorderRadius* out = vexil_border_radius_default();
  /* The 9s mark the array as unwritten: if get_bounds did nothing, the sum below would be 36
     instead of the default region's 0. */
  float rect[4] = {9, 9, 9, 9};
  const float bounds[4] = {1, 2, 3, 4};
  uint64_t r;
  vexil_complex_clip_region_get_bounds(region, rect);
  /* Default bounds and mode are both 0, so r starts at 0 and the result has no digits for them;
     any other default would appear in front of 1234710. */
  r = (uint64_t)(rect[0] + rect[1] + rect[2] + rect[3]) * 10 +
      vexil_complex_clip_region_get_mode(region);
  vexil_complex_clip_region_set_bounds(region, bounds);
  vexil_complex_clip_region_set_radii(region, radius);
  vexil_complex_clip_region_set_mode(region, VEXIL_CLIP_MODE_CLIP_OUT);
  vexil_complex_clip_region_set_mode(region, 2); /* refused */
  vexil_complex_clip_region_get_bounds(region, rect);
  vexil_complex_clip_region_get_radii(region, out);
  r = r * 10000 + (uint64_t)rect[0] * 1000 + (uint64_t)rect[1] * 100 + (uint64_t)rect[2] * 10 +
      (uint64_t)rect[3];
  /* Bounds of 1, 2, 3, 4 have appended 1234 and the radius appends 7, which makes 12347. */
  r = r * 10 + (uint64_t)vexil_border_radius_get_bottom_left_height(out);
  /* CLIP_OUT reads back as 1 even after the refused 2, so the refusal left the earlier mode in
     place. */
  r = r * 10 + vexil_complex_clip_region_get_mode(region);
  /* Null pointers and handles do nothing. */
  vexil_complex_clip_region_get_bounds(region, NULL);
  vexil_complex_clip_region_set_bounds(region, NULL);
  vexil_complex_clip_region_set_bounds(NULL, bounds);
  vexil_complex_clip_region_get_radii(region, NULL);
  /* A null region reads as mode 0, the last digit of 1234710. */
  r = r * 10 + vexil_complex_clip_region_get_mode(NULL);
  vexil_border_radius_drop(out);
  vexil_border_radius_drop(radius);
  vexil_complex_clip_region_drop(region);
  return r;
}

static uint64_t region_vector_add_and_at(void) {
  VexilComplexClipRegionVector* v = vexil_complex_clip_region_vector_empty();
  VexilBorderRadius* radius = vexil_border_radius_uniform(2);
  VexilComplexClipRegion* third = vexil_complex_clip_region_default();
  VexilComplexClipRegion* at;
  float rect[4];
  uint64_t r;
  vexil_complex_clip_region_vector_add_region(v, 0, 0, 10, 10, radius, VEXIL_CLIP_MODE_CLIP);
  vexil_complex_clip_region_vector_add_region(v, 5, 6, 7, 8, radius, VEXIL_CLIP_MODE_CLIP_OUT);
  vexil_complex_clip_region_vector_add_region(v, 5, 6, 7, 8, radius, 256); /* refused */
  vexil_complex_clip_region_vector_add_region(v, 5, 6, 7, 8, NULL, 0);     /* misuse */
  /* The size is 2: neither the refused mode nor the null radius added a region. */
  r = vexil_complex_clip_region_vector_get_size(v);
  at = vexil_complex_clip_region_vector_at(v, 1);
  vexil_complex_clip_region_get_bounds(at, rect);
  r = r * 10000 + (uint64_t)rect[0] * 1000 + (uint64_t)rect[1] * 100 + (uint64_t)rect[2] * 10 +
      (uint64_t)rect[3];
  r = r * 10 + vexil_complex_clip_region_get_mode(at);
  vexil_complex_clip_region_set_mode(at, 0); /* a copy: the vector keeps its own */
  vexil_complex_clip_region_drop(at);
  /* Fetches index 1 a second time, because only a new copy can show that the vector still has mode
     1 after the host set its first copy to 0. */
  at = vexil_complex_clip_region_vector_at(v, 1);
  r = r * 10 + vexil_complex_clip_region_get_mode(at);
  vexil_complex_clip_region_drop(at);
  /* The vector grows to 3, the last digit of 25678113. The host still drops its own region, so
     adding does not take it over. */
  vexil_complex_clip_region_vector_add(v, third);
  r = r * 10 + vexil_complex_clip_region_vector_get_size(v);
  vexil_complex_clip_region_drop(third);
  vexil_border_radius_drop(radius);
  vexil_complex_clip_region_vector_drop(v);
  return r;
}

static uint64_t region_vector_bounds_and_null(void) {
  VexilComplexClipRegionVector* v = vexil_complex_clip_region_vector_empty();
  /* Both reads past the end return null and print the index; the null vector gives null or 0 and
     prints nothing. UINT64_MAX is the index where adding 1 before comparing would wrap to 0. */
  uint64_t ok = vexil_complex_clip_region_vector_at(v, 0) == NULL &&
                vexil_complex_clip_region_vector_at(v, UINT64_MAX) == NULL &&
                vexil_complex_clip_region_vector_at(NULL, 0) == NULL &&
                vexil_complex_clip_region_vector_get_size(NULL) == 0;
  vexil_complex_clip_region_vector_add(NULL, NULL);
  vexil_complex_clip_region_vector_drop(v);
  vexil_complex_clip_region_vector_drop(NULL);
  return ok;
}

/* Constructors of values that only the builder reads, and the drops of every family, on full,
 * empty and null handles. */
static uint64_t drops_of_every_family(void) {
  /* Nothing is read back here, so the returned 1 proves nothing by itself; the case rests on its
     empty expected output and on the drops running to the end. */
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  VexilShadow* shadow = vexil_shadow_default();
  vexil_gradient_stop_vector_add(stops, 0, 1, 0, 0, 1);
  vexil_gradient_stop_vector_add(NULL, 0, 1, 0, 0, 1);
  vexil_shadow_set_offset(shadow, 1, 2);
  vexil_shadow_set_color(shadow, 0, 0, 0, 1);
  vexil_shadow_set_blur_radius(shadow, 3);
  vexil_shadow_set_blur_radius(NULL, 3);
  vexil_gradient_stop_vector_drop(stops);
  vexil_shadow_drop(shadow);
  vexil_gradient_stop_drop(vexil_gradient_stop_default());
  /* An empty cell is dropped silently, although reading from one prints EMPTY_LINE, as the
     properties case shows. */
  vexil_gradient_stop_vector_drop(empty_cell());
  vexil_linear_gradient_drop(empty_cell());
  vexil_radial_gradient_drop(empty_cell());
  vexil_linear_gradient_drop(NULL);
  vexil_radial_gradient_drop(NULL);
  vexil_shadow_drop(NULL);
  vexil_border_side_drop(NULL);
  vexil_normal_border_drop(NULL);
  vexil_border_radius_drop(NULL);
  vexil_complex_clip_region_drop(NULL);
  vexil_gradient_stop_drop(NULL);
  return 1;
}

/* Each row holds a name, the function, the number it has to return and the messages it has to
   print, in call order. Many numbers are packed digit by digit, so changing the calls in a
   function means working out its row again. */
static const Case kCases[] = {
    {"common properties default", props_default, 1, ""},
    {"common properties set and get copies", props_round_trip, 123004013, ""},
    {"common properties null and empty handles", props_null_and_empty, 1, EMPTY_LINE NULL_LINE},
    {"radius uniform size, then one corner", radius_uniform_size_then_one_corner,
     UINT64_C(3434343434343456), ""},
    {"radius setters per corner, uniform, null", radius_each_setter, UINT64_C(1234567899999999),
     ""},
    {"border side colour and style", side_reads_back, 1, ""},
    {"bad border styles are refused before narrowing", side_and_border_refuse_bad_styles, 1,
     "vexil_border_side_new: 10 is not a border style\n"
     "vexil_border_side_new: 256 is not a border style\n"
     "vexil_normal_border_uniform: 11 is not a border style\n"
     "vexil_normal_border_uniform_size: 4294967295 is not a border style\n"},
    {"normal border defaults and sides", border_defaults_and_sides, 1131104, ""},
    {"normal border setters and null handles", border_setters_and_null, 1, NULL_LINE},
    {"clip region default and setters", region_default_and_setters, 1234710,
     "vexil_complex_clip_region_set_mode: 2 is not a clip mode\n"},
    {"region vector add, size and copies at an index", region_vector_add_and_at, 25678113,
     "vexil_complex_clip_region_vector_add_region: 256 is not a clip mode\n" NULL_LINE},
    {"region vector index past the size", region_vector_bounds_and_null, 1,
     "vexil_complex_clip_region_vector_at: index 0 is past the 0 regions\n"
     "vexil_complex_clip_region_vector_at: index 18446744073709551615 is past the 0 regions\n"},
    {"drops of every family", drops_of_every_family, 1, ""},
};

int main(void) { return run_cases(kCases, sizeof kCases / sizeof kCases[0]); }
