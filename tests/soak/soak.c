/* A soak of the whole engine through the C interface, on one headless context: frames of changing
 * content (items added, moved and removed every frame, images updated and replaced, the content
 * scrolled, panned and zoomed), once with picture caching off and once with it on, then repeated
 * start-ups and shut-downs (each adding an image and drawing one frame of it under a translucent
 * rectangle; every other one freeing the renderer before the API handle sends its last frame),
 * once with the default options and once with picture caching on. The host never presents nor reads
 * back. It samples resident memory, the GPU bytes and the GL objects the engine holds as it goes,
 * and fails when anything is left alive after the last shut-down: a GL object, or a thread.
 *
 *   soak [--frames N] [--cycles N] [--every N] [--cycle-every N] [--check-flat FRAME]
 *        [--check-cycles CYCLE]
 *
 * --frames and --cycles count each of the two series. --check-flat FRAME judges each frame
 * series from the sample at FRAME on: it fails when the median of the last third of the samples
 * exceeds the median of the first third by 3 % or more (resident memory or GPU bytes); single
 * samples vary by a few per cent without any trend, medians of thirds do not. --check-cycles CYCLE
 * judges each start-up series the same way, and also fails when the median of the last third
 * exceeds the sample after CYCLE start-ups by 5 % or more. */
#define _POSIX_C_SOURCE 200809L

#include "tests/soak/soak_host.h"

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum {
  kSide = 256,          /* framebuffer and document, device pixels */
  kContentHeight = 900, /* the scrolled content, layout pixels */
  kImages = 4,
  kImageSide = 32,
  kMaxItems = 96,
  kItems = 48,    /* items on screen */
  kPeriod = 1000, /* frames after which the content repeats */
};

static const double kTurn = 6.283185307179586;

static void fail(const char* fmt, const char* detail, long long frame) {
  fprintf(stderr, "soak: ");
  fprintf(stderr, fmt, detail, frame);
  fprintf(stderr, "\n");
  exit(1);
}

static uint64_t rng = 0x9E3779B97F4A7C15ull;
static uint32_t below(uint32_t n) {
  rng ^= rng >> 12;
  rng ^= rng << 25;
  rng ^= rng >> 27;
  return (uint32_t)((rng * 0x2545F4914F6CDD1Dull) >> 33) % n;
}

/* ---- What the process holds ---- */

static long long resident_kib(void) {
  long long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == NULL) return -1;
  if (fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static int thread_count(void) {
  int n = 0;
  struct dirent* e;
  DIR* d = opendir("/proc/self/task");
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

/* Names every thread of the process on standard error (the leftovers' names tell whose they are).
 */
static void list_threads(void) {
  struct dirent* e;
  DIR* d = opendir("/proc/self/task");
  if (d == NULL) return;
  while ((e = readdir(d)) != NULL) {
    char path[300], name[64] = "?";
    FILE* f;
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    f = fopen(path, "r");
    if (f != NULL) {
      if (fgets(name, sizeof name, f) == NULL) strcpy(name, "?\n");
      fclose(f);
    }
    fprintf(stderr, "soak: thread %s: %s", e->d_name, name);
  }
  closedir(d);
}

static void pause_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* The engine's threads end on their own once every handle that reaches them is gone; this
 * waits (at most ten seconds) for the count to come back to `want`. */
static int threads_settle(int want) {
  int i, n = thread_count();
  for (i = 0; i < 1000 && n > want; ++i) {
    pause_ms(10);
    n = thread_count();
  }
  return n;
}

/* ---- One engine ---- */

typedef struct Engine {
  VexilGl* gl;
  VexilNotifier* notifier;
  VexilRenderer* renderer;
  VexilRenderApiSender* sender;
  VexilRenderApi* api;
  VexilDocumentId* document;
  VexilPipelineId* pipeline;
} Engine;

static void engine_start(Engine* e, VexilHostContext* context, int picture_caching) {
  VexilRendererOptions* options = vexil_renderer_options_default();
  if (picture_caching) soak_enable_picture_caching(options);
  e->gl = soak_counting_gl(context);
  e->notifier = vexil_notifier_simple_create();
  e->renderer = vexil_renderer_null();
  e->sender = vexil_render_api_sender_null();
  vexil_init(e->gl, e->notifier, options, kSide, kSide, e->renderer, e->sender);
  vexil_renderer_options_drop(options);
  if (!vexil_renderer_is_ready(e->renderer)) fail("%sthe engine did not start (%lld)", "", 0);
  e->api = vexil_render_api_sender_create_api(e->sender);
  e->document = vexil_api_add_document(e->api, kSide, kSide, 0);
  vexil_api_set_document_view(e->api, e->document, 0, 0, kSide, kSide, 1.0f);
  e->pipeline = vexil_pipeline_id_new(0, 1);
}

static VexilDisplayListBuilder* build_list(const Engine* e, float scroll);

/* Frees everything. With `renderer_first` the renderer goes first and the API handle then sends
 * one more frame, which the engine must drop without ending the process. */
static void engine_stop(Engine* e, int renderer_first) {
  if (renderer_first) {
    VexilTransaction* txn = vexil_transaction_create();
    VexilEpoch* epoch = vexil_epoch_new(UINT32_MAX);
    VexilDisplayListBuilder* builder = build_list(e, 0);
    vexil_renderer_deinit(e->renderer);
    vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, kSide, kSide, builder, false);
    vexil_transaction_set_root_pipeline(txn, e->pipeline);
    vexil_transaction_generate_frame(txn);
    vexil_api_send_transaction(e->api, e->document, txn);
    vexil_transaction_drop(txn);
    vexil_display_list_builder_drop(builder);
    vexil_epoch_drop(epoch);
  }
  vexil_api_delete_document(e->api, e->document);
  vexil_pipeline_id_drop(e->pipeline);
  vexil_document_id_drop(e->document);
  vexil_render_api_drop(e->api);
  if (!renderer_first) vexil_renderer_deinit(e->renderer);
  vexil_render_api_sender_drop(e->sender);
  vexil_notifier_simple_drop(e->notifier);
  vexil_host_gl_drop(e->gl);
  memset(e, 0, sizeof *e);
}

/* Sends the transaction with a frame request and waits (at most ten seconds) for the frame,
 * then renders it. */
static void engine_frame(Engine* e, VexilTransaction* txn, long long frame) {
  int i;
  vexil_transaction_generate_frame(txn);
  vexil_notifier_simple_set_ready(e->notifier, false);
  vexil_api_send_transaction(e->api, e->document, txn);
  vexil_transaction_drop(txn);
  for (i = 0; i < 10000 && !vexil_notifier_simple_is_ready(e->notifier); ++i) pause_ms(1);
  if (!vexil_notifier_simple_is_ready(e->notifier))
    fail("%sno frame arrived at frame %lld", "", frame);
  vexil_renderer_update(e->renderer);
  vexil_renderer_render(e->renderer, kSide, kSide);
}

/* ---- Content ---- */

typedef enum { ITEM_RECT, ITEM_IMAGE, ITEM_GRADIENT, ITEM_BORDER, ITEM_SHADOW, ITEM_KINDS } Kind;

typedef struct Item {
  Kind kind;
  float x, y, w, h, vx, vy;
  float r, g, b;
  int image;
} Item;

static Item items[kMaxItems];
static int item_count = 0;
static VexilImageKey* image_keys[kImages];

static void add_item(void) {
  Item* it;
  if (item_count == kMaxItems) return;
  it = &items[item_count++];
  it->kind = (Kind)below(ITEM_KINDS);
  it->w = 8.0f + (float)below(80);
  it->h = 8.0f + (float)below(80);
  it->x = (float)below(kSide);
  it->y = (float)below(kContentHeight);
  it->vx = ((float)below(9) - 4.0f) * 0.5f;
  it->vy = ((float)below(9) - 4.0f) * 0.5f;
  it->r = (float)below(256) / 255.0f;
  it->g = (float)below(256) / 255.0f;
  it->b = (float)below(256) / 255.0f;
  it->image = (int)below(kImages);
}

static void remove_item(void) {
  uint32_t gone;
  if (item_count == 0) return;
  gone = below((uint32_t)item_count);
  items[gone] = items[--item_count];
}

static void move_items(void) {
  int i;
  for (i = 0; i < item_count; ++i) {
    Item* it = &items[i];
    it->x += it->vx;
    it->y += it->vy;
    if (it->x < -it->w || it->x > kSide) it->vx = -it->vx;
    if (it->y < -it->h || it->y > kContentHeight) it->vy = -it->vy;
  }
}

static void push_item(VexilDisplayListBuilder* b, VexilCommonItemProperties* props,
                      const Item* it) {
  const float bounds[4] = {it->x, it->y, it->w, it->h};
  vexil_common_item_properties_set_clip_rect(props, it->x - 4, it->y - 4, it->w + 8, it->h + 8);
  switch (it->kind) {
    case ITEM_RECT: vexil_display_list_push_rect(b, props, it->r, it->g, it->b, 1.0f); break;
    case ITEM_IMAGE: {
      VexilColor* white = vexil_color_new(1, 1, 1, 1);
      vexil_display_list_push_image(b, props, bounds, VEXIL_IMAGE_RENDERING_AUTO,
                                    VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, image_keys[it->image],
                                    white);
      vexil_color_drop(white);
      break;
    }
    case ITEM_GRADIENT: {
      const float start[2] = {0, 0}, end[2] = {it->w, it->h}, tile[2] = {it->w, it->h};
      const float spacing[2] = {0, 0};
      VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
      VexilLinearGradient* gradient;
      vexil_gradient_stop_vector_add(stops, 0, it->r, it->g, it->b, 1);
      vexil_gradient_stop_vector_add(stops, 1, it->b, it->r, it->g, 1);
      gradient =
          vexil_display_list_create_linear_gradient(b, start, end, stops, VEXIL_EXTEND_MODE_CLAMP);
      vexil_display_list_push_linear_gradient(b, props, bounds, gradient, tile, spacing);
      vexil_linear_gradient_drop(gradient);
      vexil_gradient_stop_vector_drop(stops);
      break;
    }
    case ITEM_BORDER: {
      const float widths[4] = {3, 3, 3, 3};
      VexilNormalBorder* border =
          vexil_normal_border_uniform(it->r, it->g, it->b, 1, VEXIL_BORDER_STYLE_SOLID, 6);
      vexil_display_list_push_normal_border(b, props, bounds, widths, border);
      vexil_normal_border_drop(border);
      break;
    }
    case ITEM_SHADOW: {
      VexilLayoutVector offset = {2, 3};
      VexilLayoutVector* offset_value = &offset;
      VexilColor* color = vexil_color_new(it->r, it->g, it->b, 0.75f);
      VexilBorderRadius* radius = vexil_border_radius_uniform(4);
      vexil_common_item_properties_set_clip_rect(props, it->x - 16, it->y - 16, it->w + 32,
                                                 it->h + 32);
      vexil_display_list_push_box_shadow(b, props, it->x, it->y, it->w, it->h, &offset_value, color,
                                         4, 1, radius, VEXIL_BOX_SHADOW_CLIP_MODE_OUTSET);
      vexil_border_radius_drop(radius);
      vexil_color_drop(color);
      break;
    }
    case ITEM_KINDS: break;
  }
}

/* The display list of one frame: a background, then the items inside a reference frame that
 * moves them up by the scroll offset. */
static VexilDisplayListBuilder* build_list(const Engine* e, float scroll) {
  VexilDisplayListBuilder* b =
      vexil_display_list_builder_create(e->pipeline, kSide, kContentHeight);
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  VexilSpatialId* root = vexil_spatial_id_root_scroll_node(e->pipeline);
  VexilClipId* clip = vexil_clip_id_root(e->pipeline);
  static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float origin[2] = {0, -scroll};
  VexilSpatialId* scrolled;
  int i;
  vexil_common_item_properties_set_spatial_id(props, root);
  vexil_common_item_properties_set_clip_id(props, clip);
  vexil_common_item_properties_set_clip_rect(props, 0, 0, kSide, kSide);
  vexil_display_list_push_rect(b, props, 0.9f, 0.9f, 0.85f, 1.0f);
  scrolled = vexil_display_list_builder_push_reference_frame_transform_value(
      b, origin, root, VEXIL_TRANSFORM_STYLE_FLAT, identity);
  vexil_common_item_properties_set_spatial_id(props, scrolled);
  for (i = 0; i < item_count; ++i) push_item(b, props, &items[i]);
  vexil_display_list_builder_pop_reference_frame(b);
  vexil_spatial_id_drop(scrolled);
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(root);
  vexil_common_item_properties_drop(props);
  return b;
}

/* A host-made owned byte array of `bytes` bytes of one value. */
static HamperArray** pixel_array(size_t bytes, int value) {
  HamperArray** cell = malloc(sizeof *cell);
  HamperArray* array = malloc(sizeof *array);
  if (cell == NULL || array == NULL) fail("%sout of memory (%lld)", "", 0);
  array->data = malloc(bytes);
  if (array->data == NULL) fail("%sout of memory (%lld)", "", 0);
  memset(array->data, value, bytes);
  array->length = bytes;
  array->capacity = bytes;
  array->owned = true;
  *cell = array;
  return cell;
}

/* Adds (update 0) or updates the image under the key: the whole image, or a band of rows. */
static void put_image(VexilTransaction* txn, VexilImageKey* key, int update, int value) {
  const size_t row = (size_t)kImageSide * 4;
  VexilImageDescriptor* d = vexil_image_descriptor_default();
  int32_t y = update ? (int32_t)below(kImageSide - 8) : 0;
  int32_t rows = update ? 8 : kImageSide;
  HamperArray** bytes = pixel_array(row * kImageSide, value);
  VexilImageData* data = vexil_image_data_new_raw(bytes);
  free(bytes);
  vexil_image_descriptor_set_format(d, VEXIL_IMAGE_FORMAT_BGRA8);
  vexil_image_descriptor_set_size(d, kImageSide, kImageSide);
  if (update)
    vexil_transaction_update_image(txn, key, d, data, 0, y, kImageSide, rows);
  else
    vexil_transaction_add_image(txn, key, d, data, 0);
  vexil_image_data_drop(data);
  vexil_image_descriptor_drop(d);
}

static void start_items(void) {
  rng = 0x9E3779B97F4A7C15ull;
  item_count = 0;
  while (item_count < kItems) add_item();
}

/* One frame of churn. The content repeats every kPeriod frames (the same items, moves, zoom,
 * scroll and pixels; only the image keys are new), so that samples taken at the ends of periods
 * compare the engine in the same state and any growth between them is the engine's own. */
static void soak_frame(Engine* e, long long frame) {
  const long long t = frame % kPeriod;
  VexilTransaction* txn = vexil_transaction_create();
  VexilEpoch* epoch = vexil_epoch_new((uint32_t)frame + 1);
  const float scroll = (float)(t * 3 % (kContentHeight - kSide));
  VexilDisplayListBuilder* builder;
  int i, n = 1 + (int)below(3);
  if (t == 0) start_items();
  for (i = 0; i < n; ++i) remove_item();
  for (i = 0; i < n; ++i) add_item();
  move_items();

  /* one image changes every frame; every 100 frames one goes and another takes its place */
  if (t % 100 == 99) {
    int k = (int)(t / 100 % kImages);
    vexil_transaction_delete_image(txn, image_keys[k]);
    vexil_image_key_drop(image_keys[k]);
    image_keys[k] = vexil_api_generate_image_key(e->api);
    put_image(txn, image_keys[k], 0, (int)below(256));
  } else {
    put_image(txn, image_keys[t % kImages], 1, (int)below(256));
  }

  builder = build_list(e, scroll);
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, kSide, kSide, builder, false);
  vexil_display_list_builder_drop(builder);
  vexil_transaction_set_root_pipeline(txn, e->pipeline);
  vexil_transaction_set_pinch_zoom(txn, 1.0f + 0.25f * (float)sin((double)t * kTurn / 250.0));
  if (t % 250 == 0) vexil_transaction_set_page_zoom(txn, t % 500 == 0 ? 1.0f : 1.25f);
  vexil_transaction_set_pan(txn, (int32_t)(t % 8) - 4, (int32_t)(t % 5) - 2);
  vexil_epoch_drop(epoch);
  engine_frame(e, txn, frame);
}

static void start_content(Engine* e) {
  VexilTransaction* txn = vexil_transaction_create();
  int k;
  item_count = 0;
  for (k = 0; k < kImages; ++k) {
    image_keys[k] = vexil_api_generate_image_key(e->api);
    put_image(txn, image_keys[k], 0, 64 * k);
  }
  start_items();
  vexil_api_send_transaction(e->api, e->document, txn);
  vexil_transaction_drop(txn);
}

static void stop_content(void) {
  int k;
  for (k = 0; k < kImages; ++k) {
    vexil_image_key_drop(image_keys[k]);
    image_keys[k] = NULL;
  }
}

/* The frame of one start-up: an image, drawn, and a translucent rectangle over it. */
static void cycle_frame(Engine* e, long long cycle) {
  VexilTransaction* txn = vexil_transaction_create();
  VexilEpoch* epoch = vexil_epoch_new((uint32_t)cycle + 1);
  VexilDisplayListBuilder* b = vexil_display_list_builder_create(e->pipeline, kSide, kSide);
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  VexilSpatialId* root = vexil_spatial_id_root_scroll_node(e->pipeline);
  VexilClipId* clip = vexil_clip_id_root(e->pipeline);
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  const float bounds[4] = {16, 16, 128, 128};
  put_image(txn, image_keys[0], 0, (int)(cycle % 256));
  vexil_common_item_properties_set_spatial_id(props, root);
  vexil_common_item_properties_set_clip_id(props, clip);
  vexil_common_item_properties_set_clip_rect(props, 16, 16, 128, 128);
  vexil_display_list_push_image(b, props, bounds, VEXIL_IMAGE_RENDERING_AUTO,
                                VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, image_keys[0], white);
  vexil_common_item_properties_set_clip_rect(props, 64, 64, 128, 96);
  vexil_display_list_push_rect(b, props, 0.2f, 0.5f, 0.9f, 0.5f);
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, kSide, kSide, b, false);
  vexil_transaction_set_root_pipeline(txn, e->pipeline);
  vexil_display_list_builder_drop(b);
  vexil_color_drop(white);
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(root);
  vexil_common_item_properties_drop(props);
  vexil_epoch_drop(epoch);
  engine_frame(e, txn, cycle);
}

/* ---- The run ---- */

typedef struct Sample {
  long long at, rss_kib, gl_objects;
  unsigned long long gpu_bytes;
} Sample;

enum { kMaxSamples = 1024 };

typedef struct Series {
  const char* name; /* "frame" or "cycle" */
  const char* mode; /* "caching off", "default options", ... */
  Sample samples[kMaxSamples];
  int count;
} Series;

static void take_sample(Series* series, long long at) {
  Sample s;
  soak_trim_heap();
  s.at = at;
  s.rss_kib = resident_kib();
  s.gpu_bytes = (unsigned long long)soak_gl_bytes();
  s.gl_objects = (long long)soak_gl_live_objects();
  printf("soak: %s, %s %6lld: rss %8lld KiB, gpu %10llu bytes, gl objects %5lld\n", series->mode,
         series->name, s.at, s.rss_kib, s.gpu_bytes, s.gl_objects);
  fflush(stdout);
  if (series->count < kMaxSamples) series->samples[series->count++] = s;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* The median of values[from, to). */
static double median(const double* values, int from, int to) {
  double sorted[kMaxSamples];
  const int n = to - from;
  if (n <= 0) return 0;
  memcpy(sorted, values + from, (size_t)n * sizeof *sorted);
  qsort(sorted, (size_t)n, sizeof *sorted, compare_doubles);
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

static double growth(double from, double to) { return from > 0 ? (to - from) / from : 0; }

/* Judges one quantity of the samples taken at or after `from`: the median of their last third
 * against the median of their first third, and with `baseline_limit` > 0 also against the first
 * of them. Prints the figures; returns 0 when a limit is crossed. */
static int judge(const Series* series, long long from, const char* what, int gpu, double limit,
                 double baseline_limit) {
  double values[kMaxSamples];
  int i, n = 0, third, ok = 1;
  double first, last;
  for (i = 0; i < series->count; ++i) {
    const Sample* s = &series->samples[i];
    if (s->at >= from) values[n++] = gpu ? (double)s->gpu_bytes : (double)s->rss_kib;
  }
  if (n < 3) {
    printf("soak: %s: %d samples from %s %lld, too few to judge\n", series->mode, n, series->name,
           from);
    return 0;
  }
  third = n / 3;
  first = median(values, 0, third);
  last = median(values, n - third, n);
  printf(
      "soak: %s: %s from %s %lld: median of the first third %.0f, of the last third %.0f "
      "(%+.2f %%)",
      series->mode, what, series->name, from, first, last, 100 * growth(first, last));
  if (growth(first, last) >= limit) ok = 0;
  if (baseline_limit > 0) {
    printf(", %+.2f %% over %s %lld", 100 * growth(values[0], last), series->name, from);
    if (growth(values[0], last) >= baseline_limit) ok = 0;
  }
  printf("%s\n", ok ? "" : ": GROWS");
  return ok;
}

static int judge_series(const Series* series, long long from, double limit, double baseline_limit) {
  int ok = judge(series, from, "rss", 0, limit, baseline_limit);
  ok &= judge(series, from, "gpu bytes", 1, limit, baseline_limit);
  return ok;
}

static Series series_of[4];

int main(int argc, char** argv) {
  long long frames = 10000, cycles = 200, every = 1000, cycle_every = 10, flat_from = -1;
  long long cycles_from = -1, f;
  int i, mode, baseline_threads, threads, ok = 1;
  char live[256];
  VexilHostContext* context;
  Engine e;
  for (i = 1; i < argc; ++i) {
    long long* dst = NULL;
    if (strcmp(argv[i], "--frames") == 0) dst = &frames;
    if (strcmp(argv[i], "--cycles") == 0) dst = &cycles;
    if (strcmp(argv[i], "--every") == 0) dst = &every;
    if (strcmp(argv[i], "--cycle-every") == 0) dst = &cycle_every;
    if (strcmp(argv[i], "--check-flat") == 0) dst = &flat_from;
    if (strcmp(argv[i], "--check-cycles") == 0) dst = &cycles_from;
    if (dst == NULL || i + 1 == argc) {
      fprintf(stderr,
              "usage: %s [--frames N] [--cycles N] [--every N] [--cycle-every N] "
              "[--check-flat FRAME] [--check-cycles CYCLE]\n",
              argv[0]);
      return 2;
    }
    *dst = strtoll(argv[++i], NULL, 10);
  }
  if (every <= 0) every = 1;
  if (cycle_every <= 0) cycle_every = 1;

  context = vexil_host_context_new(VEXIL_HOST_GL, kSide, kSide);
  if (context == NULL) return 1;
  baseline_threads = thread_count();
  printf("soak: %lld frames twice, then %lld start-ups twice; %d threads before the first\n",
         frames, cycles, baseline_threads);

  /* Frames with picture caching off, then on. */
  for (mode = 0; mode < 2; ++mode) {
    Series* series = &series_of[mode];
    series->name = "frame";
    series->mode = mode ? "caching on" : "caching off";
    engine_start(&e, context, mode);
    start_content(&e);
    for (f = 0; f < frames; ++f) {
      soak_frame(&e, f);
      if ((f + 1) % every == 0) take_sample(series, f + 1);
    }
    engine_stop(&e, 0);
    stop_content();
    threads = threads_settle(baseline_threads);
    soak_gl_describe_live(live, sizeof live);
    printf("soak: after the frames (%s): gl objects alive: %s; threads %d\n", series->mode, live,
           threads);
  }

  /* Start-ups and shut-downs on the same context, with the default options, then with picture
   * caching on. */
  item_count = 0;
  for (mode = 0; mode < 2; ++mode) {
    Series* series = &series_of[2 + mode];
    series->name = "cycle";
    series->mode = mode ? "start-ups, caching on" : "start-ups, default options";
    for (f = 0; f < cycles; ++f) {
      engine_start(&e, context, mode);
      image_keys[0] = vexil_api_generate_image_key(e.api);
      cycle_frame(&e, f);
      engine_stop(&e, (int)(f % 2));
      vexil_image_key_drop(image_keys[0]);
      image_keys[0] = NULL;
      /* Measured once the engine's threads have ended: until then they still hold their
       * stacks and their last scene. */
      if ((f + 1) % cycle_every == 0) {
        threads_settle(baseline_threads);
        take_sample(series, f + 1);
      }
    }
  }
  threads = threads_settle(baseline_threads);
  soak_gl_describe_live(live, sizeof live);
  printf("soak: after %lld start-ups: gl objects alive: %s; threads %d (%d before); rss %lld KiB\n",
         2 * cycles, live, threads, baseline_threads, resident_kib());

  if (soak_gl_live_objects() != 0)
    fail("GL objects alive after the last shut-down: %s%lld", live, 0);
  if (threads > baseline_threads) {
    char text[64];
    list_threads();
    snprintf(text, sizeof text, "%d", threads - baseline_threads);
    fail("%s threads left behind (%lld)", text, threads);
  }
  if (flat_from >= 0) {
    for (mode = 0; mode < 2; ++mode) ok &= judge_series(&series_of[mode], flat_from, 0.03, 0);
  }
  if (cycles_from >= 0) {
    for (mode = 2; mode < 4; ++mode) ok &= judge_series(&series_of[mode], cycles_from, 0.03, 0.05);
  }
  if (!ok) fail("%smemory grows (see the lines marked GROWS) (%lld)", "", 0);
  vexil_host_context_free(context);
  printf("soak: clean\n");
  return 0;
}
