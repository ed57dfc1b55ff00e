/*
 * Runs a headless engine for the C tests, from start-up through drawn frames to teardown. Starting
 * fills a HostEngine whose handles the sending, waiting and drawing steps share, so it has to come
 * first and stopping last. A frame goes out as a transaction, the notifier is polled until it
 * reports ready, and only then is the renderer updated, rendered and read back.
 */
#include "host_engine.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

bool host_engine_start(HostEngine* e, VexilHostContext* context, int32_t width, int32_t height) {
  VexilRendererOptions* options = vexil_renderer_options_default();
  e->context = context;
  e->width = width;
  e->height = height;
  /* The surface takes the frame's size before vexil_init is given the same width and height. */
  vexil_host_context_resize(context, width, height);
  e->gl = vexil_host_context_gl(context);
  e->notifier = vexil_notifier_simple_create();
  e->renderer = vexil_renderer_null();
  e->sender = vexil_render_api_sender_null();
  vexil_init(e->gl, e->notifier, options, (uint32_t)width, (uint32_t)height, e->renderer,
             e->sender);
  /* Start-up consumes the options only when it succeeds, yet the handle itself is still owned
     here, so it is dropped either way. */
  vexil_renderer_options_drop(options);
  e->api = vexil_render_api_sender_create_api(e->sender);
  e->document = vexil_api_add_document(e->api, width, height, 0);
  vexil_api_set_document_view(e->api, e->document, 0, 0, width, height, 1.0f);
  e->pipeline = vexil_pipeline_id_new(0, 1);
  e->root_spatial = vexil_spatial_id_root_scroll_node(e->pipeline);
  e->root_clip = vexil_clip_id_root(e->pipeline);
  /* The result is judged only here, after every field has been set; a false return still leaves
     handles that host_engine_stop has to release. */
  return vexil_renderer_is_ready(e->renderer) && e->api != NULL && e->document != NULL;
}

void host_engine_stop(HostEngine* e) {
  vexil_clip_id_drop(e->root_clip);
  vexil_spatial_id_drop(e->root_spatial);
  vexil_pipeline_id_drop(e->pipeline);
  vexil_document_id_drop(e->document);
  vexil_render_api_drop(e->api);
  vexil_renderer_deinit(e->renderer);
  vexil_render_api_sender_drop(e->sender);
  vexil_notifier_simple_drop(e->notifier);
  vexil_host_gl_drop(e->gl);
  /* The context is borrowed, so it is not freed but put back to the 64 x 64 that host_engine_main
     created it with, ready for the next start. */
  vexil_host_context_resize(e->context, 64, 64);
}

/* The caller keeps ownership of txn and builder and drops both afterwards. */
void host_engine_send_list(HostEngine* e, VexilTransaction* txn, VexilDisplayListBuilder* builder) {
  VexilEpoch* epoch = vexil_epoch_new(1);
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, (float)e->width, (float)e->height,
                                     builder, false);
  vexil_epoch_drop(epoch);
  vexil_transaction_set_root_pipeline(txn, e->pipeline);
  vexil_transaction_generate_frame(txn);
  vexil_api_send_transaction(e->api, e->document, txn);
}

bool host_engine_wait_for_frame(const HostEngine* e) {
  int i;
  /* Up to 5000 pauses of 1 ms bound the wait to roughly five seconds, so a frame that never comes
     cannot hang the tests. */
  for (i = 0; i < 5000 && !vexil_notifier_simple_is_ready(e->notifier); ++i) {
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  /* Asking again counts a frame that arrived during the last pause. */
  return vexil_notifier_simple_is_ready(e->notifier);
}

bool host_engine_draw(HostEngine* e, VexilTransaction* txn, VexilDisplayListBuilder* builder,
                      HamperArray** pixels) {
  VexilHostSize** size = vexil_host_size_new();
  VexilHostSize read;
  host_engine_send_list(e, txn, builder);
  host_engine_wait_for_frame(e);
  vexil_renderer_update(e->renderer);
  vexil_renderer_render(e->renderer, (uint32_t)e->width, (uint32_t)e->height);
  vexil_renderer_read_all_pixels_rgba8(e->renderer, pixels, size);
  read = vexil_host_size_get(size);
  vexil_host_size_drop(size);
  /* Widening before multiplying keeps the byte count out of int arithmetic; 800 x 600 needs
     1920000 bytes at four per pixel. */
  return read.width == e->width && read.height == e->height &&
         (*pixels)->length == (size_t)e->width * (size_t)e->height * 4;
}

VexilCommonItemProperties* host_props_new(float x, float y, float w, float h,
                                          VexilSpatialId* spatial, VexilClipId* clip) {
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_rect(props, x, y, w, h);
  vexil_common_item_properties_set_spatial_id(props, spatial);
  vexil_common_item_properties_set_clip_id(props, clip);
  return props;
}

int host_engine_main(int argc, char** argv, uint32_t* flavour, VexilHostContext** context,
                     int (*run)(void)) {
  int status;
  /* Without --es as the first argument the caller's preset flavour stands. */
  if (argc > 1 && strcmp(argv[1], "--es") == 0) *flavour = VEXIL_HOST_GLES;
  setenv("VEXIL_LOG", "error", 1);
  *context = vexil_host_context_new(*flavour, 64, 64);
  if (*context == NULL) return 1;
  status = run();
  vexil_host_context_free(*context);
  *context = NULL;
  return status;
}
