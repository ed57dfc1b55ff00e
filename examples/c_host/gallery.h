/* A gallery of what a C host can draw: one display list that uses every kind of item the C
 * interface offers, laid out as a grid of 5 x 4 cells on a 1024 x 768 document, one kind per cell
 * (row by row, see gallery.c). The example c_host draws it to a PNG file; the test capi_gallery
 * draws it on the driver and checks one or two points of every cell. */
#ifndef VEXIL_EXAMPLES_C_HOST_GALLERY_H
#define VEXIL_EXAMPLES_C_HOST_GALLERY_H

#include <vexil.h>

enum {
  GALLERY_WIDTH = 1024,
  GALLERY_HEIGHT = 768,
  GALLERY_COLUMNS = 5,
  GALLERY_ROWS = 4,
  GALLERY_CELLS = GALLERY_COLUMNS * GALLERY_ROWS,
  /* The content box of every cell, in layout pixels; a white panel frames it. */
  GALLERY_CONTENT_WIDTH = 160,
  GALLERY_CONTENT_HEIGHT = 150
};

/* The colour of the rectangle that covers the document behind the panels (straight alpha). */
extern const float kGalleryBackground[4];

/* The top-left corner of the content box of cell `cell` (0 .. GALLERY_CELLS - 1, row by row), in
 * the document's layout pixels. */
void gallery_content_origin(int cell, float* x, float* y);

/* Adds the gallery's images to `txn` under new keys of `api` and pushes every cell into `builder`,
 * in the root scroll node and root clip of `pipeline`. Frees every handle it makes. Returns NULL
 * when everything was pushed, else the name of the first step that failed (the gallery is then
 * incomplete). */
const char* gallery_push(VexilRenderApi* api, VexilTransaction* txn,
                         VexilDisplayListBuilder* builder, VexilPipelineId* pipeline);

#endif
