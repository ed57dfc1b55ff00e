/* A small C host, built against an installed libvexil only: it makes a few value handles, reads
 * them back and frees everything. Prints one line and exits 0 when every check holds. */
#include <vexil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int check(int ok, const char* what) {
  if (!ok) fprintf(stderr, "host: %s\n", what);
  return ok;
}

int main(void) {
  int ok = 1;
  VexilColor* color = vexil_color_new(0.25f, 0.5f, 0.75f, 1.0f);
  HamperString name = {NULL, 0, false};
  uint8_t pixels[4] = {1, 2, 3, 4};
  HamperArray* array = malloc(sizeof *array);
  HamperArray** cell = malloc(sizeof *cell);
  VexilImageData* image;

  ok &= check(vexil_color_get_blue(color) == 0.75f, "colour reads back");
  vexil_color_drop(color);

  vexil_enums_image_format_to_string(VEXIL_IMAGE_FORMAT_BGRA8, &name);
  ok &= check(name.data != NULL && strcmp(name.data, "BGRA8") == 0 && name.length == 5,
              "image format name");
  if (name.owned) free(name.data);

  array->data = pixels;
  array->length = sizeof pixels;
  array->capacity = sizeof pixels;
  array->owned = false;
  *cell = array;
  image = vexil_image_data_new_raw(cell);
  ok &= check(image != NULL && *cell == NULL, "raw image data takes the array");
  vexil_image_data_drop(image);
  free(cell);

  if (ok) printf("host built against the installed libvexil: ok\n");
  return ok ? 0 : 1;
}
