/* The gallery's scene (see gallery.h). Each cell is a white panel with a content box of 160 x 150
 * layout pixels; the cells, row by row, show:
 *
 *   row 0: a rectangle | a linear gradient | a radial gradient | a gradient tiled with spacing |
 *          a solid border with rounded corners
 *   row 1: a border of four styles | a ridge border | an outset box shadow | an inset box shadow |
 *          a blurred shadow of a rectangle
 *   row 2: an image stretched smoothly | the same image pixelated | an image repeated with spacing
 *          | straight and premultiplied alpha | a rounded clip
 *   row 3: a clip-out region | an image mask | a rotated reference frame | a 3D-transformed
 *          reference frame | a clip inside a moved reference frame
 *
 * Items are placed in the layout space of their spatial node (the root scroll node here, whose
 * origin is the document's top-left corner) and clipped by their common properties' clip
 * rectangle. */
#include "gallery.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

const float kGalleryBackground[4] = {0.82f, 0.85f, 0.89f, 1.0f};

enum { kCellWidth = 200, kCellHeight = 188, kGridLeft = 12, kGridTop = 8, kPanelInset = 6 };

void gallery_content_origin(int cell, float* x, float* y) {
  *x = (float)(kGridLeft + cell % GALLERY_COLUMNS * kCellWidth + kPanelInset + 14);
  *y = (float)(kGridTop + cell / GALLERY_COLUMNS * kCellHeight + kPanelInset + 13);
}

/* What every cell is pushed with. */
typedef struct Scene {
  VexilRenderApi* api;
  VexilTransaction* txn;
  VexilDisplayListBuilder* builder;
  VexilPipelineId* pipeline;
  VexilSpatialId* root;
  VexilClipId* root_clip;
  const char* failed; /* the first step that failed */
  float x, y;         /* the current cell's content origin */
} Scene;

/* Records the first failing step; true when `handle` is not NULL. */
static bool need(Scene* s, const void* handle, const char* step) {
  if (handle == NULL && s->failed == NULL) s->failed = step;
  return handle != NULL;
}

/* Common properties in `spatial` and `clip`, clipped to the rectangle. */
static VexilCommonItemProperties* props_in(Scene* s, VexilSpatialId* spatial, VexilClipId* clip,
                                           float x, float y, float w, float h) {
  VexilCommonItemProperties* props = vexil_common_item_properties_default();
  if (!need(s, props, "common item properties")) return NULL;
  vexil_common_item_properties_set_clip_rect(props, x, y, w, h);
  vexil_common_item_properties_set_spatial_id(props, spatial);
  vexil_common_item_properties_set_clip_id(props, clip);
  return props;
}

/* Common properties in the root, clipped to a rectangle relative to the current cell. */
static VexilCommonItemProperties* props_at(Scene* s, float x, float y, float w, float h) {
  return props_in(s, s->root, s->root_clip, s->x + x, s->y + y, w, h);
}

/* A rectangle of one colour in `spatial` and `clip`. */
static void rect_in(Scene* s, VexilSpatialId* spatial, VexilClipId* clip, float x, float y, float w,
                    float h, float r, float g, float b) {
  VexilCommonItemProperties* props = props_in(s, spatial, clip, x, y, w, h);
  vexil_display_list_push_rect(s->builder, props, r, g, b, 1.0f);
  vexil_common_item_properties_drop(props);
}

/* A rectangle of one colour relative to the current cell. */
static void rect_at(Scene* s, float x, float y, float w, float h, float r, float g, float b) {
  rect_in(s, s->root, s->root_clip, s->x + x, s->y + y, w, h, r, g, b);
}

/* A new RGBA8 image of width x height texels, added to the transaction; NULL on failure. The
 * bytes go through a host-made array handle, which the image data takes over. */
static VexilImageKey* add_image(Scene* s, const uint8_t* rgba, int32_t width, int32_t height,
                                bool opaque) {
  const size_t length = (size_t)width * (size_t)height * 4;
  VexilImageKey* key = vexil_api_generate_image_key(s->api);
  VexilImageDescriptor* descriptor = vexil_image_descriptor_default();
  HamperArray** cell = malloc(sizeof *cell);
  VexilImageData* data = NULL;
  if (cell != NULL) {
    *cell = malloc(sizeof **cell);
    if (*cell != NULL) {
      (*cell)->data = malloc(length);
      (*cell)->length = (*cell)->capacity = length;
      (*cell)->owned = true;
      if ((*cell)->data != NULL) {
        memcpy((*cell)->data, rgba, length);
        /* Takes the array (and its owned buffer) out of the cell. */
        data = vexil_image_data_new_raw(cell);
      }
      if (*cell != NULL) {
        free((*cell)->data);
        free(*cell);
      }
    }
    free(cell);
  }
  if (need(s, key, "image key") && need(s, descriptor, "image descriptor") &&
      need(s, data, "image data")) {
    vexil_image_descriptor_set_format(descriptor, VEXIL_IMAGE_FORMAT_RGBA8);
    vexil_image_descriptor_set_size(descriptor, width, height);
    vexil_image_descriptor_set_is_opaque(descriptor, opaque);
    vexil_transaction_add_image(s->txn, key, descriptor, data, 0);
  }
  vexil_image_data_drop(data);
  vexil_image_descriptor_drop(descriptor);
  return key;
}

/* A gradient's stops: from one colour at 0 to another at 1. */
static VexilGradientStopVector* two_stops(Scene* s, const float* from, const float* to) {
  VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
  if (!need(s, stops, "gradient stops")) return NULL;
  vexil_gradient_stop_vector_add(stops, 0.0f, from[0], from[1], from[2], 1.0f);
  vexil_gradient_stop_vector_add(stops, 1.0f, to[0], to[1], to[2], 1.0f);
  return stops;
}

/* A linear gradient from `start` to `end` (relative to each tile) over the content box, tiled
 * by `tile` with `spacing` between tiles. */
static void linear_gradient(Scene* s, const float* start, const float* end, const float* from,
                            const float* to, uint8_t extend, const float* tile,
                            const float* spacing) {
  const float bounds[4] = {s->x, s->y, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT};
  VexilGradientStopVector* stops = two_stops(s, from, to);
  VexilLinearGradient* gradient = NULL;
  VexilCommonItemProperties* props;
  if (stops == NULL) return;
  /* The stops are written into the list here; the gradient must be pushed next. */
  gradient = vexil_display_list_create_linear_gradient(s->builder, start, end, stops, extend);
  props = props_at(s, 0, 0, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT);
  if (need(s, gradient, "linear gradient")) {
    vexil_display_list_push_linear_gradient(s->builder, props, bounds, gradient, tile, spacing);
  }
  vexil_common_item_properties_drop(props);
  vexil_linear_gradient_drop(gradient);
  vexil_gradient_stop_vector_drop(stops);
}

/* A border along the inside of the content box, its sides' widths `widths` (top, right, bottom,
 * left). Consumes `border`. */
static void border(Scene* s, const float* widths, VexilNormalBorder* border) {
  const float bounds[4] = {s->x, s->y, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT};
  VexilCommonItemProperties* props =
      props_at(s, 0, 0, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT);
  if (need(s, border, "normal border")) {
    vexil_display_list_push_normal_border(s->builder, props, bounds, widths, border);
  }
  vexil_common_item_properties_drop(props);
  vexil_normal_border_drop(border);
}

/* A box shadow of the box (relative to the cell) moved by (dx, dy), drawn within the content
 * box. */
static void box_shadow(Scene* s, const float* box, float dx, float dy, const float* rgba,
                       float blur, float spread, float radius, uint8_t clip_mode) {
  VexilCommonItemProperties* props =
      props_at(s, 0, 0, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT);
  VexilLayoutVector** offset = malloc(sizeof *offset);
  VexilColor* color = vexil_color_new(rgba[0], rgba[1], rgba[2], rgba[3]);
  VexilBorderRadius* corners = vexil_border_radius_uniform(radius);
  if (offset != NULL) *offset = malloc(sizeof **offset);
  if (need(s, offset, "shadow offset") && need(s, *offset, "shadow offset") &&
      need(s, color, "colour") && need(s, corners, "border radius")) {
    (*offset)->x = dx;
    (*offset)->y = dy;
    vexil_display_list_push_box_shadow(s->builder, props, s->x + box[0], s->y + box[1], box[2],
                                       box[3], offset, color, blur, spread, corners, clip_mode);
  }
  vexil_border_radius_drop(corners);
  vexil_color_drop(color);
  if (offset != NULL) free(*offset);
  free(offset);
  vexil_common_item_properties_drop(props);
}

/* The image over the rectangle (relative to the cell), tinted white. */
static void image(Scene* s, VexilImageKey* key, float x, float y, float w, float h,
                  uint8_t rendering, uint8_t alpha_type) {
  const float bounds[4] = {s->x + x, s->y + y, w, h};
  VexilCommonItemProperties* props = props_at(s, x, y, w, h);
  VexilColor* white = vexil_color_new(1, 1, 1, 1);
  if (need(s, white, "colour")) {
    vexil_display_list_push_image(s->builder, props, bounds, rendering, alpha_type, key, white);
  }
  vexil_color_drop(white);
  vexil_common_item_properties_drop(props);
}

/* A clip of the content box with one rounded region (relative to the cell) in `mode`; NULL on
 * failure. */
static VexilClipId* region_clip(Scene* s, float x, float y, float w, float h, float radius,
                                uint32_t mode) {
  VexilComplexClipRegionVector* regions = vexil_complex_clip_region_vector_empty();
  VexilBorderRadius* corners = vexil_border_radius_uniform(radius);
  VexilClipId* clip = NULL;
  if (need(s, regions, "clip regions") && need(s, corners, "border radius")) {
    vexil_complex_clip_region_vector_add_region(regions, s->x + x, s->y + y, w, h, corners, mode);
    /* Consumes the regions. */
    clip = vexil_display_list_define_clip(s->builder, s->root_clip, s->root, s->x, s->y,
                                          GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT, regions,
                                          NULL);
    need(s, clip, "clip");
  }
  vexil_border_radius_drop(corners);
  vexil_complex_clip_region_vector_drop(regions);
  return clip;
}

/* A reference frame whose origin is the centre of the content box, mapped by `matrix`; the
 * callback pushes its children. */
static void in_frame(Scene* s, const float* matrix,
                     void (*children)(Scene*, VexilSpatialId* frame)) {
  const float origin[2] = {s->x + GALLERY_CONTENT_WIDTH / 2, s->y + GALLERY_CONTENT_HEIGHT / 2};
  VexilSpatialId* frame = vexil_display_list_builder_push_reference_frame_transform_value(
      s->builder, origin, s->root, VEXIL_TRANSFORM_STYLE_FLAT, matrix);
  if (need(s, frame, "reference frame")) {
    children(s, frame);
    vexil_display_list_builder_pop_reference_frame(s->builder);
  }
  vexil_spatial_id_drop(frame);
}

/* A 100 x 60 rectangle centred on the frame's origin. */
static void centred_card(Scene* s, VexilSpatialId* frame) {
  rect_in(s, frame, s->root_clip, -50, -30, 100, 60, 0.9f, 0.3f, 0.1f);
}

/* A 100 x 100 green rectangle in the frame, of which a clip of 60 x 60 keeps the top-left part. */
static void clipped_square(Scene* s, VexilSpatialId* frame) {
  VexilClipId* clip =
      vexil_display_list_define_clip(s->builder, s->root_clip, frame, -50, -50, 60, 60, NULL, NULL);
  if (need(s, clip, "clip")) rect_in(s, frame, clip, -50, -50, 100, 100, 0.1f, 0.6f, 0.2f);
  vexil_clip_id_drop(clip);
}

/* ---- The cells ---- */

static void cell_rectangle(Scene* s) {
  /* One flat colour over the content box. */
  rect_at(s, 0, 0, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT, 1.0f, 0.5f, 0.0f);
}

static void cell_linear_gradient(Scene* s) {
  /* Red at the left edge to blue at the right edge, drawn once (the tile is the whole box). */
  static const float kStart[2] = {0, 0};
  static const float kEnd[2] = {GALLERY_CONTENT_WIDTH, 0};
  static const float kTile[2] = {GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT};
  static const float kNoSpacing[2] = {0, 0};
  static const float kRed[3] = {1, 0, 0};
  static const float kBlue[3] = {0, 0, 1};
  linear_gradient(s, kStart, kEnd, kRed, kBlue, VEXIL_EXTEND_MODE_CLAMP, kTile, kNoSpacing);
}

static void cell_radial_gradient(Scene* s) {
  /* White at the centre to green at a radius of 70, green beyond. */
  static const float kCentre[2] = {GALLERY_CONTENT_WIDTH / 2, GALLERY_CONTENT_HEIGHT / 2};
  static const float kRadius[2] = {70, 70};
  static const float kTile[2] = {GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT};
  static const float kNoSpacing[2] = {0, 0};
  static const float kWhite[3] = {1, 1, 1};
  static const float kGreen[3] = {0, 0.7f, 0.2f};
  const float bounds[4] = {s->x, s->y, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT};
  VexilGradientStopVector* stops = two_stops(s, kWhite, kGreen);
  VexilRadialGradient* gradient;
  VexilCommonItemProperties* props;
  if (stops == NULL) return;
  gradient = vexil_display_list_create_radial_gradient(s->builder, kCentre, kRadius, stops,
                                                       VEXIL_EXTEND_MODE_CLAMP);
  props = props_at(s, 0, 0, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT);
  if (need(s, gradient, "radial gradient")) {
    vexil_display_list_push_radial_gradient(s->builder, props, bounds, gradient, kTile, kNoSpacing);
  }
  vexil_common_item_properties_drop(props);
  vexil_radial_gradient_drop(gradient);
  vexil_gradient_stop_vector_drop(stops);
}

static void cell_tiled_gradient(Scene* s) {
  /* Yellow to magenta over 20 pixels, repeating, in tiles 40 wide with 10 between them. */
  static const float kStart[2] = {0, 0};
  static const float kEnd[2] = {20, 0};
  static const float kTile[2] = {40, GALLERY_CONTENT_HEIGHT};
  static const float kSpacing[2] = {10, 0};
  static const float kYellow[3] = {1, 0.9f, 0};
  static const float kMagenta[3] = {0.8f, 0, 0.8f};
  linear_gradient(s, kStart, kEnd, kYellow, kMagenta, VEXIL_EXTEND_MODE_REPEAT, kTile, kSpacing);
}

static void cell_rounded_border(Scene* s) {
  /* Blue, 12 pixels wide on every side, with corners of radius 30. */
  static const float kWidths[4] = {12, 12, 12, 12};
  border(s, kWidths,
         vexil_normal_border_uniform(0.1f, 0.3f, 0.9f, 1, VEXIL_BORDER_STYLE_SOLID, 30));
}

static void cell_border_styles(Scene* s) {
  /* Top dashed red, right dotted green, bottom double blue, left groove grey; 15 pixels wide. */
  static const float kWidths[4] = {15, 15, 15, 15};
  static const struct {
    void (*set)(VexilNormalBorder*, VexilBorderSide*);
    float r, g, b;
    uint32_t style;
  } kSides[] = {{vexil_normal_border_set_top, 0.9f, 0.1f, 0.1f, VEXIL_BORDER_STYLE_DASHED},
                {vexil_normal_border_set_right, 0.1f, 0.7f, 0.1f, VEXIL_BORDER_STYLE_DOTTED},
                {vexil_normal_border_set_bottom, 0.1f, 0.2f, 0.9f, VEXIL_BORDER_STYLE_DOUBLE},
                {vexil_normal_border_set_left, 0.5f, 0.5f, 0.5f, VEXIL_BORDER_STYLE_GROOVE}};
  VexilNormalBorder* b = vexil_normal_border_default();
  size_t i;
  if (b != NULL) {
    vexil_normal_border_set_anti_alias(b, true);
    for (i = 0; i < sizeof kSides / sizeof kSides[0]; ++i) {
      VexilBorderSide* side =
          vexil_border_side_new(kSides[i].r, kSides[i].g, kSides[i].b, 1, kSides[i].style);
      if (need(s, side, "border side")) kSides[i].set(b, side);
      vexil_border_side_drop(side);
    }
  }
  border(s, kWidths, b);
}

static void cell_ridge_border(Scene* s) {
  /* A ridge, 20 pixels wide: each side in two shades of one colour. */
  static const float kWidths[4] = {20, 20, 20, 20};
  border(s, kWidths, vexil_normal_border_uniform(0.8f, 0.5f, 0.2f, 1, VEXIL_BORDER_STYLE_RIDGE, 0));
}

static void cell_outset_box_shadow(Scene* s) {
  /* A pale card with a dark blue shadow 20 pixels below and to the right, blurred by 6. An outset
   * shadow is drawn outside its box only. */
  static const float kBox[4] = {20, 20, 100, 90};
  static const float kShade[4] = {0.1f, 0.1f, 0.4f, 1};
  box_shadow(s, kBox, 20, 20, kShade, 6, 0, 8, VEXIL_BOX_SHADOW_CLIP_MODE_OUTSET);
  rect_at(s, kBox[0], kBox[1], kBox[2], kBox[3], 1.0f, 0.95f, 0.7f);
}

static void cell_inset_box_shadow(Scene* s) {
  /* A pale box with a dark shadow inside its edges: spread 12, blurred by 8. */
  static const float kBox[4] = {10, 10, 140, 130};
  static const float kShade[4] = {0.2f, 0.1f, 0.3f, 1};
  rect_at(s, kBox[0], kBox[1], kBox[2], kBox[3], 0.9f, 0.9f, 1.0f);
  box_shadow(s, kBox, 0, 0, kShade, 8, 12, 0, VEXIL_BOX_SHADOW_CLIP_MODE_INSET);
}

static void cell_shadow(Scene* s) {
  /* A green rectangle casting a grey shadow 20 pixels below and to the right, blurred by 4. */
  VexilShadow* shadow = vexil_shadow_default();
  if (!need(s, shadow, "shadow")) return;
  vexil_shadow_set_offset(shadow, 20, 20);
  vexil_shadow_set_color(shadow, 0.2f, 0.2f, 0.2f, 1);
  vexil_shadow_set_blur_radius(shadow, 4);
  vexil_display_list_push_shadow(s->builder, s->root_clip, s->root, shadow, true);
  rect_at(s, 30, 30, 80, 70, 0.2f, 0.8f, 0.3f);
  vexil_display_list_pop_all_shadows(s->builder);
  vexil_shadow_drop(shadow);
}

static void cell_smooth_image(Scene* s, VexilImageKey* quad) {
  /* Four texels stretched over 120 x 120, filtered smoothly between their centres. */
  image(s, quad, 20, 15, 120, 120, VEXIL_IMAGE_RENDERING_AUTO,
        VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA);
}

static void cell_pixelated_image(Scene* s, VexilImageKey* quad) {
  /* The same texels as squares of 60 x 60. */
  image(s, quad, 20, 15, 120, 120, VEXIL_IMAGE_RENDERING_PIXELATED,
        VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA);
}

static void cell_repeated_image(Scene* s, VexilImageKey* quad) {
  /* The texels as 30 x 30 copies, 10 pixels apart. */
  const float bounds[4] = {s->x, s->y, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT};
  VexilCommonItemProperties* props =
      props_at(s, 0, 0, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT);
  vexil_display_list_push_repeating_image(s->builder, props, bounds, 30, 30, 10, 10,
                                          VEXIL_IMAGE_RENDERING_PIXELATED,
                                          VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, quad, 1, 1, 1, 1);
  vexil_common_item_properties_drop(props);
}

static void cell_alpha_types(Scene* s, VexilImageKey* half_red) {
  /* One texel (128, 0, 0, 128): on the left read as straight alpha (dark red at half strength),
   * on the right as premultiplied (full red at half strength). */
  image(s, half_red, 0, 0, 75, GALLERY_CONTENT_HEIGHT, VEXIL_IMAGE_RENDERING_AUTO,
        VEXIL_ALPHA_TYPE_ALPHA);
  image(s, half_red, 85, 0, 75, GALLERY_CONTENT_HEIGHT, VEXIL_IMAGE_RENDERING_AUTO,
        VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA);
}

static void cell_rounded_clip(Scene* s) {
  /* A magenta rectangle inside a rounded rectangle of radius 50. */
  VexilClipId* clip =
      region_clip(s, 0, 0, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT, 50, VEXIL_CLIP_MODE_CLIP);
  if (clip != NULL) {
    rect_in(s, s->root, clip, s->x, s->y, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT, 0.8f, 0.1f,
            0.6f);
  }
  vexil_clip_id_drop(clip);
}

static void cell_clip_out(Scene* s) {
  /* A teal rectangle with a circle of radius 40 cut out of its middle. */
  VexilClipId* clip = region_clip(s, 40, 35, 80, 80, 40, VEXIL_CLIP_MODE_CLIP_OUT);
  if (clip != NULL) {
    rect_in(s, s->root, clip, s->x, s->y, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT, 0.0f, 0.5f,
            0.5f);
  }
  vexil_clip_id_drop(clip);
}

static void cell_image_mask(Scene* s, VexilImageKey* diagonal) {
  /* A purple rectangle masked by a 2 x 2 image whose alpha keeps the top-left and bottom-right
   * quarters. */
  VexilImageMask** mask = malloc(sizeof *mask);
  VexilIdNamespace* ns = vexil_image_key_get_id_namespace(diagonal);
  VexilClipId* clip = NULL;
  if (mask != NULL) *mask = malloc(sizeof **mask);
  if (need(s, mask, "image mask") && need(s, *mask, "image mask") && need(s, ns, "namespace")) {
    (*mask)->image_namespace = vexil_id_namespace_get_id(ns);
    (*mask)->image_id = vexil_image_key_get_id(diagonal);
    (*mask)->x = s->x;
    (*mask)->y = s->y;
    (*mask)->width = GALLERY_CONTENT_WIDTH;
    (*mask)->height = GALLERY_CONTENT_HEIGHT;
    (*mask)->repeat = false;
    clip =
        vexil_display_list_define_clip(s->builder, s->root_clip, s->root, s->x, s->y,
                                       GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT, NULL, mask);
    if (need(s, clip, "clip")) {
      rect_in(s, s->root, clip, s->x, s->y, GALLERY_CONTENT_WIDTH, GALLERY_CONTENT_HEIGHT, 0.5f,
              0.2f, 0.8f);
    }
  }
  vexil_clip_id_drop(clip);
  vexil_id_namespace_drop(ns);
  if (mask != NULL) free(*mask);
  free(mask);
}

static void cell_rotation(Scene* s) {
  /* A card turned by 30 degrees about the centre of the box. Matrices are row by row for row
   * vectors: x' = x cos - y sin, y' = x sin + y cos. */
  const float c = (float)cos(30.0 * 3.14159265358979 / 180.0);
  const float n = (float)sin(30.0 * 3.14159265358979 / 180.0);
  const float matrix[16] = {c, n, 0, 0, -n, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  in_frame(s, matrix, centred_card);
}

static void cell_perspective(Scene* s) {
  /* The card turned by 45 degrees about the vertical axis, seen in perspective from 300 pixels:
   * its left edge comes nearer and grows, its right edge recedes. */
  const double d = 300.0;
  const float c = (float)cos(45.0 * 3.14159265358979 / 180.0);
  const float n = (float)sin(45.0 * 3.14159265358979 / 180.0);
  const float matrix[16] = {c, 0, -n, (float)(n / d),  0, 1, 0, 0,
                            n, 0, c,  (float)(-c / d), 0, 0, 0, 1};
  in_frame(s, matrix, centred_card);
}

static void cell_moved_clip(Scene* s) {
  /* A frame moved by (10, 5) past the box's centre holds a clip and a square larger than it:
   * the clip moves with the frame and keeps the square's top-left 60 x 60. */
  static const float kMove[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 5, 0, 1};
  in_frame(s, kMove, clipped_square);
}

const char* gallery_push(VexilRenderApi* api, VexilTransaction* txn,
                         VexilDisplayListBuilder* builder, VexilPipelineId* pipeline) {
  /* Red, green / blue, white. */
  static const uint8_t kQuad[16] = {230, 40, 40,  255, 40,  180, 60,  255,
                                    40,  80, 220, 255, 250, 250, 250, 255};
  static const uint8_t kHalfRed[4] = {128, 0, 0, 128};
  /* Alpha 255 at the top left and bottom right, 0 elsewhere. */
  static const uint8_t kDiagonal[16] = {255, 255, 255, 255, 0,   0,   0,   0,
                                        0,   0,   0,   0,   255, 255, 255, 255};
  Scene scene;
  Scene* s = &scene;
  VexilImageKey* quad;
  VexilImageKey* half_red;
  VexilImageKey* diagonal;
  int cell;

  memset(s, 0, sizeof *s);
  s->api = api;
  s->txn = txn;
  s->builder = builder;
  s->pipeline = pipeline;
  s->root = vexil_spatial_id_root_scroll_node(pipeline);
  s->root_clip = vexil_clip_id_root(pipeline);
  if (!need(s, s->root, "root scroll node") || !need(s, s->root_clip, "root clip")) {
    vexil_spatial_id_drop(s->root);
    vexil_clip_id_drop(s->root_clip);
    return s->failed;
  }
  quad = add_image(s, kQuad, 2, 2, true);
  half_red = add_image(s, kHalfRed, 1, 1, false);
  diagonal = add_image(s, kDiagonal, 2, 2, false);

  /* The document's background, behind the panels. */
  rect_in(s, s->root, s->root_clip, 0, 0, GALLERY_WIDTH, GALLERY_HEIGHT, kGalleryBackground[0],
          kGalleryBackground[1], kGalleryBackground[2]);
  for (cell = 0; cell < GALLERY_CELLS && s->failed == NULL; ++cell) {
    float px, py;
    gallery_content_origin(cell, &s->x, &s->y);
    /* The panel: white, 14 pixels around the content box. */
    px = s->x - 14;
    py = s->y - 13;
    rect_in(s, s->root, s->root_clip, px, py, GALLERY_CONTENT_WIDTH + 28,
            GALLERY_CONTENT_HEIGHT + 26, 1, 1, 1);
    switch (cell) {
      case 0: cell_rectangle(s); break;
      case 1: cell_linear_gradient(s); break;
      case 2: cell_radial_gradient(s); break;
      case 3: cell_tiled_gradient(s); break;
      case 4: cell_rounded_border(s); break;
      case 5: cell_border_styles(s); break;
      case 6: cell_ridge_border(s); break;
      case 7: cell_outset_box_shadow(s); break;
      case 8: cell_inset_box_shadow(s); break;
      case 9: cell_shadow(s); break;
      case 10: cell_smooth_image(s, quad); break;
      case 11: cell_pixelated_image(s, quad); break;
      case 12: cell_repeated_image(s, quad); break;
      case 13: cell_alpha_types(s, half_red); break;
      case 14: cell_rounded_clip(s); break;
      case 15: cell_clip_out(s); break;
      case 16: cell_image_mask(s, diagonal); break;
      case 17: cell_rotation(s); break;
      case 18: cell_perspective(s); break;
      default: cell_moved_clip(s); break;
    }
  }

  vexil_image_key_drop(diagonal);
  vexil_image_key_drop(half_red);
  vexil_image_key_drop(quad);
  vexil_clip_id_drop(s->root_clip);
  vexil_spatial_id_drop(s->root);
  return s->failed;
}
