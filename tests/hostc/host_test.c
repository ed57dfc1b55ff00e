/* The host-side C library as a C host uses it: contexts of both kinds, the GL handle that the
 * library's exports accept, the size and byte-array handles, and PNG files. */
#include <vexil_host.h>

#include "../capi/c_host_harness.h"

#include <sys/stat.h>

/* The cases are functions without arguments that return 1 when their checks hold, and main hands a
   table of them to run_cases, each with the value 1 and a text that is empty unless something is
   refused. Checks are gathered with &=, so a failed one still lets the later checks and the
   clean-up run. Both context cases share one round trip, which starts from the 8 x 4 size given
   here. */
static VexilHostContext* context_of_kind(uint32_t kind) {
  return vexil_host_context_new(kind, 8, 4);
}

/* A context draws and reads back; its GL handle is accepted by the texture registry. */
static uint64_t context_round_trip(uint32_t kind) {
  /* Room for 8 x 4 pixels of four bytes, 128 in all, which also covers the smaller read after the
     resize. */
  uint8_t pixels[8 * 4 * 4];
  uint8_t too_small[8];
  VexilHostSize size = {0, 0};
  VexilHostContext* context = context_of_kind(kind);
  VexilGl* gl;
  VexilExternalImages* images;
  VexilExternalImageId* id;
  uint32_t** group;
  uint64_t ok = 1;
  if (context == NULL) return 0;
  vexil_host_context_bind_framebuffer(context);
  ok &= vexil_host_context_read_pixels(context, pixels, sizeof pixels, &size);
  ok &= size.width == 8 && size.height == 4;
  /* Eight bytes hold two pixels of the 32, so this read has to be refused. */
  ok &= !vexil_host_context_read_pixels(context, too_small, sizeof too_small, NULL);

  vexil_host_context_resize(context, 3, 2);
  /* size still holds 8 x 4 from the first read, so a read that failed to report the new size would
     show below. */
  ok &= vexil_host_context_read_pixels(context, pixels, sizeof pixels, &size);
  ok &= size.width == 3 && size.height == 2;

  gl = vexil_host_context_gl(context);
  images = vexil_external_images_default();
  id = vexil_external_image_id_new(kind + 100);
  /* The group is a cell holding a pointer to a number, hence two allocations. Both stay with this
     function, which frees them after the call, the inner one first while it can still be reached. */
  group = malloc(sizeof *group);
  *group = malloc(sizeof **group);
  **group = 1;
  vexil_external_images_add_gl_texture(images, id, 5, 4, 4, group, gl);
  free(*group);
  free(group);
  vexil_external_image_id_drop(id);
  vexil_external_images_drop(images);
  /* The handle taken from the context is dropped before the context itself. */
  vexil_host_gl_drop(gl);
  vexil_host_context_free(context);
  return ok;
}

static uint64_t gl_context(void) { return context_round_trip(VEXIL_HOST_GL); }
static uint64_t gles_context(void) { return context_round_trip(VEXIL_HOST_GLES); }

static uint64_t unknown_kind(void) { return context_of_kind(7) == NULL; }
/* The height is valid, so the zero width alone causes the refusal. */
static uint64_t zero_size(void) { return vexil_host_context_new(VEXIL_HOST_GL, 0, 4) == NULL; }

/* The calls without a result are tested by getting past them; the others must give 0 x 0, NULL or
   false. */
static uint64_t null_handles(void) {
  VexilHostSize size = vexil_host_size_get(NULL);
  vexil_host_context_free(NULL);
  vexil_host_context_make_current(NULL);
  vexil_host_context_bind_framebuffer(NULL);
  vexil_host_context_resize(NULL, 4, 4);
  vexil_host_gl_drop(NULL);
  vexil_host_size_drop(NULL);
  vexil_host_byte_array_drop(NULL);
  return size.width == 0 && size.height == 0 && vexil_host_context_gl(NULL) == NULL &&
         !vexil_host_context_read_pixels(NULL, NULL, 0, NULL);
}

/* A size handle starts at (0, 0) and shows what was written into its cell. */
static uint64_t size_handle(void) {
  VexilHostSize** size = vexil_host_size_new();
  VexilHostSize read = vexil_host_size_get(size);
  uint64_t ok = read.width == 0 && read.height == 0;
  (*size)->width = 800;
  (*size)->height = 600;
  /* The getter returns the size by value, so the write shows only after asking again. */
  read = vexil_host_size_get(size);
  ok &= read.width == 800 && read.height == 600;
  vexil_host_size_drop(size);
  return ok;
}

/* A new array is empty and owned; its drop frees bytes stored into it (LeakSanitizer checks). */
static uint64_t byte_array(void) {
  HamperArray** array = vexil_host_byte_array_new();
  /* owned is set while data is still null, so bytes stored later belong to the array without a
     further step. */
  uint64_t ok = (*array)->data == NULL && (*array)->length == 0 && (*array)->owned;
  (*array)->data = malloc(16);
  (*array)->length = (*array)->capacity = 16;
  vexil_host_byte_array_drop(array);
  return ok;
}

static uint64_t png_file(void) {
  static const uint8_t pixels[2 * 2 * 4] = {255, 0, 0,   255, 0,   255, 0,   255,
                                            0,   0, 255, 255, 255, 255, 255, 0};
  /* mkstemp writes the chosen name over the X characters, so this must be an array and not a
     pointer to a literal. */
  char path[] = "/tmp/vexil_host_test_XXXXXX";
  struct stat info;
  uint64_t ok;
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  close(fd);
  ok = vexil_host_write_png(path, pixels, 2, 2);
  /* mkstemp left the file empty, so its size comes from the write; a PNG signature alone takes 8
     bytes. */
  ok &= stat(path, &info) == 0 && info.st_size > 8;
  unlink(path);
  return ok;
}

static uint64_t png_refused(void) {
  static const uint8_t pixel[4] = {0, 0, 0, 0};
  /* Each call breaks one rule and prints one message, which is why the table lists the same line
     twice. */
  return !vexil_host_write_png(NULL, pixel, 1, 1) && !vexil_host_write_png("/tmp/x", pixel, 0, 1);
}

int main(void) {
  static const Case cases[] = {
      {"a desktop GL context reads back and gives a GL handle", gl_context, 1, ""},
      {"a GL ES context reads back and gives a GL handle", gles_context, 1, ""},
      {"an unknown kind is refused", unknown_kind, 1,
       "vexil_host_context_new: unknown context kind 7\n"},
      {"a zero size is refused", zero_size, 1,
       "vexil_host_context_new: size 0 x 4 outside 1..16384\n"},
      {"null handles do nothing", null_handles, 1, ""},
      {"a size handle", size_handle, 1, ""},
      {"a byte array owns what is stored in it", byte_array, 1, ""},
      {"a PNG file is written", png_file, 1, ""},
      {"a PNG without a path or with no pixels is refused", png_refused, 1,
       "vexil_host_write_png: no path or pixels, or a size outside 1..16384\n"
       "vexil_host_write_png: no path or pixels, or a size outside 1..16384\n"},
  };
  return run_cases(cases, sizeof cases / sizeof cases[0]);
}
