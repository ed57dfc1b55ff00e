/* A C host drawing a scene through libvexil.so alone, on the real driver: an API handle, a
 * document, a display list of the items the C interface offers (a rectangle inside a clip and a
 * translated reference frame, linear and radial gradients, an image added by the transaction,
 * stretched and repeated, a normal border, outset and inset box shadows, a shadow), sent, waited
 * for, rendered and read back at 800 x 600, then probed. A second list passes enumeration values
 * outside their tables: those items are refused with one line each and the rest of the list is
 * drawn. `--es` runs on GL ES 3 instead of desktop GL. Everything made is freed; the program runs
 * under LeakSanitizer. */
#include <vexil_host.h>

#include "c_host_harness.h"
#include "support/host_engine.h"

enum { kWidth = 800, kHeight = 600 };

static uint32_t flavour = VEXIL_HOST_GL;
static VexilHostContext* context;

/* ---- Item helpers ---- */

static void push_rect(VexilDisplayListBuilder* builder, float x, float y, float w, float h,
                      VexilSpatialId* spatial, VexilClipId* clip, float r, float g, float b) {
  VexilCommonItemProperties* props = host_props_new(x, y, w, h, spatial, clip);
  vexil_display_list_push_rect(builder, props, r, g, b, 1);
  vexil_common_item_properties_drop(props);
}

/* A normal border (consumed) over `bounds` with the side widths top, right, bottom, left. */
static void push_normal_border(VexilDisplayListBuilder* builder, HostEngine* e, const float* bounds,
                               const float* widths, VexilNormalBorder* border) {
  VexilCommonItemProperties* props =
      host_props_new(bounds[0], bounds[1], bounds[2], bounds[3], e->root_spatial, e->root_clip);
  vexil_display_list_push_normal_border(builder, props, bounds, widths, border);
  vexil_common_item_properties_drop(props);
  vexil_normal_border_drop(border);
}

/* A new 2 x 2 RGBA8 image under a new key, added to the transaction: red, green on the top row,
 * blue, yellow on the bottom one. */
static VexilImageKey* add_quad_image(HostEngine* e, VexilTransaction* txn) {
  static const uint8_t kTexels[16] = {255, 0, 0,   255, 0,   255, 0, 255,
                                      0,   0, 255, 255, 255, 255, 0, 255};
  VexilImageKey* key = vexil_api_generate_image_key(e->api);
  VexilImageDescriptor* descriptor = vexil_image_descriptor_default();
  HamperArray** bytes = vexil_host_byte_array_new();
  VexilImageData* data;
  (*bytes)->data = malloc(sizeof kTexels);
  memcpy((*bytes)->data, kTexels, sizeof kTexels);
  (*bytes)->length = (*bytes)->capacity = sizeof kTexels;
  data = vexil_image_data_new_raw(bytes);
  vexil_image_descriptor_set_format(descriptor, VEXIL_IMAGE_FORMAT_RGBA8);
  vexil_image_descriptor_set_size(descriptor, 2, 2);
  vexil_transaction_add_image(txn, key, descriptor, data, 0);
  vexil_image_data_drop(data);
  vexil_host_byte_array_drop(bytes);
  vexil_image_descriptor_drop(descriptor);
  return key;
}

/* The image stretched over `bounds` with nearest sampling, or refused for a bad byte. */
static void push_image(VexilDisplayListBuilder* builder, HostEngine* e, VexilImageKey* key,
                       const float* bounds, uint8_t rendering, uint8_t alpha_type) {
  VexilCommonItemProperties* props =
      host_props_new(bounds[0], bounds[1], bounds[2], bounds[3], e->root_spatial, e->root_clip);
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  vexil_display_list_push_image(builder, props, bounds, rendering, alpha_type, key, white);
  vexil_color_drop(white);
  vexil_common_item_properties_drop(props);
}

/* A horizontal gradient over `bounds` from red at its left edge to blue at its right edge, or
 * nothing when the extend byte is refused (the stops then stay with the host). */
static void push_red_to_blue(VexilDisplayListBuilder* builder, HostEngine* e, const float* bounds,
                             uint8_t extend_mode) {
  const float start[2] = {0, 0};
  const float end[2] = {bounds[2], 0};
  const float tile_spacing[2] = {0, 0};
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  VexilLinearGradient* gradient;
  vexil_gradient_stop_vector_add(stops, 0, 1, 0, 0, 1);
  vexil_gradient_stop_vector_add(stops, 1, 0, 0, 1, 1);
  gradient = vexil_display_list_create_linear_gradient(builder, start, end, stops, extend_mode);
  if (gradient != NULL) {
    VexilCommonItemProperties* props =
        host_props_new(bounds[0], bounds[1], bounds[2], bounds[3], e->root_spatial, e->root_clip);
    vexil_display_list_push_linear_gradient(builder, props, bounds, gradient, bounds + 2,
                                            tile_spacing);
    vexil_common_item_properties_drop(props);
  }
  vexil_linear_gradient_drop(gradient);
  vexil_gradient_stop_vector_drop(stops);
}

/* A black shadow of the box (four floats) offset by (40, 40) for an outset shadow or (20, 20) for
 * an inset one, blur radius 10, no spread, square corners, drawn within `clip_rect`; or refused
 * for a bad clip mode. */
static void push_box_shadow(VexilDisplayListBuilder* builder, HostEngine* e, const float* box,
                            const float* clip_rect, uint8_t clip_mode) {
  VexilCommonItemProperties* props = host_props_new(clip_rect[0], clip_rect[1], clip_rect[2],
                                                    clip_rect[3], e->root_spatial, e->root_clip);
  VexilLayoutVector** offset = malloc(sizeof *offset);
  VexilColor* black = vexil_color_new(0, 0, 0, 1);
  VexilBorderRadius* square = vexil_border_radius_default();
  *offset = malloc(sizeof **offset);
  (*offset)->x = (*offset)->y = clip_mode == VEXIL_BOX_SHADOW_CLIP_MODE_INSET ? 20 : 40;
  vexil_display_list_push_box_shadow(builder, props, box[0], box[1], box[2], box[3], offset, black,
                                     10, 0, square, clip_mode);
  vexil_border_radius_drop(square);
  vexil_color_drop(black);
  free(*offset);
  free(offset);
  vexil_common_item_properties_drop(props);
}

/* A radial gradient over (660, 160, 120, 120), red at its centre (60, 60) in the bounds to blue
 * at the circle of radius 60, blue beyond. */
static void push_radial_gradient(VexilDisplayListBuilder* builder, HostEngine* e) {
  static const float kCentre[2] = {60, 60};
  static const float kRadius[2] = {60, 60};
  static const float kBounds[4] = {660, 160, 120, 120};
  static const float kNoSpacing[2] = {0, 0};
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  VexilCommonItemProperties* props =
      host_props_new(kBounds[0], kBounds[1], kBounds[2], kBounds[3], e->root_spatial, e->root_clip);
  VexilRadialGradient* gradient;
  vexil_gradient_stop_vector_add(stops, 0, 1, 0, 0, 1);
  vexil_gradient_stop_vector_add(stops, 1, 0, 0, 1, 1);
  gradient = vexil_display_list_create_radial_gradient(builder, kCentre, kRadius, stops,
                                                       VEXIL_EXTEND_MODE_CLAMP);
  vexil_display_list_push_radial_gradient(builder, props, kBounds, gradient, kBounds + 2,
                                          kNoSpacing);
  vexil_radial_gradient_drop(gradient);
  vexil_common_item_properties_drop(props);
  vexil_gradient_stop_vector_drop(stops);
}

/* The image repeated over (350, 470, 200, 50), each repetition 50 x 50 with 50 between them. */
static void push_repeating_image(VexilDisplayListBuilder* builder, HostEngine* e,
                                 VexilImageKey* key) {
  static const float kBounds[4] = {350, 470, 200, 50};
  VexilCommonItemProperties* props =
      host_props_new(kBounds[0], kBounds[1], kBounds[2], kBounds[3], e->root_spatial, e->root_clip);
  vexil_display_list_push_repeating_image(builder, props, kBounds, 50, 50, 50, 0,
                                          VEXIL_IMAGE_RENDERING_PIXELATED,
                                          VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, key, 1, 1, 1, 1);
  vexil_common_item_properties_drop(props);
}

/* A green rectangle (660, 320, 60, 40) inside a black shadow of offset (10, 10), no blur. */
static void push_rect_with_shadow(VexilDisplayListBuilder* builder, HostEngine* e) {
  VexilShadow* shadow = vexil_shadow_default();
  vexil_shadow_set_offset(shadow, 10, 10);
  vexil_shadow_set_color(shadow, 0, 0, 0, 1);
  vexil_display_list_push_shadow(builder, e->root_clip, e->root_spatial, shadow, true);
  push_rect(builder, 660, 320, 60, 40, e->root_spatial, e->root_clip, 0, 1, 0);
  vexil_display_list_pop_all_shadows(builder);
  vexil_shadow_drop(shadow);
}

/* ---- Probes ---- */

typedef struct Probe {
  int x, y;        /* device pixel, top-left origin */
  uint8_t rgba[4]; /* expected */
  int tolerance;   /* per channel */
  const char* what;
} Probe;

#define WHITE \
  { 255, 255, 255, 255 }
#define RED \
  { 255, 0, 0, 255 }
#define GREEN \
  { 0, 255, 0, 255 }
#define BLUE \
  { 0, 0, 255, 255 }
#define YELLOW \
  { 255, 255, 0, 255 }
#define MAGENTA \
  { 255, 0, 255, 255 }

/* Checks every probe against the read-back rows (top row first) and prints each mismatch on
 * standard output. Returns the number of mismatches. */
static int mismatches(const uint8_t* pixels, const Probe* probes, size_t count) {
  int failed = 0;
  size_t i;
  for (i = 0; i < count; ++i) {
    const Probe* p = &probes[i];
    const uint8_t* got = pixels + ((size_t)p->y * kWidth + (size_t)p->x) * 4;
    int c, off = 0;
    for (c = 0; c < 4; ++c) off |= abs((int)got[c] - (int)p->rgba[c]) > p->tolerance;
    if (off) {
      ++failed;
      printf("  (%d, %d) %s: got %u %u %u %u, expected %u %u %u %u +- %d\n", p->x, p->y, p->what,
             got[0], got[1], got[2], got[3], p->rgba[0], p->rgba[1], p->rgba[2], p->rgba[3],
             p->tolerance);
    }
  }
  return failed;
}

/* ---- One frame ---- */

/* The engine at 800 x 600, and the transaction and builder of the one list it draws. */
typedef struct Scene {
  HostEngine e;
  VexilTransaction* txn;
  VexilDisplayListBuilder* builder;
} Scene;

/* Starts the engine and opens the transaction and the builder; 1 when the engine started. */
static uint64_t scene_begin(Scene* s) {
  uint64_t ok = host_engine_start(&s->e, context, kWidth, kHeight);
  s->txn = vexil_transaction_create();
  s->builder = vexil_display_list_builder_create(s->e.pipeline, kWidth, kHeight);
  return ok;
}

/* Draws the list, checks the probes against the frame read back, and frees the transaction, the
 * builder and the engine. 1 when a whole frame came back and every probe matched. */
static uint64_t scene_finish(Scene* s, const Probe* probes, size_t count) {
  HamperArray** pixels = vexil_host_byte_array_new();
  uint64_t ok = host_engine_draw(&s->e, s->txn, s->builder, pixels);
  if (ok) ok &= mismatches((*pixels)->data, probes, count) == 0;
  vexil_transaction_drop(s->txn);
  vexil_display_list_builder_drop(s->builder);
  vexil_host_byte_array_drop(pixels);
  host_engine_stop(&s->e);
  return ok;
}

/* ---- The scene ---- */

/* Device positions of the scene's items, worked out by hand:
 * - reference frame at origin (40, 30) with a transform translating by (20, 10): its (0, 0) is
 *   device (60, 40). A clip (0, 0, 100, 60) in the frame is device (60, 40)-(160, 100); the green
 *   rectangle (20, 10, 200, 200) in the frame, inside that clip, covers device (80, 50)-(160, 100).
 * - the gradient fills (300, 40, 200, 100): pixel x has its centre at t = (x + 0.5 - 300) / 200
 *   along the line, red 255 (1 - t), blue 255 t.
 * - the image fills (550, 40, 100, 100), each texel a 50 x 50 quarter.
 * - the border's bounds are (60, 200, 200, 120) with widths top 8, right 12, bottom 16, left 20.
 * - the shadow's rectangle is the box moved by the offset, (440, 290)-(590, 390). Its alpha at a
 *   pixel centre (x, y) is the rectangle blurred by a Gaussian of sigma = blur / 2 = 5:
 *   (P((x - 440) / 5) - P((x - 590) / 5)) (P((y - 290) / 5) - P((y - 390) / 5)), P the normal
 *   distribution function; over white each channel but alpha is 255 (1 - alpha). The box itself
 *   (400, 250)-(550, 350) is left clear.
 * - the inset shadow of the box (100, 400, 200, 150) fills the box but for the box moved by the
 *   offset, (120, 420)-(320, 570), blurred alike: alpha 1 - (the same product for that hole).
 * - the radial gradient's pixel (x, y) lies at t = |(x + 0.5 - 720, y + 0.5 - 220)| / 60.
 * - the repetitions of the image start at x = 350 and 450; 400-450 and 500-550 stay clear.
 * - the rectangle's shadow is the rectangle moved by (10, 10): (670, 330)-(730, 370), beneath it.
 */
static const Probe kSceneProbes[] = {
    {120, 75, GREEN, 2, "rectangle inside clip and frame"},
    {80, 50, GREEN, 2, "rectangle's top-left pixel"},
    {159, 99, GREEN, 2, "rectangle's bottom-right pixel, at the clip's corner"},
    {79, 75, WHITE, 2, "left of the rectangle, inside the clip"},
    {120, 49, WHITE, 2, "above the rectangle, inside the clip"},
    {160, 75, WHITE, 2, "right of the clip, inside the rectangle's own rect"},
    {120, 100, WHITE, 2, "below the clip, inside the rectangle's own rect"},
    {305, 90, {248, 0, 7, 255}, 3, "gradient near its start"},
    {400, 90, {127, 0, 128, 255}, 3, "gradient at its middle"},
    {494, 90, {7, 0, 248, 255}, 3, "gradient near its end"},
    {299, 90, WHITE, 2, "left of the gradient"},
    {400, 140, WHITE, 2, "below the gradient"},
    {575, 65, RED, 2, "image top-left texel"},
    {625, 65, GREEN, 2, "image top-right texel"},
    {575, 115, BLUE, 2, "image bottom-left texel"},
    {625, 115, YELLOW, 2, "image bottom-right texel"},
    {549, 90, WHITE, 2, "left of the image"},
    {650, 90, WHITE, 2, "right of the image"},
    {70, 260, RED, 2, "border's left side"},
    {254, 260, GREEN, 2, "border's right side"},
    {160, 204, BLUE, 2, "border's top side"},
    {160, 312, MAGENTA, 2, "border's bottom side"},
    {84, 260, WHITE, 2, "inside the border, past the left width"},
    {244, 260, WHITE, 2, "inside the border, past the right width"},
    {160, 212, WHITE, 2, "inside the border, past the top width"},
    {160, 300, WHITE, 2, "inside the border, past the bottom width"},
    {565, 320, {0, 0, 0, 255}, 4, "shadow right of the box, full"},
    {480, 370, {0, 0, 0, 255}, 4, "shadow below the box, full"},
    {585, 320, {47, 47, 47, 255}, 8, "shadow's right edge, inside"},
    {590, 320, {138, 138, 138, 255}, 8, "shadow's right edge"},
    {595, 320, {220, 220, 220, 255}, 8, "shadow's right edge, outside"},
    {480, 390, {138, 138, 138, 255}, 8, "shadow's bottom edge"},
    {600, 395, {250, 250, 250, 255}, 6, "past the shadow's corner"},
    {500, 300, WHITE, 2, "inside the box: an outset shadow leaves it clear"},
    {370, 220, WHITE, 2, "inside the clip rect, far from the shadow"},
    {552, 320, {0, 0, 0, 255}, 4, "shadow just right of the box"},
    {548, 320, WHITE, 2, "box just inside its right edge"},
    {565, 292, {79, 79, 79, 255}, 8, "shadow's top edge, beside the box"},
    {105, 480, {0, 0, 0, 255}, 4, "inset shadow along the box's left side"},
    {115, 480, {47, 47, 47, 255}, 8, "inset shadow at the hole's left edge, outside"},
    {120, 480, {138, 138, 138, 255}, 8, "inset shadow at the hole's left edge"},
    {125, 480, {220, 220, 220, 255}, 8, "inset shadow at the hole's left edge, inside"},
    {200, 420, {138, 138, 138, 255}, 8, "inset shadow at the hole's top edge"},
    {200, 480, WHITE, 2, "inside the hole"},
    {290, 540, WHITE, 2, "inside the hole at the box's corner"},
    {95, 480, WHITE, 2, "outside the box of an inset shadow"},
    {720, 220, {252, 0, 3, 255}, 3, "radial gradient at its centre"},
    {750, 220, {125, 0, 130, 255}, 3, "radial gradient half way out"},
    {775, 275, BLUE, 3, "radial gradient past its radius"},
    {362, 482, RED, 2, "first repetition"},
    {412, 482, WHITE, 2, "spacing after the first repetition"},
    {462, 507, BLUE, 2, "second repetition"},
    {512, 482, WHITE, 2, "spacing after the second repetition"},
    {665, 325, GREEN, 2, "rectangle over its shadow"},
    {715, 355, GREEN, 2, "rectangle over its shadow, far corner"},
    {725, 365, {0, 0, 0, 255}, 2, "the rectangle's shadow"},
    {668, 365, WHITE, 2, "left of the shadow, below the rectangle"},
};

static uint64_t scene_lands_where_it_was_placed(void) {
  /* Translation by (20, 10); the matrix's translation is at elements 12 and 13. */
  static const float kTranslate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 20, 10, 0, 1};
  static const float kOrigin[2] = {40, 30};
  static const float kGradientBounds[4] = {300, 40, 200, 100};
  static const float kImageBounds[4] = {550, 40, 100, 100};
  static const float kBorderBounds[4] = {60, 200, 200, 120};
  static const float kBorderWidths[4] = {8, 12, 16, 20}; /* top, right, bottom, left */
  static const float kShadowBox[4] = {400, 250, 150, 100};
  static const float kShadowClip[4] = {350, 200, 300, 250};
  static const float kInsetBox[4] = {100, 400, 200, 150};
  /* The sides' colours: left red, right green, top blue, bottom magenta. */
  static const struct {
    void (*set)(VexilNormalBorder*, VexilBorderSide*);
    float r, g, b;
  } kSides[] = {{vexil_normal_border_set_left, 1, 0, 0},
                {vexil_normal_border_set_right, 0, 1, 0},
                {vexil_normal_border_set_top, 0, 0, 1},
                {vexil_normal_border_set_bottom, 1, 0, 1}};
  Scene s;
  VexilDisplayListBuilder* builder;
  VexilSpatialId* frame;
  VexilClipId* clip;
  VexilImageKey* image;
  VexilNormalBorder* border;
  size_t i;
  uint64_t ok = scene_begin(&s);
  builder = s.builder;

  frame = vexil_display_list_builder_push_reference_frame_transform_value(
      builder, kOrigin, s.e.root_spatial, VEXIL_TRANSFORM_STYLE_FLAT, kTranslate);
  clip = vexil_display_list_define_clip(builder, s.e.root_clip, frame, 0, 0, 100, 60, NULL, NULL);
  push_rect(builder, 20, 10, 200, 200, frame, clip, 0, 1, 0);
  vexil_display_list_builder_pop_reference_frame(builder);

  push_red_to_blue(builder, &s.e, kGradientBounds, VEXIL_EXTEND_MODE_CLAMP);

  image = add_quad_image(&s.e, s.txn);
  push_image(builder, &s.e, image, kImageBounds, VEXIL_IMAGE_RENDERING_PIXELATED,
             VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA);

  border = vexil_normal_border_default();
  for (i = 0; i < sizeof kSides / sizeof kSides[0]; ++i) {
    VexilBorderSide* side =
        vexil_border_side_new(kSides[i].r, kSides[i].g, kSides[i].b, 1, VEXIL_BORDER_STYLE_SOLID);
    kSides[i].set(border, side);
    vexil_border_side_drop(side);
  }
  push_normal_border(builder, &s.e, kBorderBounds, kBorderWidths, border);

  push_box_shadow(builder, &s.e, kShadowBox, kShadowClip, VEXIL_BOX_SHADOW_CLIP_MODE_OUTSET);
  push_box_shadow(builder, &s.e, kInsetBox, kInsetBox, VEXIL_BOX_SHADOW_CLIP_MODE_INSET);
  push_radial_gradient(builder, &s.e);
  push_repeating_image(builder, &s.e, image);
  push_rect_with_shadow(builder, &s.e);

  ok &= scene_finish(&s, kSceneProbes, sizeof kSceneProbes / sizeof kSceneProbes[0]);

  vexil_image_key_drop(image);
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(frame);
  return ok;
}

/* ---- Enumeration values outside their tables ---- */

/* Each refused item would have drawn where its probe is white; each valid one beside it is drawn.
 * - image (20, 20, 60, 60) drawn; the same image at (100, 20, ...) with rendering 3 and at
 *   (180, 20, ...) with alpha type 2 refused.
 * - gradient (20, 100, 200, 60) created with extend mode 2 is refused and writes no stops; the
 *   valid gradient pushed after it at (20, 180, 200, 60) gets its own stops.
 * - clip (300, 20, 200, 120) with one region (320, 40, 160, 80), whose mode set to 257 was refused
 *   (it stays a keep-inside region); the regions added with mode 257 (which a byte would read as
 *   1, keep outside) around (350, 70) and mode 2 around (420, 70) are refused. A blue rectangle
 *   filling the clip shows only inside the one region.
 * - the box shadow with clip mode 2 around (400, 250)-(590, 390) is refused.
 * - a reference frame with transform style 2 is refused but still opens a scope, so the pop after
 *   it leaves the list as it was: the green rectangle (620, 20, 60, 60) after it lands in the
 *   root space.
 * - a border of style 10 or with a side of style 257 (a byte would read 1, solid) is never made;
 *   the solid border at (620, 200, 100, 100) is drawn. */
static const Probe kRefusedProbes[] = {
    {30, 30, RED, 2, "valid image"},
    {130, 50, WHITE, 2, "image of a bad rendering"},
    {210, 50, WHITE, 2, "image of a bad alpha type"},
    {120, 130, WHITE, 2, "gradient of a bad extend mode"},
    {25, 210, {248, 0, 7, 255}, 3, "valid gradient after it, start"},
    {214, 210, {7, 0, 248, 255}, 3, "valid gradient after it, end"},
    {350, 70, BLUE, 2, "would-be hole of a refused keep-outside region"},
    {420, 70, BLUE, 2, "inside a refused region"},
    {310, 30, WHITE, 2, "inside the clip, outside its region"},
    {565, 320, WHITE, 2, "box shadow of a bad clip mode"},
    {650, 50, GREEN, 2, "rectangle after a refused reference frame"},
    {624, 250, BLUE, 2, "valid border"},
    {670, 250, WHITE, 2, "inside the valid border"},
};

#define REFUSED_LINES                                                                      \
  "vexil_display_list_push_image: 3 is not an image rendering\n"                           \
  "vexil_display_list_push_image: 2 is not an alpha type\n"                                \
  "vexil_display_list_create_linear_gradient: 2 is not an extend mode\n"                   \
  "vexil_complex_clip_region_set_mode: 257 is not a clip mode\n"                           \
  "vexil_complex_clip_region_vector_add_region: 257 is not a clip mode\n"                  \
  "vexil_complex_clip_region_vector_add_region: 2 is not a clip mode\n"                    \
  "vexil_display_list_push_box_shadow: 2 is not a box-shadow clip mode\n"                  \
  "vexil_display_list_builder_push_reference_frame_transform_value: 2 is not a transform " \
  "style\n"                                                                                \
  "vexil_normal_border_uniform: 10 is not a border style\n"                                \
  "vexil_border_side_new: 257 is not a border style\n"

static uint64_t refused_enumerations_leave_the_rest(void) {
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  static const float kOrigin[2] = {0, 0};
  static const float kImage[4] = {20, 20, 60, 60};
  static const float kBadRendering[4] = {100, 20, 60, 60};
  static const float kBadAlpha[4] = {180, 20, 60, 60};
  static const float kRefusedGradient[4] = {20, 100, 200, 60};
  static const float kGradient[4] = {20, 180, 200, 60};
  static const float kRegion[4] = {320, 40, 160, 80};
  static const float kBorderBounds[4] = {620, 200, 100, 100};
  static const float kBorderWidths[4] = {8, 8, 8, 8};
  static const float kShadowBox[4] = {400, 250, 150, 100};
  static const float kShadowClip[4] = {350, 200, 300, 250};
  Scene s;
  VexilDisplayListBuilder* builder;
  VexilImageKey* image;
  VexilComplexClipRegion* region;
  VexilComplexClipRegionVector* regions;
  VexilBorderRadius* square;
  VexilClipId* clip;
  VexilSpatialId* frame;
  VexilNormalBorder* border;
  VexilBorderSide* side;
  uint64_t ok = scene_begin(&s);
  builder = s.builder;

  image = add_quad_image(&s.e, s.txn);
  push_image(builder, &s.e, image, kImage, VEXIL_IMAGE_RENDERING_PIXELATED,
             VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA);
  push_image(builder, &s.e, image, kBadRendering, 3, VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA);
  push_image(builder, &s.e, image, kBadAlpha, VEXIL_IMAGE_RENDERING_PIXELATED, 2);

  push_red_to_blue(builder, &s.e, kRefusedGradient, 2);
  push_red_to_blue(builder, &s.e, kGradient, VEXIL_EXTEND_MODE_CLAMP);

  square = vexil_border_radius_default();
  region = vexil_complex_clip_region_default();
  vexil_complex_clip_region_set_bounds(region, kRegion);
  vexil_complex_clip_region_set_mode(region, 257);
  ok &= vexil_complex_clip_region_get_mode(region) == VEXIL_CLIP_MODE_CLIP;
  regions = vexil_complex_clip_region_vector_empty();
  vexil_complex_clip_region_vector_add(regions, region);
  vexil_complex_clip_region_vector_add_region(regions, 330, 50, 40, 40, square, 257);
  vexil_complex_clip_region_vector_add_region(regions, 400, 50, 40, 40, square, 2);
  ok &= vexil_complex_clip_region_vector_get_size(regions) == 1;
  clip = vexil_display_list_define_clip(builder, s.e.root_clip, s.e.root_spatial, 300, 20, 200, 120,
                                        regions, NULL);
  push_rect(builder, 300, 20, 200, 120, s.e.root_spatial, clip, 0, 0, 1);

  push_box_shadow(builder, &s.e, kShadowBox, kShadowClip, 2);

  frame = vexil_display_list_builder_push_reference_frame_transform_value(
      builder, kOrigin, s.e.root_spatial, 2, kIdentity);
  ok &= frame == NULL;
  vexil_display_list_builder_pop_reference_frame(builder);
  push_rect(builder, 620, 20, 60, 60, s.e.root_spatial, s.e.root_clip, 0, 1, 0);

  border = vexil_normal_border_uniform(0, 0, 1, 1, 10, 0);
  ok &= border == NULL;
  side = vexil_border_side_new(0, 0, 1, 1, 257);
  ok &= side == NULL;
  border = vexil_normal_border_uniform(0, 0, 1, 1, VEXIL_BORDER_STYLE_SOLID, 0);
  push_normal_border(builder, &s.e, kBorderBounds, kBorderWidths, border);

  ok &= scene_finish(&s, kRefusedProbes, sizeof kRefusedProbes / sizeof kRefusedProbes[0]);

  vexil_clip_id_drop(clip);
  vexil_complex_clip_region_vector_drop(regions);
  vexil_complex_clip_region_drop(region);
  vexil_border_radius_drop(square);
  vexil_image_key_drop(image);
  return ok;
}

static const Case kCases[] = {
    {"a scene of every item lands where it was placed", scene_lands_where_it_was_placed, 1, ""},
    {"refused enumeration values leave the rest of the list drawn",
     refused_enumerations_leave_the_rest, 1, REFUSED_LINES},
};

static int run(void) { return run_cases(kCases, sizeof kCases / sizeof kCases[0]); }

int main(int argc, char** argv) { return host_engine_main(argc, argv, &flavour, &context, run); }
