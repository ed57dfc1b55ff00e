/* Sizes a C host may ask for: a render beyond the driver's limits is refused, a read-back whose
 * frame does not fit the framebuffer leaves the array and the size as they were, a frame read
 * back equals the host's own read of the framebuffer byte for byte, top row first, and an image
 * added with a tile size of 1 draws what it draws untiled. Each case checks only the lines of the
 * renderer exports it calls (engine threads may write lines of their own). `--es` runs on GL ES 3
 * instead of desktop GL. */
#include "c_host_harness.h"
#include "support/host_engine.h"

#include <vexil_host.h>

static VexilHostContext* context;

/* The lines of standard error, as captured, that the renderer exports wrote. */
static void renderer_lines(char* out, size_t size) {
  const char* line = captured;
  size_t used = 0;
  out[0] = '\0';
  while (*line != '\0') {
    const char* end = strchr(line, '\n');
    size_t length = end != NULL ? (size_t)(end - line) + 1 : strlen(line);
    if (strncmp(line, "vexil_renderer_", 15) == 0 && used + length < size) {
      memcpy(out + used, line, length);
      used += length;
      out[used] = '\0';
    }
    line += length;
  }
}

/* A list of four rectangles of different colours, one per corner region, so that a frame upside
 * down or mirrored differs from the right one. */
static VexilDisplayListBuilder* corners_list(const HostEngine* e) {
  static const float colours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  VexilDisplayListBuilder* builder =
      vexil_display_list_builder_create(e->pipeline, (float)e->width, (float)e->height);
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  int i;
  vexil_common_item_properties_set_spatial_id(props, e->root_spatial);
  vexil_common_item_properties_set_clip_id(props, e->root_clip);
  for (i = 0; i < 4; ++i) {
    const float x = (float)(i % 2) * (float)e->width / 2 + 3;
    const float y = (float)(i / 2) * (float)e->height / 2 + 5;
    vexil_common_item_properties_set_clip_rect(props, x, y, (float)e->width / 3,
                                               (float)e->height / 4 + (float)i);
    vexil_display_list_push_rect(builder, props, colours[i][0], colours[i][1], colours[i][2],
                                 colours[i][3]);
  }
  vexil_common_item_properties_drop(props);
  return builder;
}

/* Fills the array with a buffer of its own holding `length` bytes of `value`. */
static void fill_array(HamperArray** pixels, size_t length, uint8_t value) {
  HamperArray* a = *pixels;
  if (a->owned) free(a->data);
  a->data = malloc(length);
  memset(a->data, value, length);
  a->length = length;
  a->capacity = length;
  a->owned = true;
}

/* 1 when the array still holds `data` with `length` bytes of `value`. */
static uint64_t array_is(HamperArray** pixels, const uint8_t* data, size_t length, uint8_t value) {
  const HamperArray* a = *pixels;
  size_t i;
  if (a->data != data || a->length != length || a->capacity != length) return 0;
  for (i = 0; i < length; ++i) {
    if (a->data[i] != value) return 0;
  }
  return 1;
}

/* Renders at INT32_MAX and at 40,000 pixels a side on a 128 x 128 framebuffer: each render is
 * refused with one line, nothing counts as rendered, and the read-back that follows changes
 * neither the array nor the size. */
static uint64_t renders_beyond_the_limits_are_refused(void) {
  HostEngine e;
  HamperArray** pixels = vexil_host_byte_array_new();
  VexilHostSize** size = vexil_host_size_new();
  VexilHostSize read;
  uint64_t ok = 1;
  const uint8_t* before;
  ok &= host_engine_start(&e, context, 128, 128);
  fill_array(pixels, 64, 0x5A);
  before = (*pixels)->data;
  vexil_renderer_render(e.renderer, 0x7FFFFFFFu, 0x7FFFFFFFu);
  vexil_renderer_render(e.renderer, 40000, 40000);
  vexil_renderer_read_all_pixels_rgba8(e.renderer, pixels, size);
  ok &= array_is(pixels, before, 64, 0x5A);
  read = vexil_host_size_get(size);
  ok &= read.width == 0 && read.height == 0;
  vexil_renderer_get_device_size(e.renderer, size);
  read = vexil_host_size_get(size);
  ok &= read.width == 0 && read.height == 0;
  vexil_host_size_drop(size);
  vexil_host_byte_array_drop(pixels);
  host_engine_stop(&e);
  return ok;
}

/* A frame drawn whole, then rendered at 4,000 pixels a side (within the driver's limits, beyond
 * the 128 x 128 framebuffer): the read-back refuses with one line before allocating, and the
 * array and the size keep the whole frame's values. */
static uint64_t a_frame_larger_than_the_framebuffer_is_not_read(void) {
  HostEngine e;
  HamperArray** pixels = vexil_host_byte_array_new();
  VexilHostSize** size = vexil_host_size_new();
  VexilTransaction* txn = vexil_transaction_create();
  VexilHostSize read;
  uint64_t ok = 1;
  const uint8_t* before;
  VexilDisplayListBuilder* builder;
  ok &= host_engine_start(&e, context, 128, 128);
  builder = corners_list(&e);
  ok &= host_engine_draw(&e, txn, builder, pixels);
  vexil_display_list_builder_drop(builder);
  fill_array(pixels, 128 * 128 * 4, 0x33);
  before = (*pixels)->data;
  vexil_renderer_read_all_pixels_rgba8(e.renderer, NULL, size); /* size only: writes nothing */
  vexil_renderer_render(e.renderer, 4000, 4000);
  vexil_renderer_read_all_pixels_rgba8(e.renderer, pixels, size);
  ok &= array_is(pixels, before, 128 * 128 * 4, 0x33);
  read = vexil_host_size_get(size);
  ok &= read.width == 0 && read.height == 0;
  /* The renderer stays usable: the right size reads back whole. */
  vexil_renderer_render(e.renderer, 128, 128);
  vexil_renderer_read_all_pixels_rgba8(e.renderer, pixels, size);
  read = vexil_host_size_get(size);
  ok &= read.width == 128 && read.height == 128 && (*pixels)->length == 128 * 128 * 4;
  vexil_transaction_drop(txn);
  vexil_host_size_drop(size);
  vexil_host_byte_array_drop(pixels);
  host_engine_stop(&e);
  return ok;
}

/* The frame read back through the engine equals the host's read of its framebuffer, top row
 * first; so does a second read-back into the array the first one filled (its buffer is reused),
 * and one into an array that does not own its buffer (a new one is made). */
static uint64_t a_frame_reads_back_as_the_host_reads_it(void) {
  HostEngine e;
  HamperArray** pixels = vexil_host_byte_array_new();
  VexilTransaction* txn = vexil_transaction_create();
  const size_t length = 96 * 64 * 4;
  uint8_t* host = malloc(length);
  uint8_t borrowed[16] = {0};
  VexilHostSize fb;
  uint64_t ok = 1;
  int pass;
  VexilDisplayListBuilder* builder;
  ok &= host_engine_start(&e, context, 96, 64);
  builder = corners_list(&e);
  ok &= host_engine_draw(&e, txn, builder, pixels);
  vexil_display_list_builder_drop(builder);
  ok &= vexil_host_context_read_pixels(context, host, length, &fb);
  ok &= fb.width == 96 && fb.height == 64;
  /* Top row first: red near the top left, yellow near the bottom right. */
  ok &= memcmp(host + (8 * 96 + 8) * 4, "\xff\x00\x00\xff", 4) == 0;
  ok &= memcmp(host + (40 * 96 + 60) * 4, "\xff\xff\x00\xff", 4) == 0;
  for (pass = 0; pass < 3; ++pass) {
    if (pass == 2) {
      /* A borrowed buffer stays the host's: the frame goes into a new one. */
      free((*pixels)->data);
      (*pixels)->data = borrowed;
      (*pixels)->length = sizeof borrowed;
      (*pixels)->capacity = sizeof borrowed;
      (*pixels)->owned = false;
    }
    if (pass > 0) vexil_renderer_read_all_pixels_rgba8(e.renderer, pixels, NULL);
    ok &= (*pixels)->length == length && (*pixels)->data != borrowed;
    ok &= (*pixels)->length == length && memcmp((*pixels)->data, host, length) == 0;
  }
  ok &= borrowed[0] == 0;
  free((*pixels)->data);
  (*pixels)->data = NULL;
  vexil_transaction_drop(txn);
  free(host);
  vexil_host_byte_array_drop(pixels);
  host_engine_stop(&e);
  return ok;
}

/* A 160 x 160 image of distinct texels under a new key, added with `tiling`. */
static VexilImageKey* add_pattern_image(HostEngine* e, VexilTransaction* txn, uint16_t tiling) {
  VexilImageKey* key = vexil_api_generate_image_key(e->api);
  VexilImageDescriptor* descriptor = vexil_image_descriptor_default();
  HamperArray** bytes = vexil_host_byte_array_new();
  VexilImageData* data;
  size_t i;
  (*bytes)->data = malloc(160 * 160 * 4);
  for (i = 0; i < 160 * 160; ++i) {
    (*bytes)->data[i * 4 + 0] = (uint8_t)(i % 160 + 40);
    (*bytes)->data[i * 4 + 1] = (uint8_t)(i / 160 + 60);
    (*bytes)->data[i * 4 + 2] = (uint8_t)(i * 7);
    (*bytes)->data[i * 4 + 3] = 255;
  }
  (*bytes)->length = (*bytes)->capacity = 160 * 160 * 4;
  data = vexil_image_data_new_raw(bytes);
  vexil_image_descriptor_set_format(descriptor, VEXIL_IMAGE_FORMAT_RGBA8);
  vexil_image_descriptor_set_size(descriptor, 160, 160);
  vexil_image_descriptor_set_is_opaque(descriptor, true);
  vexil_transaction_add_image(txn, key, descriptor, data, tiling);
  vexil_image_data_drop(data);
  vexil_host_byte_array_drop(bytes);
  vexil_image_descriptor_drop(descriptor);
  return key;
}

/* The frame of the pattern image added with `tiling` and drawn at its own size at (8, 8) with
 * nearest sampling, read back into `pixels`. */
static uint64_t draw_pattern(uint16_t tiling, HamperArray** pixels) {
  static const float kBounds[4] = {8, 8, 160, 160};
  HostEngine e;
  VexilTransaction* txn = vexil_transaction_create();
  VexilDisplayListBuilder* builder;
  VexilCommonItemProperties* props;
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  VexilImageKey* key;
  uint64_t ok = 1;
  ok &= host_engine_start(&e, context, 176, 176);
  key = add_pattern_image(&e, txn, tiling);
  builder = vexil_display_list_builder_create(e.pipeline, 176, 176);
  props = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_rect(props, kBounds[0], kBounds[1], kBounds[2], kBounds[3]);
  vexil_common_item_properties_set_spatial_id(props, e.root_spatial);
  vexil_common_item_properties_set_clip_id(props, e.root_clip);
  vexil_display_list_push_image(builder, props, kBounds, VEXIL_IMAGE_RENDERING_PIXELATED,
                                VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, key, white);
  ok &= host_engine_draw(&e, txn, builder, pixels);
  vexil_display_list_builder_drop(builder);
  vexil_common_item_properties_drop(props);
  vexil_color_drop(white);
  vexil_image_key_drop(key);
  vexil_transaction_drop(txn);
  host_engine_stop(&e);
  return ok;
}

/* Tile sizes 1 (raised to the smallest useful side) and 64 draw the untiled picture exactly. */
static uint64_t a_tiny_tile_size_draws_the_same_picture(void) {
  HamperArray** untiled = vexil_host_byte_array_new();
  HamperArray** tiny = vexil_host_byte_array_new();
  HamperArray** sixty_four = vexil_host_byte_array_new();
  const size_t length = 176 * 176 * 4;
  uint64_t ok = draw_pattern(0, untiled) & draw_pattern(1, tiny) & draw_pattern(64, sixty_four);
  ok &=
      (*untiled)->length == length && (*tiny)->length == length && (*sixty_four)->length == length;
  /* The image is there: a texel of its middle at its place. */
  ok &= (*untiled)->length == length && memcmp((*untiled)->data + ((8 + 100) * 176 + 8 + 30) * 4,
                                               "\x46\xa0", 2) == 0; /* (30 + 40, 100 + 60) */
  ok &= ok && memcmp((*untiled)->data, (*tiny)->data, length) == 0;
  ok &= ok && memcmp((*untiled)->data, (*sixty_four)->data, length) == 0;
  vexil_host_byte_array_drop(untiled);
  vexil_host_byte_array_drop(tiny);
  vexil_host_byte_array_drop(sixty_four);
  return ok;
}

int main(int argc, char** argv) {
  uint32_t flavour = VEXIL_HOST_GL;
  int failed = 0;
  size_t i;
  struct {
    const char* name;
    uint64_t (*run)(void);
    const char* expected;
  } cases[] = {
      {"renders beyond the limits are refused", renders_beyond_the_limits_are_refused,
       "vexil_renderer_render: size 2147483647 x 2147483647 exceeds the device's largest "
       "framebuffer, LIMIT; nothing is drawn\n"
       "vexil_renderer_render: size 40000 x 40000 exceeds the device's largest framebuffer, "
       "LIMIT; nothing is drawn\n"},
      {"a frame larger than the framebuffer is not read",
       a_frame_larger_than_the_framebuffer_is_not_read,
       "vexil_renderer_read_all_pixels_rgba8: the frame of 4000 x 4000 is larger than the bound "
       "framebuffer of 128 x 128; the array and the size are unchanged\n"},
      {"a frame reads back as the host reads it", a_frame_reads_back_as_the_host_reads_it, ""},
      {"a tiny tile size draws the same picture", a_tiny_tile_size_draws_the_same_picture, ""},
  };
  if (argc > 1 && strcmp(argv[1], "--es") == 0) flavour = VEXIL_HOST_GLES;
  /* Only errors reach standard error; the checks read the renderer exports' lines alone. */
  setenv("VEXIL_LOG", "error", 1);
  context = vexil_host_context_new(flavour, 64, 64);
  if (context == NULL) return 1;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char expected[1024];
    char lines[1024];
    const char* limit = strstr(cases[i].expected, "LIMIT");
    uint64_t got;
    capture_begin();
    got = cases[i].run();
    capture_end();
    renderer_lines(lines, sizeof lines);
    /* The driver's own limit stands where the text says LIMIT. */
    if (limit != NULL) {
      const char* found = strstr(lines, "framebuffer, ");
      const char* semicolon = found != NULL ? strchr(found, ';') : NULL;
      size_t out = 0;
      const char* p = cases[i].expected;
      char value[64] = "?";
      if (semicolon != NULL && (size_t)(semicolon - found) - 13 < sizeof value) {
        memcpy(value, found + 13, (size_t)(semicolon - found) - 13);
        value[semicolon - found - 13] = '\0';
      }
      while (*p != '\0' && out + 64 < sizeof expected) {
        if (strncmp(p, "LIMIT", 5) == 0) {
          out += (size_t)sprintf(expected + out, "%s", value);
          p += 5;
        } else {
          expected[out++] = *p++;
        }
      }
      expected[out] = '\0';
    } else {
      strcpy(expected, cases[i].expected);
    }
    if (got != 1 || strcmp(lines, expected) != 0) {
      ++failed;
      fprintf(stderr, "FAIL %s: got %llu; lines \"%s\", expected \"%s\"\n", cases[i].name,
              (unsigned long long)got, lines, expected);
    }
  }
  printf("%d passed, %d failed\n", (int)(sizeof cases / sizeof cases[0]) - failed, failed);
  vexil_host_context_free(context);
  return failed == 0 ? 0 : 1;
}
