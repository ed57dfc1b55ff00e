/* A host written in C: starts the engine on a headless context, sends one display list of three
 * rectangles, waits for the frame, renders it, reads it back and writes c_host.png in the working
 * directory. Everything it makes it frees, in the order the header asks. `--es` uses GL ES 3. */
#define _POSIX_C_SOURCE 200809L

#include <vexil_host.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

enum { kWidth = 800, kHeight = 600 };

static void push_rect(VexilDisplayListBuilder* builder, VexilSpatialId* spatial, VexilClipId* clip,
                      float x, float y, float w, float h, float r, float g, float b) {
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_rect(props, x, y, w, h);
  vexil_common_item_properties_set_spatial_id(props, spatial);
  vexil_common_item_properties_set_clip_id(props, clip);
  vexil_display_list_push_rect(builder, props, r, g, b, 1.0f);
  vexil_common_item_properties_drop(props);
}

/* Waits (at most five seconds) until the notifier reports a frame. */
static bool wait_for_frame(VexilNotifier* notifier) {
  int i;
  for (i = 0; i < 5000; ++i) {
    struct timespec pause = {0, 1000000};
    if (vexil_notifier_simple_is_ready(notifier)) return true;
    nanosleep(&pause, NULL);
  }
  return false;
}

int main(int argc, char** argv) {
  const uint32_t kind = argc > 1 && strcmp(argv[1], "--es") == 0 ? VEXIL_HOST_GLES : VEXIL_HOST_GL;
  VexilHostContext* context = vexil_host_context_new(kind, kWidth, kHeight);
  VexilGl* gl;
  VexilNotifier* notifier;
  VexilRendererOptions* options;
  VexilRenderer* renderer;
  VexilRenderApiSender* sender;
  VexilRenderApi* api;
  VexilDocumentId* document;
  VexilPipelineId* pipeline;
  VexilSpatialId* spatial;
  VexilClipId* clip;
  VexilDisplayListBuilder* builder;
  VexilTransaction* txn;
  VexilEpoch* epoch;
  HamperArray** pixels;
  VexilHostSize** size;
  VexilHostSize read;
  int status = 1;
  if (context == NULL) return 1;

  gl = vexil_host_context_gl(context);
  notifier = vexil_notifier_simple_create();
  options = vexil_renderer_options_default();
  renderer = vexil_renderer_null();
  sender = vexil_render_api_sender_null();
  vexil_init(gl, notifier, options, kWidth, kHeight, renderer, sender);
  vexil_renderer_options_drop(options);
  if (!vexil_renderer_is_ready(renderer)) goto done;

  api = vexil_render_api_sender_create_api(sender);
  document = vexil_api_add_document(api, kWidth, kHeight, 0);
  vexil_api_set_document_view(api, document, 0, 0, kWidth, kHeight, 1.0f);

  pipeline = vexil_pipeline_id_new(0, 1);
  spatial = vexil_spatial_id_root_scroll_node(pipeline);
  clip = vexil_clip_id_root(pipeline);
  builder = vexil_display_list_builder_create(pipeline, kWidth, kHeight);
  push_rect(builder, spatial, clip, 0, 0, kWidth, kHeight, 0.95f, 0.95f, 0.9f);
  push_rect(builder, spatial, clip, 100, 100, 300, 200, 0.8f, 0.2f, 0.2f);
  push_rect(builder, spatial, clip, 300, 250, 350, 250, 0.2f, 0.4f, 0.8f);

  txn = vexil_transaction_create();
  epoch = vexil_epoch_new(1);
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, kWidth, kHeight, builder, false);
  vexil_transaction_set_root_pipeline(txn, pipeline);
  vexil_transaction_generate_frame(txn);
  vexil_api_send_transaction(api, document, txn);

  pixels = vexil_host_byte_array_new();
  size = vexil_host_size_new();
  if (wait_for_frame(notifier)) {
    vexil_renderer_update(renderer);
    vexil_renderer_render(renderer, kWidth, kHeight);
    vexil_renderer_read_all_pixels_rgba8(renderer, pixels, size);
    read = vexil_host_size_get(size);
    if ((*pixels)->length == (size_t)read.width * (size_t)read.height * 4 && read.width > 0 &&
        vexil_host_write_png("c_host.png", (*pixels)->data, read.width, read.height)) {
      printf("c_host: wrote c_host.png (%d x %d)\n", read.width, read.height);
      status = 0;
    }
  } else {
    fprintf(stderr, "c_host: no frame arrived\n");
  }

  vexil_host_size_drop(size);
  vexil_host_byte_array_drop(pixels);
  vexil_epoch_drop(epoch);
  vexil_transaction_drop(txn);
  vexil_display_list_builder_drop(builder);
  vexil_clip_id_drop(clip);
  vexil_spatial_id_drop(spatial);
  vexil_pipeline_id_drop(pipeline);
  vexil_document_id_drop(document);
  vexil_render_api_drop(api);

done:
  vexil_renderer_deinit(renderer);
  vexil_render_api_sender_drop(sender);
  vexil_notifier_simple_drop(notifier);
  vexil_host_gl_drop(gl);
  vexil_host_context_free(context);
  return status;
}
