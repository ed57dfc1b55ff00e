/* A C host panning a document through libvexil.so alone, on the real driver at 256 x 256: a list
 * with a rectangle under a rounded clip, outset and inset box shadows and a blurred shadow is
 * drawn, then panned by frame-only transactions (vexil_transaction_set_pan), and each panned frame
 * must equal, within 1/255 per channel, the frame of the same list placed inside a reference frame
 * at the pan, unpanned. `--es` runs on GL ES 3 instead of desktop GL. Everything made is freed;
 * the program runs under LeakSanitizer. */
#include <vexil_host.h>

#include "c_host_harness.h"
#include "support/host_engine.h"

enum { kSize = 256 };

static uint32_t flavour = VEXIL_HOST_GL;
static VexilHostContext* context;

/* ---- The list ---- */

/* A box shadow of the box (x, y, w, h) offset by (6, 4), blur 8, spread 2, corners of 10, in the
 * box grown by 30 on each side. */
static void push_box_shadow(VexilDisplayListBuilder* builder, VexilSpatialId* spatial,
                            VexilClipId* clip, float x, float y, float w, float h,
                            uint8_t clip_mode) {
  VexilCommonItemProperties* props = host_props_new(x - 30, y - 30, w + 60, h + 60, spatial, clip);
  VexilLayoutVector** offset = malloc(sizeof *offset);
  VexilColor* color = vexil_color_new(0, 0, 0.3f, 1);
  VexilBorderRadius* radius = vexil_border_radius_uniform(10);
  *offset = malloc(sizeof **offset);
  (*offset)->x = 6;
  (*offset)->y = 4;
  vexil_display_list_push_box_shadow(builder, props, x, y, w, h, offset, color, 8, 2, radius,
                                     clip_mode);
  vexil_border_radius_drop(radius);
  vexil_color_drop(color);
  free(*offset);
  free(offset);
  vexil_common_item_properties_drop(props);
}

/* The items, in `spatial`: the rectangle (40, 40, 160, 120) under a clip with a uniform radius of
 * 40 over it, the box shadows, and an orange rectangle inside a shadow blurred by 6; one more
 * rounded rectangle lies below the view, at y 270. */
static void push_items(VexilDisplayListBuilder* builder, HostEngine* e, VexilSpatialId* spatial) {
  VexilBorderRadius* radius = vexil_border_radius_uniform(40);
  VexilComplexClipRegionVector* regions = vexil_complex_clip_region_vector_empty();
  VexilComplexClipRegionVector* below = vexil_complex_clip_region_vector_empty();
  VexilClipId* rounded;
  VexilClipId* rounded_below;
  VexilCommonItemProperties* props;
  VexilShadow* shadow = vexil_shadow_default();

  vexil_complex_clip_region_vector_add_region(regions, 40, 40, 160, 120, radius,
                                              VEXIL_CLIP_MODE_CLIP);
  rounded = vexil_display_list_define_clip(builder, e->root_clip, spatial, 40, 40, 160, 120,
                                           regions, NULL);
  props = host_props_new(40, 40, 160, 120, spatial, rounded);
  vexil_display_list_push_rect(builder, props, 0.1f, 0.6f, 0.2f, 1);
  vexil_common_item_properties_drop(props);

  vexil_complex_clip_region_vector_add_region(below, 60, 270, 100, 60, radius,
                                              VEXIL_CLIP_MODE_CLIP);
  rounded_below =
      vexil_display_list_define_clip(builder, e->root_clip, spatial, 60, 270, 100, 60, below, NULL);
  props = host_props_new(60, 270, 100, 60, spatial, rounded_below);
  vexil_display_list_push_rect(builder, props, 0.8f, 0.1f, 0.5f, 1);
  vexil_common_item_properties_drop(props);

  push_box_shadow(builder, spatial, e->root_clip, 20, 180, 60, 40,
                  VEXIL_BOX_SHADOW_CLIP_MODE_OUTSET);
  push_box_shadow(builder, spatial, e->root_clip, 150, 175, 80, 60,
                  VEXIL_BOX_SHADOW_CLIP_MODE_INSET);

  vexil_shadow_set_offset(shadow, 5, 5);
  vexil_shadow_set_color(shadow, 0, 0, 0, 0.8f);
  vexil_shadow_set_blur_radius(shadow, 6);
  vexil_display_list_push_shadow(builder, e->root_clip, spatial, shadow, true);
  props = host_props_new(210, 20, 30, 30, spatial, e->root_clip);
  vexil_display_list_push_rect(builder, props, 1, 0.5f, 0, 1);
  vexil_common_item_properties_drop(props);
  vexil_display_list_pop_all_shadows(builder);

  vexil_shadow_drop(shadow);
  vexil_complex_clip_region_vector_drop(below);
  vexil_complex_clip_region_vector_drop(regions);
  vexil_clip_id_drop(rounded_below);
  vexil_clip_id_drop(rounded);
  vexil_border_radius_drop(radius);
}

/* ---- Frames ---- */

/* Sends the transaction (consumed) with a new frame asked for, waits for the frame, renders it and
 * reads it back into `pixels`. 1 when a whole frame came back. */
static uint64_t draw(HostEngine* e, VexilTransaction* txn, HamperArray** pixels) {
  VexilHostSize** size = vexil_host_size_new();
  VexilHostSize read;
  vexil_notifier_simple_set_ready(e->notifier, false);
  vexil_transaction_generate_frame(txn);
  vexil_api_send_transaction(e->api, e->document, txn);
  vexil_transaction_drop(txn);
  if (!host_engine_wait_for_frame(e)) {
    vexil_host_size_drop(size);
    return 0;
  }
  vexil_renderer_update(e->renderer);
  vexil_renderer_render(e->renderer, kSize, kSize);
  vexil_renderer_read_all_pixels_rgba8(e->renderer, pixels, size);
  read = vexil_host_size_get(size);
  vexil_host_size_drop(size);
  return read.width == kSize && read.height == kSize &&
         (*pixels)->length == (size_t)kSize * kSize * 4;
}

/* A transaction with the list, unpanned; its items sit in a reference frame at (x, y) when
 * `rebase` is set. */
static VexilTransaction* list_txn(HostEngine* e, bool rebase, int32_t x, int32_t y) {
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  VexilTransaction* txn = vexil_transaction_create();
  VexilDisplayListBuilder* builder = vexil_display_list_builder_create(e->pipeline, kSize, kSize);
  static uint32_t epochs = 0;
  VexilEpoch* epoch = vexil_epoch_new(++epochs);
  if (rebase) {
    const float origin[2] = {(float)x, (float)y};
    VexilSpatialId* frame = vexil_display_list_builder_push_reference_frame_transform_value(
        builder, origin, e->root_spatial, VEXIL_TRANSFORM_STYLE_FLAT, kIdentity);
    push_items(builder, e, frame);
    vexil_display_list_builder_pop_reference_frame(builder);
    vexil_spatial_id_drop(frame);
  } else {
    push_items(builder, e, e->root_spatial);
  }
  vexil_transaction_set_pan(txn, 0, 0);
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, kSize, kSize, builder, false);
  vexil_transaction_set_root_pipeline(txn, e->pipeline);
  vexil_epoch_drop(epoch);
  vexil_display_list_builder_drop(builder);
  return txn;
}

/* Pixels of `a` and `b` further apart than 1 in any channel, printed with the first of them. */
static size_t differences(const uint8_t* a, const uint8_t* b, int32_t x, int32_t y) {
  size_t i, count = 0;
  for (i = 0; i < (size_t)kSize * kSize; ++i) {
    int c, off = 0;
    for (c = 0; c < 4; ++c) off |= abs((int)a[i * 4 + c] - (int)b[i * 4 + c]) > 1;
    if (off && count++ == 0) {
      printf("  pan (%d, %d): first difference at (%d, %d): %u %u %u %u against %u %u %u %u\n", x,
             y, (int)(i % kSize), (int)(i / kSize), a[i * 4], a[i * 4 + 1], a[i * 4 + 2],
             a[i * 4 + 3], b[i * 4], b[i * 4 + 1], b[i * 4 + 2], b[i * 4 + 3]);
    }
  }
  if (count > 0) printf("  pan (%d, %d): %lu pixels differ\n", x, y, (unsigned long)count);
  return count;
}

/* Pixels other than the white background. */
static size_t drawn(const uint8_t* pixels) {
  size_t i, count = 0;
  for (i = 0; i < (size_t)kSize * kSize * 4; i += 4) {
    count += pixels[i] != 255 || pixels[i + 1] != 255 || pixels[i + 2] != 255;
  }
  return count;
}

static uint64_t panned_frames_equal_rebased_ones(void) {
  static const int32_t kPans[][2] = {{0, -20}, {13, 7}, {-40, -90}};
  HostEngine e;
  HamperArray** panned = vexil_host_byte_array_new();
  HamperArray** rebased = vexil_host_byte_array_new();
  size_t i;
  uint64_t ok = host_engine_start(&e, context, kSize, kSize);
  for (i = 0; ok && i < sizeof kPans / sizeof kPans[0]; ++i) {
    const int32_t x = kPans[i][0], y = kPans[i][1];
    VexilTransaction* pan = vexil_transaction_create();
    /* The list first, then the pan alone, as a host scrolls a page it already sent. */
    ok &= draw(&e, list_txn(&e, false, 0, 0), panned);
    vexil_transaction_set_pan(pan, x, y);
    ok &= draw(&e, pan, panned);
    ok &= draw(&e, list_txn(&e, true, x, y), rebased);
    if (!ok) break;
    ok &= drawn((*rebased)->data) > 20000;
    ok &= differences((*panned)->data, (*rebased)->data, x, y) == 0;
  }
  vexil_host_byte_array_drop(rebased);
  vexil_host_byte_array_drop(panned);
  host_engine_stop(&e);
  return ok;
}

static const Case kCases[] = {
    {"a panned document draws what a reference frame at the pan draws",
     panned_frames_equal_rebased_ones, 1, ""},
};

static int run(void) { return run_cases(kCases, sizeof kCases / sizeof kCases[0]); }

int main(int argc, char** argv) { return host_engine_main(argc, argv, &flavour, &context, run); }
