/* Engine start-up and the renderer functions as a C host calls them, on a headless context of the
 * host-side library: the handles that do nothing when null or empty, and vexil_init without a
 * notifier. Every case frees what it made; the program runs under LeakSanitizer. */
#include <vexil_host.h>

#include "c_host_harness.h"
#include "support/host_engine.h"

static VexilHostContext* context;

/* The version line goes to standard output; read it back through a file. */
static char stdout_text[512];
static FILE* stdout_file;

static void stdout_capture_begin(int* saved) {
  fflush(stdout);
  *saved = dup(1);
  stdout_file = tmpfile();
  dup2(fileno(stdout_file), 1);
}

static void stdout_capture_end(int saved) {
  size_t n;
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fseek(stdout_file, 0, SEEK_SET);
  n = fread(stdout_text, 1, sizeof stdout_text - 1, stdout_file);
  stdout_text[n] = '\0';
  fclose(stdout_file);
}

static uint64_t library_is_loaded(void) { return vexil_test(); }

/* Every renderer function given NULL: nothing happens and each result is its default. */
static uint64_t null_renderer_handles(void) {
  VexilHostSize** size = vexil_host_size_new();
  HamperArray** pixels = vexil_host_byte_array_new();
  uint64_t ok = 1;
  VexilHostSize read;
  vexil_renderer_update(NULL);
  vexil_renderer_get_device_size(NULL, size);
  vexil_renderer_get_device_size(NULL, NULL);
  vexil_renderer_read_all_pixels_rgba8(NULL, pixels, size);
  ok &= vexil_renderer_get_optimal_texture_stride_alignment(NULL) == 0;
  ok &= vexil_renderer_flush_pipeline_info(NULL) == NULL;
  ok &= !vexil_renderer_is_ready(NULL);
  vexil_renderer_deinit(NULL);
  read = vexil_host_size_get(size);
  ok &= read.width == 0 && read.height == 0;
  ok &= (*pixels)->length == 0 && (*pixels)->data == NULL;
  /* The handler function takes the renderer strictly. */
  ok &= vexil_renderer_register_external_image_handler(NULL) == NULL;
  vexil_host_byte_array_drop(pixels);
  vexil_host_size_drop(size);
  return ok;
}

/* An empty renderer handle: getters give their defaults, deinit frees only the cell. */
static uint64_t empty_renderer_handle(void) {
  VexilRenderer* renderer = vexil_renderer_null();
  uint64_t ok = !vexil_renderer_is_ready(renderer);
  ok &= vexil_renderer_register_external_image_handler(renderer) == NULL;
  vexil_renderer_deinit(renderer);
  return ok;
}

/* Without a notifier vexil_init prints the version line and stops: the options stay full (a flag
 * can still be inserted without a complaint) and both out-handles stay empty. */
static uint64_t init_without_a_notifier(void) {
  VexilGl* gl = vexil_host_context_gl(context);
  VexilRendererOptions* options = vexil_renderer_options_default();
  VexilRenderer* renderer = vexil_renderer_null();
  VexilRenderApiSender* sender = vexil_render_api_sender_null();
  VexilRenderApi* api;
  uint64_t ok = 1;
  int saved;
  stdout_capture_begin(&saved);
  vexil_init(gl, NULL, options, 64, 64, renderer, sender);
  stdout_capture_end(saved);
  ok &= strncmp(stdout_text, "OpenGL version ", 15) == 0;
  ok &= stdout_text[strlen(stdout_text) - 1] == '\n';
  ok &= !vexil_renderer_is_ready(renderer);
  vexil_renderer_options_debug_flags_insert(options, VEXIL_DEBUG_FLAG_GPU_TIME_QUERIES);
  /* An empty sender makes no API handle: one line of standard error. */
  api = vexil_render_api_sender_create_api(sender);
  ok &= api == NULL;
  vexil_render_api_sender_drop(sender);
  vexil_renderer_deinit(renderer);
  vexil_renderer_options_drop(options);
  vexil_host_gl_drop(gl);
  return ok;
}

/* A start size beyond the signed 32-bit range is refused before the options are taken. */
static uint64_t init_refuses_an_oversized_start_size(void) {
  VexilGl* gl = vexil_host_context_gl(context);
  VexilRendererOptions* options = vexil_renderer_options_default();
  VexilNotifier* notifier = vexil_notifier_simple_create();
  VexilRenderer* renderer = vexil_renderer_null();
  VexilRenderApiSender* sender = vexil_render_api_sender_null();
  uint64_t ok;
  int saved;
  stdout_capture_begin(&saved);
  vexil_init(gl, notifier, options, 800, 0x80000000u, renderer, sender);
  stdout_capture_end(saved);
  ok = !vexil_renderer_is_ready(renderer);
  vexil_renderer_options_debug_flags_insert(options, VEXIL_DEBUG_FLAG_GPU_SAMPLE_QUERIES);
  vexil_render_api_sender_drop(sender);
  vexil_renderer_deinit(renderer);
  vexil_notifier_simple_drop(notifier);
  vexil_renderer_options_drop(options);
  vexil_host_gl_drop(gl);
  return ok;
}

/* The whole life of a renderer short of drawing: options with flags, vexil_init, the getters,
 * the handler, deinit. The options are consumed: inserting into them afterwards is a misuse. */
static uint64_t init_and_deinit(void) {
  VexilGl* gl = vexil_host_context_gl(context);
  VexilRendererOptions* options = vexil_renderer_options_default();
  VexilNotifier* notifier = vexil_notifier_simple_create();
  VexilRenderer* renderer = vexil_renderer_null();
  VexilRenderApiSender* sender = vexil_render_api_sender_null();
  VexilHostSize** size = vexil_host_size_new();
  VexilPipelineInfo* info;
  VexilExternalHandler* handler;
  VexilRendererOptions* second = vexil_renderer_options_default();
  VexilHostSize read;
  uint64_t ok = 1;
  int saved;
  vexil_renderer_options_debug_flags_insert(options, VEXIL_DEBUG_FLAG_GPU_TIME_QUERIES);
  vexil_renderer_options_debug_flags_insert(options, VEXIL_DEBUG_FLAG_GPU_SAMPLE_QUERIES);
  stdout_capture_begin(&saved);
  vexil_init(gl, notifier, options, 800, 600, renderer, sender);
  stdout_capture_end(saved);
  ok &= strncmp(stdout_text, "OpenGL version ", 15) == 0;
  ok &= vexil_renderer_is_ready(renderer);
  vexil_renderer_options_debug_flags_insert(options, VEXIL_DEBUG_FLAG_PROFILER_DBG);

  vexil_renderer_update(renderer);
  vexil_renderer_get_device_size(renderer, size);
  read = vexil_host_size_get(size);
  ok &= read.width == 0 && read.height == 0;
  ok &= vexil_renderer_get_optimal_texture_stride_alignment(renderer) > 0;
  info = vexil_renderer_flush_pipeline_info(renderer);
  ok &= info != NULL;
  handler = vexil_renderer_register_external_image_handler(renderer);
  ok &= handler != NULL;

  /* A second start-up into the full handle is refused: its options stay full. */
  stdout_capture_begin(&saved);
  vexil_init(gl, notifier, second, 800, 600, renderer, sender);
  stdout_capture_end(saved);
  ok &= vexil_renderer_is_ready(renderer);
  vexil_renderer_options_debug_flags_insert(second, VEXIL_DEBUG_FLAG_EPOCHS);

  vexil_external_image_handler_drop(handler);
  vexil_pipeline_info_drop(info);
  vexil_host_size_drop(size);
  vexil_renderer_deinit(renderer);
  vexil_render_api_sender_drop(sender);
  vexil_notifier_simple_drop(notifier);
  vexil_renderer_options_drop(options);
  vexil_renderer_options_drop(second);
  vexil_host_gl_drop(gl);
  return ok;
}

/* Start-up, one display list, a frame rendered at 800 x 600 and read back: the device size is
 * (0, 0) before the render and (800, 600) after, and the read-back holds every pixel, the
 * rectangle's red where it was placed. */
static uint64_t render_and_read_back(void) {
  HostEngine e;
  VexilHostSize** size = vexil_host_size_new();
  HamperArray** pixels = vexil_host_byte_array_new();
  VexilCommonItemProperties* props;
  VexilDisplayListBuilder* builder;
  VexilTransaction* txn;
  VexilHostSize read;
  uint64_t ok = 1;
  int saved;
  stdout_capture_begin(&saved);
  host_engine_start(&e, context, 800, 600);
  stdout_capture_end(saved);
  ok &= vexil_renderer_is_ready(e.renderer);

  builder = vexil_display_list_builder_create(e.pipeline, 800, 600);
  props = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_rect(props, 100, 100, 200, 100);
  vexil_common_item_properties_set_spatial_id(props, e.root_spatial);
  vexil_common_item_properties_set_clip_id(props, e.root_clip);
  vexil_display_list_push_rect(builder, props, 1, 0, 0, 1);
  txn = vexil_transaction_create();
  host_engine_send_list(&e, txn, builder);
  ok &= host_engine_wait_for_frame(&e);

  vexil_renderer_update(e.renderer);
  vexil_renderer_get_device_size(e.renderer, size);
  read = vexil_host_size_get(size);
  ok &= read.width == 0 && read.height == 0;
  vexil_renderer_render(e.renderer, 800, 600);
  vexil_renderer_get_device_size(e.renderer, size);
  read = vexil_host_size_get(size);
  ok &= read.width == 800 && read.height == 600;
  vexil_renderer_read_all_pixels_rgba8(e.renderer, pixels, size);
  ok &= (*pixels)->length == 800u * 600u * 4u;
  /* Rows come top row first: (150, 150) lies inside the red rectangle, (50, 50) outside it. */
  if ((*pixels)->length == 800u * 600u * 4u) {
    const uint8_t* inside = (*pixels)->data + (150u * 800u + 150u) * 4u;
    const uint8_t* outside = (*pixels)->data + (50u * 800u + 50u) * 4u;
    ok &= inside[0] == 255 && inside[1] == 0 && inside[2] == 0 && inside[3] == 255;
    ok &= !(outside[0] == 255 && outside[1] == 0 && outside[2] == 0);
  }

  vexil_transaction_drop(txn);
  vexil_display_list_builder_drop(builder);
  vexil_common_item_properties_drop(props);
  vexil_host_byte_array_drop(pixels);
  vexil_host_size_drop(size);
  host_engine_stop(&e);
  return ok;
}

static const Case kCases[] = {
    {"the library is loaded", library_is_loaded, 1, ""},
    {"null renderer handles do nothing", null_renderer_handles, 1, NULL_LINE},
    {"an empty renderer handle is only freed", empty_renderer_handle, 1, EMPTY_LINE},
    {"init without a notifier prints the version only", init_without_a_notifier, 1, EMPTY_LINE},
    {"init refuses an oversized start size", init_refuses_an_oversized_start_size, 1,
     "vexil_init: size 800 x 2147483648 exceeds 2147483647; nothing is done\n"},
    {"init, the getters and deinit", init_and_deinit, 1,
     EMPTY_LINE "[vexil_init] The renderer handle already holds a renderer; free it with "
                "vexil_renderer_deinit first. Nothing was created.\n"},
    {"a frame rendered and read back", render_and_read_back, 1, ""},
};

int main(void) {
  int status;
  /* Only errors reach standard error, so that each case sees its own lines alone. */
  setenv("VEXIL_LOG", "error", 1);
  context = vexil_host_context_new(VEXIL_HOST_GL, 64, 64);
  if (context == NULL) return 1;
  status = run_cases(kCases, sizeof kCases / sizeof kCases[0]);
  vexil_host_context_free(context);
  return status;
}
