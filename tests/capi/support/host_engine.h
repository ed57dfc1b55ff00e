/* An engine a C host starts on a headless context of the host-side library: the renderer and its
 * API handle with one document covering the framebuffer, and the steps of a frame (a display list
 * sent as the root pipeline's, the wait for the notifier, the render and the read-back). */
#ifndef VEXIL_TESTS_CAPI_SUPPORT_HOST_ENGINE_H
#define VEXIL_TESTS_CAPI_SUPPORT_HOST_ENGINE_H

#include <vexil.h>
#include <vexil_host.h>

#include <stdbool.h>
#include <stdint.h>

typedef struct HostEngine {
  VexilHostContext* context;
  int32_t width, height;
  VexilGl* gl;
  VexilNotifier* notifier;
  VexilRenderer* renderer;
  VexilRenderApiSender* sender;
  VexilRenderApi* api;
  VexilDocumentId* document;
  VexilPipelineId* pipeline; /* (0, 1) */
  VexilSpatialId* root_spatial;
  VexilClipId* root_clip;
} HostEngine;

/* Resizes `context` to width x height and starts the engine there with default options and a
 * simple notifier, then adds one document of that size viewed whole at scale 1. The version line
 * that vexil_init prints goes to standard output. True when the renderer is ready and the API
 * handle and document were made. */
bool host_engine_start(HostEngine* e, VexilHostContext* context, int32_t width, int32_t height);

/* Frees everything host_engine_start made and shrinks the context back to 64 x 64. */
void host_engine_stop(HostEngine* e);

/* Puts the builder's list (consumed) into `txn` at epoch 1 over a white background, as the list
 * of the root pipeline, asks for a frame and sends the transaction to the document. */
void host_engine_send_list(HostEngine* e, VexilTransaction* txn, VexilDisplayListBuilder* builder);

/* Waits, at most five seconds, for the notifier to report a frame; true when it did. */
bool host_engine_wait_for_frame(const HostEngine* e);

/* Sends the list, waits for its frame, then updates, renders and reads the frame back into
 * `pixels`, top row first. True when a whole frame of width x height came back. */
bool host_engine_draw(HostEngine* e, VexilTransaction* txn, VexilDisplayListBuilder* builder,
                      HamperArray** pixels);

/* Item properties with the clip rect (x, y, w, h) in `spatial` under `clip`; the caller drops them.
 */
VexilCommonItemProperties* host_props_new(float x, float y, float w, float h,
                                          VexilSpatialId* spatial, VexilClipId* clip);

/* The main of a program of cases drawn on the headless host: "--es" as the first argument picks GL
 * ES (stored in `flavour`), only errors are logged so that each case sees its own lines alone, and
 * `context` holds a 64 x 64 context while `run` runs the cases. Returns the status of `run`, or 1
 * when no context could be made. */
int host_engine_main(int argc, char** argv, uint32_t* flavour, VexilHostContext** context,
                     int (*run)(void));

#endif
