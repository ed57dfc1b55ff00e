/*
 * A small host-side library for C programs: a headless GL context with its framebuffer, the GL
 * handle that vexil_init and the external-texture registry take, and the handles a host makes
 * itself (a size cell, a byte array), with a PNG writer for read-back frames. It is not part of
 * libvexil.so: a host links it beside the library, as the installed libvexil_host.so (pkg-config
 * vexil-host) or, inside this tree, the static vexil_hostc. It uses the same cell layout, so
 * handles made here may be passed to and freed by either.
 */
#ifndef VEXIL_HOST_H
#define VEXIL_HOST_H

#include <vexil.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A headless context (Mesa's surfaceless EGL) with an RGBA8 colour and depth-stencil framebuffer
 * of its own, bound as the host framebuffer. */
typedef struct VexilHostContext VexilHostContext;

/* The value of a size handle: what vexil_renderer_get_device_size and the read-back write. */
typedef VexilDeviceSize VexilHostSize;

/* Kind of context: desktop GL core profile, or GL ES 3. */
#define VEXIL_HOST_GL 0
#define VEXIL_HOST_GLES 1

/* A context of the kind (VEXIL_HOST_GL or VEXIL_HOST_GLES), current on the calling thread with
 * its framebuffer bound. NULL on failure (an unknown kind, a size outside 1..16384, or no driver),
 * with one line on standard error. */
VexilHostContext* vexil_host_context_new(uint32_t kind, int32_t width, int32_t height);
/* Frees the context. Every GL handle taken from it must no longer be used. NULL does nothing. */
void vexil_host_context_free(VexilHostContext* context);
/* Makes the context current on the calling thread. */
void vexil_host_context_make_current(VexilHostContext* context);
/* Binds the framebuffer for drawing and reading, the viewport covering all of it. */
void vexil_host_context_bind_framebuffer(VexilHostContext* context);
/* Gives the framebuffer a new size (contents undefined) and binds it; sizes outside 1..16384 are
 * refused with a line on standard error. */
void vexil_host_context_resize(VexilHostContext* context, int32_t width, int32_t height);
/* Reads the whole framebuffer, top row first, into `rgba` (width × height × 4 bytes); false (and
 * nothing written) when `size` is smaller than that. The size, when not NULL, receives the
 * framebuffer's. */
bool vexil_host_context_read_pixels(VexilHostContext* context, uint8_t* rgba, size_t size,
                                    VexilHostSize* framebuffer_size);

/* A new GL handle holding one more reference to the context's function table; free it with
 * vexil_host_gl_drop (the engine keeps references of its own). NULL for a NULL context. */
VexilGl* vexil_host_context_gl(VexilHostContext* context);
void vexil_host_gl_drop(VexilGl* gl);

/* A size handle holding (0, 0). */
VexilHostSize** vexil_host_size_new(void);
/* The value; (0, 0) for a NULL or empty handle. */
VexilHostSize vexil_host_size_get(VexilHostSize** size);
void vexil_host_size_drop(VexilHostSize** size);

/* A byte-array handle holding an empty array that owns what the library stores in it. */
HamperArray** vexil_host_byte_array_new(void);
/* Frees the array, its bytes when it owns them, and the handle. NULL does nothing. */
void vexil_host_byte_array_drop(HamperArray** array);

/* Writes width × height RGBA8 pixels, top row first, as a PNG file; false with one line on
 * standard error when the file cannot be written or the sizes do not fit. */
bool vexil_host_write_png(const char* path, const uint8_t* rgba, int32_t width, int32_t height);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXIL_HOST_H */
