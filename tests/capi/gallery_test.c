/* The example c_host's gallery (examples/c_host/gallery.c), drawn through libvexil.so on the
 * driver at 1024 x 768 and probed: one or two points of every cell against the colour the cell
 * must show there, then a frame-only transaction with a pan, probed at the same points moved by
 * the pan wherever they stay on the frame. `--es` runs on GL ES 3 instead of desktop GL. Everything
 * made is freed; the program runs under LeakSanitizer. */
#include <vexil_host.h>

#include "c_host_harness.h"
#include "gallery.h"
#include "support/host_engine.h"

enum { kWidth = GALLERY_WIDTH, kHeight = GALLERY_HEIGHT, kPanX = 60, kPanY = 40 };

static uint32_t flavour = VEXIL_HOST_GL;
static VexilHostContext* context;

typedef struct Probe {
  int cell;        /* -1: (dx, dy) is a framebuffer pixel */
  int dx, dy;      /* from the cell's content origin */
  uint8_t rgba[4]; /* expected */
  int tolerance;   /* per channel */
  const char* what;
} Probe;

#define WHITE \
  { 255, 255, 255, 255 }

/* The expected colours, worked out from gallery.c (layout pixels are device pixels here):
 * - gradients: pixel x has its centre at t = (x + 0.5) / length along the line;
 * - a ridge's light shade is its colour, the dark one two thirds of it; the left side is light
 *   outside, the right side dark outside;
 * - the outset shadow's rectangle is the card moved by (20, 20), (40, 40)-(140, 130), blurred
 *   with a deviation of 3; the probe sits 8 pixels inside its right and bottom edges, where the
 *   blur leaves it whole;
 * - the inset shadow's hole is the box shrunk by the spread of 12, blurred with a deviation of 4;
 *   2 pixels inside the box is 9.5 pixels from the hole: the shadow is whole there;
 * - the shadow of the rectangle (30, 30)-(110, 100) lies at (50, 50)-(130, 120), blurred with a
 *   deviation of 2;
 * - the smooth image's corner texel is clamped within half a texel of the corner; its centre
 *   averages the four texels;
 * - straight alpha (128, 0, 0, 128) over white: 0.502 x 0.502 + 0.498 = 0.75 red; read as
 *   premultiplied: 0.502 + 0.498 = 1.0 red;
 * - the perspective card's left edge comes to 40.1 pixels left of the centre, its right edge to
 *   31.6 pixels right of it (35.4 each without perspective). */
static const Probe kGalleryProbes[] = {
    {-1, 4, 4, {209, 217, 227, 255}, 2, "background between the cells"},
    {0, 80, 75, {255, 128, 0, 255}, 2, "rectangle"},
    {0, -5, 75, WHITE, 2, "the rectangle's panel"},
    {1, 2, 75, {251, 0, 4, 255}, 4, "linear gradient near its start"},
    {1, 80, 75, {127, 0, 128, 255}, 4, "linear gradient at its middle"},
    {2, 80, 75, {255, 255, 255, 255}, 4, "radial gradient at its centre"},
    {2, 3, 3, {0, 179, 51, 255}, 3, "radial gradient past its radius"},
    {3, 0, 75, {254, 224, 5, 255}, 4, "tiled gradient at a tile's start"},
    {3, 45, 75, WHITE, 2, "tiled gradient between two tiles"},
    {4, 6, 75, {26, 77, 230, 255}, 3, "rounded border's left side"},
    {4, 1, 1, WHITE, 3, "outside the rounded border's corner"},
    {4, 80, 75, WHITE, 2, "inside the rounded border"},
    {5, 80, 147, {26, 51, 230, 255}, 3, "double border's outer line"},
    {5, 80, 142, WHITE, 3, "double border's gap"},
    {5, 80, 75, WHITE, 2, "inside the styled border"},
    {6, 5, 75, {204, 128, 51, 255}, 3, "ridge border's left side, outer half: light"},
    {6, 15, 75, {136, 85, 34, 255}, 3, "ridge border's left side, inner half: dark"},
    {6, 155, 75, {136, 85, 34, 255}, 3, "ridge border's right side, outer half: dark"},
    {6, 145, 75, {204, 128, 51, 255}, 3, "ridge border's right side, inner half: light"},
    {6, 80, 75, WHITE, 2, "inside the ridge border"},
    {7, 70, 65, {255, 242, 179, 255}, 2, "card over its shadow"},
    {7, 132, 122, {26, 26, 102, 255}, 6, "outset shadow beyond the card"},
    {8, 80, 75, {230, 230, 255, 255}, 2, "box of the inset shadow"},
    {8, 12, 75, {51, 26, 77, 255}, 6, "inset shadow along the box's edge"},
    {9, 70, 65, {51, 204, 77, 255}, 2, "rectangle over its shadow"},
    {9, 124, 114, {51, 51, 51, 255}, 4, "the rectangle's shadow"},
    {10, 22, 17, {230, 40, 40, 255}, 2, "smooth image's corner texel"},
    {10, 80, 75, {140, 138, 143, 255}, 4, "smooth image between its texels"},
    {11, 79, 40, {230, 40, 40, 255}, 1, "pixelated image, last pixel of the first texel"},
    {11, 80, 40, {40, 180, 60, 255}, 1, "pixelated image, first pixel of the second texel"},
    {12, 28, 2, {40, 180, 60, 255}, 1, "repeated image's last pixel of a copy"},
    {12, 31, 2, WHITE, 1, "repeated image's spacing"},
    {12, 41, 16, {40, 80, 220, 255}, 1, "repeated image's second copy"},
    {13, 37, 75, {191, 127, 127, 255}, 3, "straight alpha"},
    {13, 122, 75, {255, 127, 127, 255}, 3, "premultiplied alpha"},
    {14, 80, 75, {204, 26, 153, 255}, 2, "inside the rounded clip"},
    {14, 3, 3, WHITE, 2, "outside the rounded clip's corner"},
    {15, 5, 5, {0, 128, 128, 255}, 2, "around the clipped-out circle"},
    {15, 80, 75, WHITE, 2, "inside the clipped-out circle"},
    {16, 40, 37, {128, 51, 204, 255}, 4, "image mask's kept quarter"},
    {16, 120, 37, WHITE, 4, "image mask's cleared quarter"},
    {17, 80, 75, {230, 77, 26, 255}, 2, "rotated card's centre"},
    {17, 128, 47, WHITE, 2, "where the card's corner was before the rotation"},
    {18, 80, 75, {230, 77, 26, 255}, 2, "perspective card's centre"},
    {18, 42, 75, {230, 77, 26, 255}, 2, "perspective card's nearer edge, grown"},
    {18, 114, 75, WHITE, 2, "beyond the perspective card's receding edge, shrunk"},
    {19, 70, 60, {26, 153, 51, 255}, 2, "square inside the moved clip"},
    {19, 120, 110, WHITE, 2, "square outside the moved clip"},
};

/* Checks every probe, moved by (pan_x, pan_y), against the read-back rows (top row first) and
 * prints each mismatch on standard output; a probe the pan moves off the frame is passed over.
 * Returns the number of mismatches. */
static int mismatches(const uint8_t* pixels, const Probe* probes, size_t count, int pan_x,
                      int pan_y, const char* frame) {
  int failed = 0;
  size_t i;
  for (i = 0; i < count; ++i) {
    const Probe* p = &probes[i];
    float ox = 0, oy = 0;
    int x, y, c, off = 0;
    const uint8_t* got;
    if (p->cell >= 0) gallery_content_origin(p->cell, &ox, &oy);
    x = (int)ox + p->dx + pan_x;
    y = (int)oy + p->dy + pan_y;
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) continue;
    got = pixels + ((size_t)y * kWidth + (size_t)x) * 4;
    for (c = 0; c < 4; ++c) off |= abs((int)got[c] - (int)p->rgba[c]) > p->tolerance;
    if (off) {
      ++failed;
      printf("  %s, cell %d (%d, %d) %s: got %u %u %u %u, expected %u %u %u %u +- %d\n", frame,
             p->cell, x, y, p->what, got[0], got[1], got[2], got[3], p->rgba[0], p->rgba[1],
             p->rgba[2], p->rgba[3], p->tolerance);
    }
  }
  return failed;
}

/* Waits for the frame, lowers the notifier's flag, renders and reads the frame back; true when a
 * whole frame came back. */
static bool draw(HostEngine* e, HamperArray** pixels) {
  VexilHostSize** size = vexil_host_size_new();
  VexilHostSize read;
  if (!host_engine_wait_for_frame(e)) printf("  no frame arrived\n");
  vexil_notifier_simple_set_ready(e->notifier, false);
  vexil_renderer_update(e->renderer);
  vexil_renderer_render(e->renderer, kWidth, kHeight);
  vexil_renderer_read_all_pixels_rgba8(e->renderer, pixels, size);
  read = vexil_host_size_get(size);
  vexil_host_size_drop(size);
  return read.width == kWidth && read.height == kHeight &&
         (*pixels)->length == (size_t)kWidth * kHeight * 4;
}

static uint64_t gallery_cells_show_their_colours_before_and_after_a_pan(void) {
  HostEngine e;
  HamperArray** pixels = vexil_host_byte_array_new();
  VexilTransaction* txn;
  VexilTransaction* pan;
  VexilDisplayListBuilder* builder;
  VexilEpoch* epoch = vexil_epoch_new(1);
  const char* failed;
  uint64_t ok = host_engine_start(&e, context, kWidth, kHeight);
  txn = vexil_transaction_create();
  builder = vexil_display_list_builder_create(e.pipeline, kWidth, kHeight);
  failed = gallery_push(e.api, txn, builder, e.pipeline);
  if (failed != NULL) printf("  gallery_push failed at %s\n", failed);
  ok &= failed == NULL;

  vexil_transaction_set_display_list(txn, epoch, kGalleryBackground[0], kGalleryBackground[1],
                                     kGalleryBackground[2], kGalleryBackground[3], kWidth, kHeight,
                                     builder, false);
  vexil_transaction_set_root_pipeline(txn, e.pipeline);
  vexil_transaction_generate_frame(txn);
  vexil_api_send_transaction(e.api, e.document, txn);
  ok &= draw(&e, pixels) &&
        mismatches((*pixels)->data, kGalleryProbes, sizeof kGalleryProbes / sizeof *kGalleryProbes,
                   0, 0, "gallery") == 0;

  pan = vexil_transaction_create();
  vexil_transaction_set_pan(pan, kPanX, kPanY);
  vexil_transaction_generate_frame(pan);
  vexil_api_send_transaction(e.api, e.document, pan);
  ok &= draw(&e, pixels) &&
        mismatches((*pixels)->data, kGalleryProbes, sizeof kGalleryProbes / sizeof *kGalleryProbes,
                   kPanX, kPanY, "panned") == 0;

  vexil_transaction_drop(pan);
  vexil_transaction_drop(txn);
  vexil_display_list_builder_drop(builder);
  vexil_epoch_drop(epoch);
  vexil_host_byte_array_drop(pixels);
  host_engine_stop(&e);
  return ok;
}

static const Case kCases[] = {
    {"the gallery's cells show their colours, before and after a pan",
     gallery_cells_show_their_colours_before_and_after_a_pan, 1, ""},
};

static int run(void) { return run_cases(kCases, sizeof kCases / sizeof kCases[0]); }

int main(int argc, char** argv) { return host_engine_main(argc, argv, &flavour, &context, run); }
