/* Host-side instruments for the soak, with a C face: a GL handle whose table keeps count of the
 * GL objects the engine makes and frees and of the bytes their storage takes, and the one
 * renderer option that the C interface leaves at its default (picture caching). The GL table
 * is used on the host's render thread only, so the counters are plain. */
#ifndef VEXIL_SOAK_HOST_H
#define VEXIL_SOAK_HOST_H

#include <vexil_host.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new GL handle over the context's table, counting through one table shared by every handle
 * this returns for the same context; free it with vexil_host_gl_drop. NULL for a NULL context. */
VexilGl* soak_counting_gl(VexilHostContext* context);
/* GL objects made through the counting table and not yet deleted, of every kind. */
size_t soak_gl_live_objects(void);
/* Bytes of texture, renderbuffer and buffer storage allocated through the counting table and
 * not yet freed (by deletion or by a new allocation of the same object). */
uint64_t soak_gl_bytes(void);
/* "textures: 2, buffers: 1", or "none", into `text` (cut to `capacity`, NUL-terminated). */
void soak_gl_describe_live(char* text, size_t capacity);
/* Gives the C library's free heap pages back to the system, so that resident memory measures what
 * is held rather than what the allocator kept after the last frame's large blocks went. (It
 * submits no GL work: a host that never flushes is what the soak plays.) */
void soak_trim_heap(void);
/* Turns picture caching on in full options; empty or NULL options are left alone. */
void soak_enable_picture_caching(VexilRendererOptions* options);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXIL_SOAK_HOST_H */
