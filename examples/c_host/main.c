/* A host written in C: starts the engine on a headless context, sends the gallery (gallery.c: a
 * grid of cells, one kind of item each), waits for the frame, renders it, reads it back and
 * writes c_host.png in the working directory; then sends a transaction with nothing but a pan
 * and a request for a frame, and writes that frame to c_host_panned.png. Everything it makes it
 * frees, in the order the header asks. When a step fails it writes one line naming the step on
 * standard error and exits with status 1. `--es` uses GL ES 3. */
#define _POSIX_C_SOURCE 200809L

#include <vexil_host.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "gallery.h"

enum { kWidth = GALLERY_WIDTH, kHeight = GALLERY_HEIGHT, kPanX = 60, kPanY = 40 };

/* Waits (at most five seconds) until the notifier reports a frame, then lowers its flag for the
 * next one. */
static bool wait_for_frame(VexilNotifier* notifier) {
  int i;
  for (i = 0; i < 5000; ++i) {
    struct timespec pause = {0, 1000000};
    if (vexil_notifier_simple_is_ready(notifier)) {
      vexil_notifier_simple_set_ready(notifier, false);
      return true;
    }
    nanosleep(&pause, NULL);
  }
  return false;
}

/* Waits for the frame, renders it, reads it back and writes it to `path`; NULL when all went
 * well, else the step that failed. */
static const char* draw_to_png(VexilNotifier* notifier, VexilRenderer* renderer, const char* path) {
  HamperArray** pixels = vexil_host_byte_array_new();
  VexilHostSize** size = vexil_host_size_new();
  VexilHostSize read;
  const char* failed = NULL;
  if (pixels == NULL || size == NULL) {
    failed = "making the read-back handles";
  } else if (!wait_for_frame(notifier)) {
    failed = "waiting for the frame";
  } else {
    vexil_renderer_update(renderer);
    vexil_renderer_render(renderer, kWidth, kHeight);
    vexil_renderer_read_all_pixels_rgba8(renderer, pixels, size);
    read = vexil_host_size_get(size);
    if (read.width != kWidth || read.height != kHeight ||
        (*pixels)->length != (size_t)kWidth * kHeight * 4) {
      failed = "reading the frame back";
    } else if (!vexil_host_write_png(path, (*pixels)->data, read.width, read.height)) {
      failed = "writing the PNG file";
    } else {
      printf("c_host: wrote %s (%d x %d)\n", path, read.width, read.height);
    }
  }
  vexil_host_size_drop(size);
  vexil_host_byte_array_drop(pixels);
  return failed;
}

int main(int argc, char** argv) {
  const uint32_t kind = argc > 1 && strcmp(argv[1], "--es") == 0 ? VEXIL_HOST_GLES : VEXIL_HOST_GL;
  VexilHostContext* context = NULL;
  VexilGl* gl = NULL;
  VexilNotifier* notifier = NULL;
  VexilRendererOptions* options = NULL;
  VexilRenderer* renderer = NULL;
  VexilRenderApiSender* sender = NULL;
  VexilRenderApi* api = NULL;
  VexilDocumentId* document = NULL;
  VexilPipelineId* pipeline = NULL;
  VexilDisplayListBuilder* builder = NULL;
  VexilTransaction* txn = NULL;
  VexilTransaction* pan = NULL;
  VexilEpoch* epoch = NULL;
  const char* failed = NULL;

  /* Start-up: a context, its GL handle, a notifier to poll, and the renderer with its API
   * sender. vexil_init consumes the options; their emptied handle is still ours to drop. */
  context = vexil_host_context_new(kind, kWidth, kHeight);
  if (context == NULL) {
    failed = "making a GL context";
  } else {
    gl = vexil_host_context_gl(context);
    notifier = vexil_notifier_simple_create();
    options = vexil_renderer_options_default();
    renderer = vexil_renderer_null();
    sender = vexil_render_api_sender_null();
    vexil_init(gl, notifier, options, kWidth, kHeight, renderer, sender);
    vexil_renderer_options_drop(options);
    if (!vexil_renderer_is_ready(renderer)) failed = "starting the renderer";
  }

  /* One document covering the framebuffer, and the gallery as the list of its root pipeline. */
  if (failed == NULL) {
    api = vexil_render_api_sender_create_api(sender);
    document = vexil_api_add_document(api, kWidth, kHeight, 0);
    if (api == NULL || document == NULL) failed = "adding a document";
  }
  if (failed == NULL) {
    vexil_api_set_document_view(api, document, 0, 0, kWidth, kHeight, 1.0f);
    pipeline = vexil_pipeline_id_new(0, 1);
    builder = vexil_display_list_builder_create(pipeline, kWidth, kHeight);
    txn = vexil_transaction_create();
    epoch = vexil_epoch_new(1);
    failed = gallery_push(api, txn, builder, pipeline);
  }
  if (failed == NULL) {
    /* Consumes the builder; the transaction is consumed by the send. */
    vexil_transaction_set_display_list(txn, epoch, kGalleryBackground[0], kGalleryBackground[1],
                                       kGalleryBackground[2], kGalleryBackground[3], kWidth,
                                       kHeight, builder, false);
    vexil_transaction_set_root_pipeline(txn, pipeline);
    vexil_transaction_generate_frame(txn);
    vexil_api_send_transaction(api, document, txn);
    failed = draw_to_png(notifier, renderer, "c_host.png");
  }

  /* A frame-only transaction: the same list, moved by the pan. */
  if (failed == NULL) {
    pan = vexil_transaction_create();
    vexil_transaction_set_pan(pan, kPanX, kPanY);
    vexil_transaction_generate_frame(pan);
    vexil_api_send_transaction(api, document, pan);
    failed = draw_to_png(notifier, renderer, "c_host_panned.png");
  }

  /* Shut-down: the document and the value handles, the API handle, then the renderer (with the
   * context still current), the sender, the notifier, the GL handle and the context. */
  if (document != NULL && api != NULL) vexil_api_delete_document(api, document);
  vexil_transaction_drop(pan);
  vexil_epoch_drop(epoch);
  vexil_transaction_drop(txn);
  vexil_display_list_builder_drop(builder);
  vexil_pipeline_id_drop(pipeline);
  vexil_document_id_drop(document);
  vexil_render_api_drop(api);
  vexil_renderer_deinit(renderer);
  vexil_render_api_sender_drop(sender);
  vexil_notifier_simple_drop(notifier);
  vexil_host_gl_drop(gl);
  vexil_host_context_free(context);

  if (failed != NULL) {
    fprintf(stderr, "c_host: failed at %s\n", failed);
    return 1;
  }
  return 0;
}
