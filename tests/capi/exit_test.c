/* A host that returns from main while the engine still has work queued: eight API handles, each
 * with a document, send 300 frames between them, then every handle is dropped and main returns at
 * once. The engine's threads are still building scenes and frames while the process runs its exit
 * handlers and static destructors; nothing they read may be destroyed under them (the sanitizers
 * of the test build report a use after destruction and end the process with a failure).
 *
 *   capi_exit_with_work_queued [--frames N] */
#include <vexil_host.h>

#include <dirent.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/host_engine.h"

enum { kApis = 8, kSide = 128 };

static int thread_count(void) {
  int n = 0;
  struct dirent* e;
  DIR* d = opendir("/proc/self/task");
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

static void push_rect(VexilDisplayListBuilder* builder, const HostEngine* e, float x, float y,
                      float a) {
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  vexil_common_item_properties_set_clip_rect(props, x, y, 40, 30);
  vexil_common_item_properties_set_spatial_id(props, e->root_spatial);
  vexil_common_item_properties_set_clip_id(props, e->root_clip);
  vexil_display_list_push_rect(builder, props, 0.2f, 0.4f, 0.8f, a);
  vexil_common_item_properties_drop(props);
}

static void send_frame(const HostEngine* e, VexilRenderApi* api, VexilDocumentId* document,
                       long f) {
  VexilTransaction* txn = vexil_transaction_create();
  VexilDisplayListBuilder* builder = vexil_display_list_builder_create(e->pipeline, kSide, kSide);
  VexilEpoch* epoch = vexil_epoch_new((uint32_t)f + 1);
  int i;
  for (i = 0; i < 16; ++i)
    push_rect(builder, e, (float)((f + i * 7) % kSide), (float)(i * 8), 0.5f);
  vexil_transaction_set_display_list(txn, epoch, 1, 1, 1, 1, kSide, kSide, builder, false);
  vexil_transaction_set_root_pipeline(txn, e->pipeline);
  vexil_transaction_generate_frame(txn);
  vexil_api_send_transaction(api, document, txn);
  vexil_transaction_drop(txn);
  vexil_display_list_builder_drop(builder);
  vexil_epoch_drop(epoch);
}

int main(int argc, char** argv) {
  VexilHostContext* context;
  HostEngine e;
  VexilRenderApi* apis[kApis];
  VexilDocumentId* documents[kApis];
  long frames = 300, f;
  int i;
  if (argc == 3 && strcmp(argv[1], "--frames") == 0) frames = strtol(argv[2], NULL, 10);
  context = vexil_host_context_new(VEXIL_HOST_GL, kSide, kSide);
  if (context == NULL) return 1;
  if (!host_engine_start(&e, context, kSide, kSide)) return 1;
  apis[0] = e.api;
  documents[0] = e.document;
  for (i = 1; i < kApis; ++i) {
    apis[i] = vexil_render_api_sender_create_api(e.sender);
    documents[i] = vexil_api_add_document(apis[i], kSide, kSide, (int8_t)i);
    vexil_api_set_document_view(apis[i], documents[i], 0, 0, kSide, kSide, 1.0f);
  }
  /* One frame drawn, then the renderer goes: the frames sent after it are still scene-built and
   * frame-built by the engine's threads, which drop them at the end. */
  send_frame(&e, apis[0], documents[0], 0);
  host_engine_wait_for_frame(&e);
  vexil_renderer_update(e.renderer);
  vexil_renderer_render(e.renderer, kSide, kSide);
  vexil_renderer_deinit(e.renderer);
  vexil_host_context_free(context);
  for (f = 1; f <= frames; ++f) send_frame(&e, apis[f % kApis], documents[f % kApis], f);
  /* Every handle goes; the engine's threads are left with what is queued. */
  for (i = 1; i < kApis; ++i) {
    vexil_document_id_drop(documents[i]);
    vexil_render_api_drop(apis[i]);
  }
  vexil_clip_id_drop(e.root_clip);
  vexil_spatial_id_drop(e.root_spatial);
  vexil_pipeline_id_drop(e.pipeline);
  vexil_document_id_drop(e.document);
  vexil_render_api_drop(e.api);
  vexil_render_api_sender_drop(e.sender);
  vexil_notifier_simple_drop(e.notifier);
  vexil_host_gl_drop(e.gl);
  printf("returning with %ld frames sent, %d threads running\n", frames, thread_count());
  return 0;
}
