/* A C host's mistakes in what it draws, on the real driver, with the engine's default logging
 * (warnings and errors on standard error, written by the engine's threads while the cases run):
 * pops with nothing open to close, pushes left open at the end of a list, and images under keys
 * that were never added. Each draws what the rest of the list holds and says what went wrong:
 * the interface with a line of its own, the engine with a log record. */
#include <vexil_host.h>

#include "c_host_harness.h"
#include "support/host_engine.h"

enum { kSide = 200 };

static VexilHostContext* context;

static void push_rect(VexilDisplayListBuilder* builder, VexilSpatialId* spatial, VexilClipId* clip,
                      float x, float y, float w, float h, float r, float g, float b) {
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_rect(props, x, y, w, h);
  vexil_common_item_properties_set_spatial_id(props, spatial);
  vexil_common_item_properties_set_clip_id(props, clip);
  vexil_display_list_push_rect(builder, props, r, g, b, 1);
  vexil_common_item_properties_drop(props);
}

/* 1 when the pixel (x, y), top-left origin, is within 2 of the colour in every channel. */
static uint64_t pixel_is(HamperArray** pixels, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t* p = (*pixels)->data + ((size_t)y * kSide + (size_t)x) * 4;
  uint64_t ok = abs(p[0] - r) <= 2 && abs(p[1] - g) <= 2 && abs(p[2] - b) <= 2;
  if (!ok)
    printf("pixel (%d, %d) is %u %u %u, expected %u %u %u\n", x, y, p[0], p[1], p[2], r, g, b);
  return ok;
}

/* Starts the engine, lets `build` fill a list, draws it and probes it with `check`. */
static uint64_t draw(void (*build)(HostEngine*, VexilDisplayListBuilder*),
                     uint64_t (*check)(HamperArray**)) {
  HostEngine e;
  VexilDisplayListBuilder* builder;
  VexilTransaction* txn;
  HamperArray** pixels = vexil_host_byte_array_new();
  uint64_t ok;
  fflush(stdout);
  ok = host_engine_start(&e, context, kSide, kSide);
  builder = vexil_display_list_builder_create(e.pipeline, kSide, kSide);
  txn = vexil_transaction_create();
  build(&e, builder);
  ok &= host_engine_draw(&e, txn, builder, pixels);
  if (ok) ok &= check(pixels);
  vexil_transaction_drop(txn);
  vexil_display_list_builder_drop(builder);
  vexil_host_byte_array_drop(pixels);
  host_engine_stop(&e);
  return ok;
}

/* ---- Pops with nothing open ---- */

/* A pop of each kind before anything was pushed, and another after the frame that was pushed is
 * closed: each is refused, and the green rectangle after them is drawn (a written surplus pop
 * would end the list there). */
static void build_surplus_pops(HostEngine* e, VexilDisplayListBuilder* builder) {
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  static const float kOrigin[2] = {100, 0};
  VexilSpatialId* frame;
  vexil_display_list_builder_pop_reference_frame(builder);
  vexil_display_list_pop_all_shadows(builder);
  frame = vexil_display_list_builder_push_reference_frame_transform_value(
      builder, kOrigin, e->root_spatial, VEXIL_TRANSFORM_STYLE_FLAT, kIdentity);
  push_rect(builder, frame, e->root_clip, 0, 0, 50, 50, 0, 0, 1);
  vexil_display_list_builder_pop_reference_frame(builder);
  vexil_display_list_builder_pop_reference_frame(builder);
  push_rect(builder, e->root_spatial, e->root_clip, 20, 100, 50, 50, 0, 1, 0);
  vexil_spatial_id_drop(frame);
}

static uint64_t check_surplus_pops(HamperArray** pixels) {
  return pixel_is(pixels, 120, 20, 0, 0, 255) & pixel_is(pixels, 40, 120, 0, 255, 0) &
         pixel_is(pixels, 20, 20, 255, 255, 255);
}

static uint64_t surplus_pops_are_refused(void) {
  return draw(build_surplus_pops, check_surplus_pops);
}

#define SURPLUS_POP_LINES                                                              \
  "vexil_display_list_builder_pop_reference_frame: no reference frame is open (open: " \
  "nothing); nothing is written\n"                                                     \
  "vexil_display_list_pop_all_shadows: no shadow is open (open: nothing); nothing is " \
  "written\n"                                                                          \
  "vexil_display_list_builder_pop_reference_frame: no reference frame is open (open: " \
  "nothing); nothing is written\n"

/* A pop of the other kind names what is open: a shadow is open, not a frame. */
static void build_pop_of_the_other_kind(HostEngine* e, VexilDisplayListBuilder* builder) {
  VexilShadow* shadow = vexil_shadow_default();
  vexil_shadow_set_offset(shadow, 10, 10);
  vexil_shadow_set_color(shadow, 0, 0, 0, 1);
  vexil_display_list_push_shadow(builder, e->root_clip, e->root_spatial, shadow, true);
  vexil_display_list_builder_pop_reference_frame(builder);
  push_rect(builder, e->root_spatial, e->root_clip, 20, 20, 40, 40, 0, 1, 0);
  vexil_display_list_pop_all_shadows(builder);
  vexil_shadow_drop(shadow);
}

static uint64_t check_rect_and_its_shadow(HamperArray** pixels) {
  return pixel_is(pixels, 30, 30, 0, 255, 0) & pixel_is(pixels, 65, 65, 0, 0, 0) &
         pixel_is(pixels, 90, 90, 255, 255, 255);
}

static uint64_t a_pop_names_what_is_open(void) {
  return draw(build_pop_of_the_other_kind, check_rect_and_its_shadow);
}

/* ---- Pushes left open ---- */

/* A reference frame moved by (100, 100) and a shadow are still open when the list is put into the
 * transaction: both are closed at its end, with one record, and the rectangle inside them is
 * drawn with its shadow (a shadow never closed would keep it from ever being drawn). */
static void build_left_open(HostEngine* e, VexilDisplayListBuilder* builder) {
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  static const float kOrigin[2] = {0, 0};
  VexilSpatialId* frame = vexil_display_list_builder_push_reference_frame_transform_value(
      builder, kOrigin, e->root_spatial, VEXIL_TRANSFORM_STYLE_FLAT, kIdentity);
  VexilShadow* shadow = vexil_shadow_default();
  vexil_shadow_set_offset(shadow, 10, 10);
  vexil_shadow_set_color(shadow, 0, 0, 0, 1);
  vexil_display_list_push_shadow(builder, e->root_clip, frame, shadow, true);
  push_rect(builder, frame, e->root_clip, 20, 20, 40, 40, 0, 1, 0);
  vexil_shadow_drop(shadow);
  vexil_spatial_id_drop(frame);
  expect_log("finalize: 1 reference frame and 1 shadow left open; closed at the end of the list",
             1);
}

static uint64_t pushes_left_open_are_closed(void) {
  return draw(build_left_open, check_rect_and_its_shadow);
}

/* ---- Images never added ---- */

/* Three images under two keys that were never added, and a rectangle after them: the images draw
 * nothing, the frame logs each key once, and the rectangle is drawn. */
static void build_unknown_keys(HostEngine* e, VexilDisplayListBuilder* builder) {
  static const float kBounds[3][4] = {{10, 10, 40, 40}, {60, 10, 40, 40}, {110, 10, 40, 40}};
  VexilImageKey* keys[2];
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  int i;
  keys[0] = vexil_api_generate_image_key(e->api);
  keys[1] = vexil_api_generate_image_key(e->api);
  for (i = 0; i < 3; ++i) {
    VexilCommonItemProperties* props = vexil_common_item_properties_default();
    vexil_common_item_properties_set_clip_rect(props, kBounds[i][0], kBounds[i][1], 40, 40);
    vexil_common_item_properties_set_spatial_id(props, e->root_spatial);
    vexil_common_item_properties_set_clip_id(props, e->root_clip);
    vexil_display_list_push_image(builder, props, kBounds[i], VEXIL_IMAGE_RENDERING_AUTO,
                                  VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, keys[i == 2], white);
    vexil_common_item_properties_drop(props);
  }
  push_rect(builder, e->root_spatial, e->root_clip, 20, 100, 50, 50, 0, 1, 0);
  vexil_color_drop(white);
  vexil_image_key_drop(keys[0]);
  vexil_image_key_drop(keys[1]);
  expect_log("vexil::resource_cache: ERROR: Trying to render deleted / non-existent key", 2);
}

static uint64_t check_unknown_keys(HamperArray** pixels) {
  return pixel_is(pixels, 30, 30, 255, 255, 255) & pixel_is(pixels, 130, 30, 255, 255, 255) &
         pixel_is(pixels, 40, 120, 0, 255, 0);
}

static uint64_t unknown_image_keys_are_logged(void) {
  return draw(build_unknown_keys, check_unknown_keys);
}

/* ---- The default level ---- */

/* A host sees warnings and errors by default: a start-up, a frame and a shut-down log no info
 * lines (the renderer's configuration among them). */
static void build_plain(HostEngine* e, VexilDisplayListBuilder* builder) {
  push_rect(builder, e->root_spatial, e->root_clip, 20, 20, 40, 40, 0, 1, 0);
  expect_log(" info] ", 0);
}

static uint64_t check_plain(HamperArray** pixels) { return pixel_is(pixels, 30, 30, 0, 255, 0); }

static uint64_t a_start_up_logs_no_info_lines(void) { return draw(build_plain, check_plain); }

static const Case kCases[] = {
    {"a start-up logs no info lines by default", a_start_up_logs_no_info_lines, 1, ""},
    {"surplus pops are refused and the rest is drawn", surplus_pops_are_refused, 1,
     SURPLUS_POP_LINES},
    {"a pop names what is open", a_pop_names_what_is_open, 1,
     "vexil_display_list_builder_pop_reference_frame: no reference frame is open (open: 1 "
     "shadow); nothing is written\n"},
    {"pushes left open are closed at the end", pushes_left_open_are_closed, 1, ""},
    {"images of unknown keys are logged once per key", unknown_image_keys_are_logged, 1, ""},
};

int main(void) {
  int status;
  /* The engine's default logging: its records interleave with the cases' lines. */
  unsetenv("VEXIL_LOG");
  context = vexil_host_context_new(VEXIL_HOST_GL, 64, 64);
  if (context == NULL) return 1;
  status = run_cases(kCases, sizeof kCases / sizeof kCases[0]);
  vexil_host_context_free(context);
  return status;
}
