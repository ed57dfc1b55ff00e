/* The value-type handles of libvexil.so as a C host sees them: one table of cases, each of which
 * makes its handles, uses them, checks what was written to standard error and frees everything
 * (the sanitizers catch a leak or a double free). */
#define _POSIX_C_SOURCE 200809L

#include "c_host_harness.h"

/* ---- Host-made handles ---- */

/* An array handle built the way hosts build them: a malloc'd cell pointing at a malloc'd array. */
static HamperArray** new_array_handle(size_t length, bool owned, uint8_t** buffer_out) {
  /* Three allocations make up the handle. Which of them the caller must free afterwards depends on
     `owned` and on whether an export emptied the cell. */
  HamperArray** cell = malloc(sizeof *cell);
  HamperArray* array = malloc(sizeof *array);
  uint8_t* buffer = malloc(length);
  size_t i;
  /* The bytes start at 1, so a length of 3 gives 1, 2, 3 and a buffer that was cleared would be
     noticed. */
  for (i = 0; i < length; ++i) buffer[i] = (uint8_t)(i + 1);
  array->data = buffer;
  array->length = length;
  array->capacity = length;
  array->owned = owned;
  *cell = array;
  /* A test with a borrowed buffer needs this pointer, because it can no longer reach the buffer
     through the cell once the export has emptied it. */
  if (buffer_out) *buffer_out = buffer;
  return cell;
}

/* Case results are 64-bit integers, so a float is returned as its bit pattern. This is stricter
   than comparing values: -0.0 equals 0.0 but has other bits. memcpy gets the bits without breaking
   the aliasing rules. */
static uint64_t float_bits(float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  return bits;
}

/* Puts two 32-bit results into one, so pack(7, 9) is (7 << 32) | 9. The cast comes before the
   shift because shifting a 32-bit value by 32 is undefined. */
static uint64_t pack(uint32_t hi, uint32_t lo) { return ((uint64_t)hi << 32) | lo; }

/* ---- Layouts ---- */

static uint64_t layout_array(void) {
  /* Hosts build this structure themselves, so its offsets are part of the interface. The numbers
     hold for 8-byte pointers and sizes; the flag at 24 is padded out to a total of 32. */
  return offsetof(HamperArray, data) == 0 && offsetof(HamperArray, length) == 8 &&
         offsetof(HamperArray, capacity) == 16 && offsetof(HamperArray, owned) == 24 &&
         sizeof(HamperArray) == 32;
}

static uint64_t layout_string(void) {
  /* The same check for the string structure, which has no capacity field: the flag sits at 16 and
     padding brings the size to 24. */
  return offsetof(HamperString, data) == 0 && offsetof(HamperString, length) == 8 &&
         offsetof(HamperString, owned) == 16 && sizeof(HamperString) == 24;
}

/* ---- Pipeline identifiers, documents, namespaces ---- */

static uint64_t pipeline_default(void) {
  VexilPipelineId* p = vexil_pipeline_id_default();
  /* Both halves go into one number, so the expected 0 means that each of them is 0. */
  uint64_t r = pack(vexil_pipeline_id_get_source_id(p), vexil_pipeline_id_get_id(p));
  vexil_pipeline_id_drop(p);
  return r;
}

static uint64_t pipeline_set_in_place(void) {
  VexilPipelineId* p = vexil_pipeline_id_new(1, 2);
  uint64_t r;
  /* Starting from (1, 2), both parts are overwritten through the same handle, and (7, 9) must be
     read back from it. */
  vexil_pipeline_id_set_source_id(p, 7);
  vexil_pipeline_id_set_id(p, 9);
  r = pack(vexil_pipeline_id_get_source_id(p), vexil_pipeline_id_get_id(p));
  vexil_pipeline_id_drop(p);
  return r;
}

/* Setter, drop and both getters take a null handle without printing; the getters answer 0. */
static uint64_t pipeline_null_is_silent(void) {
  vexil_pipeline_id_set_id(NULL, 5);
  vexil_pipeline_id_drop(NULL);
  return vexil_pipeline_id_get_id(NULL) + vexil_pipeline_id_get_source_id(NULL);
}

/* The getter and the setter print one line each and the drop prints none, which gives the two
   lines expected in the table. */
static uint64_t pipeline_empty_reports(void) {
  VexilPipelineId* p = empty_cell();
  uint64_t r = vexil_pipeline_id_get_id(p);
  vexil_pipeline_id_set_source_id(p, 3);
  vexil_pipeline_id_drop(p);
  return r;
}

static uint64_t document_drop_is_pipeline_drop(void) {
  vexil_document_id_drop((VexilDocumentId*)empty_cell());
  vexil_document_id_drop(NULL);
  /* Both names must resolve to one function. Their parameter types differ, so the addresses are
     cast to a common function type before the comparison. */
  return (void (*)(void))vexil_document_id_drop == (void (*)(void))vexil_pipeline_id_drop;
}

static uint64_t namespace_default(void) {
  VexilIdNamespace* n = vexil_id_namespace_default();
  /* Adds the id of a default namespace to the answer for a null handle; both are expected to be 0. */
  uint64_t r = vexil_id_namespace_get_id(n) + vexil_id_namespace_get_id(NULL);
  vexil_id_namespace_drop(n);
  vexil_id_namespace_drop(NULL);
  return r;
}

/* ---- Clip and spatial-node identifiers ---- */

/* One digit per identifier: is_valid + 2 * is_root. The last is clip node SIZE_MAX of a non-zero
 * pipeline, invalid like the default. */
static uint64_t clip_validity_and_root(void) {
  VexilPipelineId* p = vexil_pipeline_id_new(3, 4);
  VexilClipId* ids[5];
  uint64_t r = 0;
  size_t i;
  ids[0] = vexil_clip_id_invalid();
  ids[1] = vexil_clip_id_default();
  ids[2] = vexil_clip_id_root(p);
  ids[3] = vexil_clip_id_new(5, p);
  ids[4] = vexil_clip_id_new(SIZE_MAX, p);
  for (i = 0; i < 5; ++i) {
    /* The five digits come out as 0, 0, 3, 1, 0, which is 310 as a number: the root is both valid
       and root (1 + 2), and node 5 is merely valid. */
    r = r * 10 + (uint64_t)vexil_clip_id_is_valid(ids[i]) +
        2 * (uint64_t)vexil_clip_id_is_root(ids[i]);
    vexil_clip_id_drop(ids[i]);
  }
  vexil_pipeline_id_drop(p);
  return r;
}

/* The clip holds its own copy of the pipeline, and each get_pipeline_id is a new handle. */
static uint64_t clip_keeps_pipeline_copy(void) {
  VexilPipelineId* p = vexil_pipeline_id_new(1, 2);
  VexilClipId* c = vexil_clip_id_new(5, p);
  VexilPipelineId* q = vexil_clip_id_get_pipeline_id(c);
  uint64_t r;
  /* Changing the original pipeline and the handle that was handed out must both leave the clip
     untouched. */
  vexil_pipeline_id_set_source_id(p, 7);
  vexil_pipeline_id_set_source_id(q, 8);
  vexil_pipeline_id_drop(q);
  q = vexil_clip_id_get_pipeline_id(c);
  /* The clip still says 1 while `p` now says 7, so the upper half is 1 * 100 + 7 = 107; the lower
     half is the unchanged id 2. */
  r = pack(vexil_pipeline_id_get_source_id(q) * 100 + vexil_pipeline_id_get_source_id(p),
           vexil_pipeline_id_get_id(q));
  vexil_pipeline_id_drop(q);
  vexil_clip_id_drop(c);
  vexil_pipeline_id_drop(p);
  return r;
}

/* Constructors and get_pipeline_id are strict; the predicates are lenient. */
static uint64_t clip_null_and_empty(void) {
  VexilPipelineId* empty_pipeline = empty_cell();
  VexilClipId* empty_clip = empty_cell();
  /* The calls run in the order of the lines expected in the table: null, empty, null, empty. The
     && chain stops at the first failure, so the later lines would then be missing as well. */
  uint64_t ok = vexil_clip_id_new(0, NULL) == NULL;
  ok = ok && vexil_clip_id_root(empty_pipeline) == NULL;
  ok = ok && vexil_clip_id_get_pipeline_id(NULL) == NULL;
  /* The predicates answer false for null without printing, whereas the empty cell on the next line
     does get its message. */
  ok = ok && !vexil_clip_id_is_valid(NULL) && !vexil_clip_id_is_root(NULL);
  ok = ok && !vexil_clip_id_is_valid(empty_clip);
  vexil_clip_id_drop(empty_clip);
  vexil_clip_id_drop(NULL);
  vexil_pipeline_id_drop(empty_pipeline);
  return ok;
}

/* Three digits per identifier: index, is_root_reference_frame, is_root_scroll_node; then 1 when
 * the scroll node kept pipeline (3, 4). */
static uint64_t spatial_roots(void) {
  VexilPipelineId* p = vexil_pipeline_id_new(3, 4);
  VexilSpatialId* ids[3];
  VexilPipelineId* q;
  uint64_t r = 0;
  size_t i;
  ids[0] = vexil_spatial_id_root_reference_frame(p);
  ids[1] = vexil_spatial_id_root_scroll_node(p);
  ids[2] = vexil_spatial_id_default();
  for (i = 0; i < 3; ++i) {
    /* The identifiers give 010, 101 and 010, and the pipeline check adds a final 1; without the
       leading zero that reads 101010101. A default identifier has index 0 and so counts as a root
       reference frame. */
    r = r * 10 + vexil_spatial_id_get_spatial_node_index(ids[i]);
    r = r * 10 + vexil_spatial_id_is_root_reference_frame(ids[i]);
    r = r * 10 + vexil_spatial_id_is_root_scroll_node(ids[i]);
  }
  /* Read from the scroll node to show that the constructor carried over the pipeline it was given. */
  q = vexil_spatial_id_get_pipeline_id(ids[1]);
  r = r * 10 + (vexil_pipeline_id_get_source_id(q) == 3 && vexil_pipeline_id_get_id(q) == 4);
  vexil_pipeline_id_drop(q);
  for (i = 0; i < 3; ++i) vexil_spatial_id_drop(ids[i]);
  vexil_pipeline_id_drop(p);
  return r;
}

/* The index changes in place, the predicates follow it, and SIZE_MAX survives the round trip. */
static uint64_t spatial_set_index_in_place(void) {
  VexilPipelineId* p = vexil_pipeline_id_default();
  VexilSpatialId* s = vexil_spatial_id_new(7, p);
  uint64_t r;
  vexil_spatial_id_set_spatial_node_index(s, 9);
  /* Index 9 is not the scroll node, so this gives 90; after the index becomes 1 the predicate
     turns true and the result is 901. */
  r = vexil_spatial_id_get_spatial_node_index(s) * 10 + vexil_spatial_id_is_root_scroll_node(s);
  vexil_spatial_id_set_spatial_node_index(s, 1);
  r = r * 10 + vexil_spatial_id_is_root_scroll_node(s);
  vexil_spatial_id_set_spatial_node_index(s, SIZE_MAX);
  /* SIZE_MAX cannot be folded into the decimal result, so a mismatch spoils the result by setting
     it to 0. */
  if (vexil_spatial_id_get_spatial_node_index(s) != SIZE_MAX) r = 0;
  vexil_spatial_id_drop(s);
  vexil_pipeline_id_drop(p);
  return r;
}

static uint64_t spatial_null_and_empty(void) {
  VexilPipelineId* empty_pipeline = empty_cell();
  VexilSpatialId* empty_spatial = empty_cell();
  /* The two constructors and get_pipeline_id report null and empty handles and return null. The
     order of these calls is the order of the expected lines. */
  uint64_t ok = vexil_spatial_id_new(0, NULL) == NULL;
  ok = ok && vexil_spatial_id_root_scroll_node(empty_pipeline) == NULL;
  ok = ok && vexil_spatial_id_get_pipeline_id(NULL) == NULL;
  vexil_spatial_id_set_spatial_node_index(NULL, 3);
  /* Null gives index 0 but is not called a root reference frame, although a real identifier with
     index 0 is. */
  ok = ok && vexil_spatial_id_get_spatial_node_index(NULL) == 0 &&
       !vexil_spatial_id_is_root_reference_frame(NULL);
  /* Setting and reading an empty cell print one line each, the last two of the five expected. */
  vexil_spatial_id_set_spatial_node_index(empty_spatial, 3);
  ok = ok && vexil_spatial_id_get_spatial_node_index(empty_spatial) == 0;
  vexil_spatial_id_drop(empty_spatial);
  vexil_spatial_id_drop(NULL);
  vexil_pipeline_id_drop(empty_pipeline);
  return ok;
}

/* ---- Keys ---- */

static uint64_t image_key_default(void) {
  VexilImageKey* k = vexil_image_key_default();
  VexilIdNamespace* n = vexil_image_key_get_id_namespace(k);
  /* Namespace and id are both expected to be 0. The namespace comes back as a separate handle and
     has to be dropped separately. */
  uint64_t r = pack(vexil_id_namespace_get_id(n), vexil_image_key_get_id(k));
  vexil_id_namespace_drop(n);
  vexil_image_key_drop(k);
  return r;
}

/* The namespace handle stays full; each get_id_namespace is a new handle the key outlives. */
static uint64_t image_key_new_and_namespace_copies(void) {
  VexilIdNamespace* n = vexil_id_namespace_default();
  VexilImageKey* k = vexil_image_key_new(n, 5);
  VexilIdNamespace* a = vexil_image_key_get_id_namespace(k);
  VexilIdNamespace* b = vexil_image_key_get_id_namespace(k);
  /* Gives 5 if the three namespace handles are distinct cells, otherwise 0. */
  uint64_t r = (a != b && a != n) ? vexil_image_key_get_id(k) : 0;
  vexil_id_namespace_drop(a);
  /* The key is read again after one namespace copy was dropped, adding 500 for a total of 505. The
     namespace ids are 0; another value would show up in the thousands. */
  r += vexil_image_key_get_id(k) * 100 + vexil_id_namespace_get_id(b) * 1000;
  r += vexil_id_namespace_get_id(n) * 1000;
  vexil_id_namespace_drop(b);
  vexil_image_key_drop(k);
  vexil_id_namespace_drop(n);
  return r;
}

static uint64_t image_key_null_is_strict(void) {
  /* Unlike the pipeline getters, both calls report a null handle, so two lines are expected along
     with a result of 0. */
  return vexil_image_key_get_id(NULL) + (vexil_image_key_get_id_namespace(NULL) != NULL);
}

static uint64_t image_key_from_empty_namespace(void) {
  VexilIdNamespace* n = empty_cell();
  /* The empty namespace is reported and no key is made, so there is none to drop. */
  VexilImageKey* k = vexil_image_key_new(n, 1);
  vexil_id_namespace_drop(n);
  return k == NULL;
}

static uint64_t font_key_round_trip(void) {
  VexilIdNamespace* n = vexil_id_namespace_default();
  VexilFontKey* k = vexil_font_key_new(n, 11);
  VexilFontKey* d = vexil_font_key_default();
  /* The upper half is the id given to the constructor and the lower half is the default key's id,
     0. */
  uint64_t r = pack(vexil_font_key_get_id(k), vexil_font_key_get_id(d));
  vexil_font_key_drop(k);
  vexil_font_key_drop(d);
  vexil_id_namespace_drop(n);
  return r;
}

static uint64_t font_key_empty_and_null(void) {
  VexilFontKey* k = empty_cell();
  /* The getter answers 0 for an empty key, and the constructor makes nothing without a namespace,
     so the sum is 0. */
  uint64_t r = vexil_font_key_get_id(k) + (vexil_font_key_new(NULL, 1) != NULL);
  vexil_font_key_drop(k);
  return r;
}

static uint64_t font_instance_key_round_trip(void) {
  VexilIdNamespace* n = vexil_id_namespace_default();
  VexilFontInstanceKey* k = vexil_font_instance_key_new(n, 12);
  VexilIdNamespace* kn = vexil_font_instance_key_get_id_namespace(k);
  VexilFontInstanceKey* d = vexil_font_instance_key_default();
  /* 12 lands in the upper half. The namespace id and the default key's id are both 0 and leave the
     lower half clear. */
  uint64_t r = pack(vexil_font_instance_key_get_id(k), vexil_id_namespace_get_id(kn)) +
               vexil_font_instance_key_get_id(d);
  vexil_font_instance_key_drop(k);
  vexil_font_instance_key_drop(d);
  vexil_id_namespace_drop(kn);
  vexil_id_namespace_drop(n);
  return r;
}

static uint64_t font_instance_drop_is_font_drop(void) {
  /* As with the document drop, one function serves under both names, and only the addresses are
     compared. */
  return (void (*)(void))vexil_font_instance_key_drop == (void (*)(void))vexil_font_key_drop;
}

/* ---- External image identifiers ---- */

static uint64_t external_id_round_trip(void) {
  /* The value needs more than 32 bits, so an id cut short on the way in or out would not match.
     The default id adds 0. */
  VexilExternalImageId* e = vexil_external_image_id_new(UINT64_C(0x1234567890));
  VexilExternalImageId* d = vexil_external_image_id_default();
  uint64_t r = vexil_external_image_id_get_id(e) + vexil_external_image_id_get_id(d);
  vexil_external_image_id_drop(e);
  vexil_external_image_id_drop(d);
  return r;
}

/* A null handle gives 0 here too, but with a line on standard error. */
static uint64_t external_id_null_is_strict(void) { return vexil_external_image_id_get_id(NULL); }

/* ---- Colours and epochs ---- */

static uint64_t color_new_reads_back(void) {
  VexilColor* c = vexil_color_new(0.25f, 0.5f, 0.75f, 1.0f);
  /* The four values differ, so swapped channels would be caught, and each is exact in binary, so
     == is a sound comparison. */
  int ok = vexil_color_get_red(c) == 0.25f && vexil_color_get_green(c) == 0.5f &&
           vexil_color_get_blue(c) == 0.75f && vexil_color_get_alpha(c) == 1.0f;
  vexil_color_drop(c);
  return ok;
}

static uint64_t color_default_is_transparent_black(void) {
  VexilColor* c = vexil_color_default();
  float sum = vexil_color_get_red(c) + vexil_color_get_green(c) + vexil_color_get_blue(c) +
              vexil_color_get_alpha(c);
  vexil_color_drop(c);
  /* The expected 0 is the bit pattern of +0.0. */
  return float_bits(sum);
}

/* Transparent is the answer for a null colour, and nothing is printed. */
static uint64_t color_null_is_silent(void) { return float_bits(vexil_color_get_alpha(NULL)); }

static uint64_t color_empty_reports(void) {
  VexilColor* c = empty_cell();
  /* An empty cell gives the same 0 as null but is reported once; the drop after it adds no line. */
  uint64_t r = float_bits(vexil_color_get_red(c));
  vexil_color_drop(c);
  return r;
}

static uint64_t epoch_round_trip(void) {
  VexilEpoch* e = vexil_epoch_new(7);
  VexilEpoch* d = vexil_epoch_default();
  /* Epoch 7 fills the upper half; the default epoch and the null handle both contribute 0. */
  uint64_t r = pack(vexil_epoch_get_id(e), vexil_epoch_get_id(d)) + vexil_epoch_get_id(NULL);
  vexil_epoch_drop(e);
  vexil_epoch_drop(d);
  vexil_epoch_drop(NULL);
  return r;
}

/* ---- Image descriptors ---- */

static uint64_t descriptor_default(void) {
  VexilImageDescriptor* d = vexil_image_descriptor_default();
  /* The format counts in thousands and the rest are added plainly, so the expected 8000 means
     format 8 with size, stride, offset and both flags at 0. */
  uint64_t r = vexil_image_descriptor_get_format(d) * 1000 + vexil_image_descriptor_get_width(d) +
               vexil_image_descriptor_get_height(d) + vexil_image_descriptor_get_stride(d) +
               vexil_image_descriptor_get_offset(d) + vexil_image_descriptor_is_opaque(d) +
               vexil_image_descriptor_are_mipmaps_allowed(d);
  vexil_image_descriptor_drop(d);
  return r;
}

static uint64_t descriptor_size_offset_format(void) {
  VexilImageDescriptor* d = vexil_image_descriptor_default();
  uint64_t r;
  vexil_image_descriptor_set_size(d, 100, 20);
  vexil_image_descriptor_set_offset(d, 3);
  vexil_image_descriptor_set_format(d, VEXIL_IMAGE_FORMAT_RGBAF32);
  /* Each value has its own decimal places: 100 * 10000 + 20 * 100 + 3 * 10 + 4 = 1002034, with 4
     as the value of the RGBAF32 format. */
  r = vexil_image_descriptor_get_width(d) * 10000 + vexil_image_descriptor_get_height(d) * 100 +
      vexil_image_descriptor_get_offset(d) * 10 + vexil_image_descriptor_get_format(d);
  vexil_image_descriptor_drop(d);
  return r;
}

static uint64_t descriptor_stride_zero_removes(void) {
  VexilImageDescriptor* d = vexil_image_descriptor_default();
  uint64_t r;
  vexil_image_descriptor_set_stride(d, 512);
  /* 512 gives 5120, and the stride read after it was set to 0 adds nothing. If 512 were still in
     place the result would be 5632. */
  r = (uint64_t)vexil_image_descriptor_get_stride(d) * 10;
  vexil_image_descriptor_set_stride(d, 0);
  r += vexil_image_descriptor_get_stride(d);
  vexil_image_descriptor_drop(d);
  return r;
}

/* Bits 0 and 1 are set and cleared independently. */
static uint64_t descriptor_flags(void) {
  VexilImageDescriptor* d = vexil_image_descriptor_default();
  uint64_t r;
  vexil_image_descriptor_set_is_opaque(d, true);
  vexil_image_descriptor_set_mipmaps_allowed(d, true);
  r = vexil_image_descriptor_is_opaque(d) * 1000 +
      vexil_image_descriptor_are_mipmaps_allowed(d) * 100;
  vexil_image_descriptor_set_is_opaque(d, false);
  /* Clearing the opaque flag must leave the mipmap flag set. The first pair of digits is 11 and
     the second 01, which makes 1101. */
  r += vexil_image_descriptor_is_opaque(d) * 10 + vexil_image_descriptor_are_mipmaps_allowed(d);
  vexil_image_descriptor_drop(d);
  return r;
}

/* A host that passes its own byte for a flag, through a pointer typed that way (as an FFI does):
 * every byte but 0 is true. Two digits per byte: is_opaque, are_mipmaps_allowed after setting both
 * with the byte, then after clearing both with 0. */
typedef void (*SetFlagByte)(VexilImageDescriptor*, uint8_t);

static uint64_t descriptor_flag_bytes(void) {
  /* One byte has its lowest bit clear, one has only its highest bit set and one has all of them,
     so a test of a single bit would miss at least one. */
  static const uint8_t bytes[] = {2, 0x80, 0xff};
  /* Through the declared type the compiler would turn the byte into 0 or 1 before the call. The
     byte-typed pointer avoids that conversion. */
  SetFlagByte set_opaque = (SetFlagByte)(void (*)(void))vexil_image_descriptor_set_is_opaque;
  SetFlagByte set_mipmaps = (SetFlagByte)(void (*)(void))vexil_image_descriptor_set_mipmaps_allowed;
  VexilImageDescriptor* d = vexil_image_descriptor_default();
  uint64_t r = 0;
  size_t i;
  for (i = 0; i < sizeof bytes; ++i) {
    set_opaque(d, bytes[i]);
    set_mipmaps(d, bytes[i]);
    /* Every byte contributes 11 here and 00 after the clearing below, so three bytes give
       110011001100. */
    r = r * 100 + vexil_image_descriptor_is_opaque(d) * 10 +
        vexil_image_descriptor_are_mipmaps_allowed(d);
    /* Clearing both flags between bytes keeps one byte's result from being left over from the one
       before. */
    set_opaque(d, 0);
    set_mipmaps(d, 0);
    r = r * 100 + vexil_image_descriptor_is_opaque(d) * 10 +
        vexil_image_descriptor_are_mipmaps_allowed(d);
  }
  vexil_image_descriptor_drop(d);
  return r;
}

static uint64_t descriptor_bad_format_refused(void) {
  VexilImageDescriptor* d = vexil_image_descriptor_default();
  uint64_t r;
  /* Both 9 and 0 lie outside the known formats. Each prints its own line and leaves the default
     format, 8, in place. */
  vexil_image_descriptor_set_format(d, 9);
  vexil_image_descriptor_set_format(d, 0);
  r = vexil_image_descriptor_get_format(d);
  vexil_image_descriptor_drop(d);
  return r;
}

/* The handle is examined before the byte: a null handle stays silent whatever the byte, and an
 * empty cell reports itself, not the byte. */
static uint64_t descriptor_set_format_checks_handle_first(void) {
  VexilImageDescriptor* d = empty_cell();
  vexil_image_descriptor_set_format(NULL, 9);
  /* Both uses of the empty cell print the empty-handle line, once with a bad byte and once with a
     good one, so the byte makes no difference. */
  vexil_image_descriptor_set_format(d, 0);
  vexil_image_descriptor_set_format(d, VEXIL_IMAGE_FORMAT_R8);
  vexil_image_descriptor_drop(d);
  /* There is no value to compare; the case is decided by what was printed. */
  return 1;
}

static uint64_t descriptor_null_defaults(void) {
  vexil_image_descriptor_set_stride(NULL, 4);
  vexil_image_descriptor_drop(NULL);
  /* Null reads as the default descriptor, format 8 with everything else 0, which gives 80. */
  return vexil_image_descriptor_get_format(NULL) * 10 + vexil_image_descriptor_is_opaque(NULL) +
         vexil_image_descriptor_get_width(NULL);
}

static uint64_t descriptor_empty_reports(void) {
  VexilImageDescriptor* d = empty_cell();
  /* An empty cell also reads as format 8, but it is reported. */
  uint64_t r = vexil_image_descriptor_get_format(d);
  vexil_image_descriptor_drop(d);
  return r;
}

/* ---- Image data ---- */

/* The owned buffer moves into the image data; the cell is left empty and a second use reports. */
static uint64_t image_data_raw_takes_owned_array(void) {
  HamperArray** a = new_array_handle(16, true, NULL);
  VexilImageData* img = vexil_image_data_new_raw(a);
  /* The cell is checked before the second call, so it must be the first call that emptied it. */
  uint64_t r = img != NULL && *a == NULL;
  /* The second attempt finds the empty cell, prints one line and returns null. */
  VexilImageData* again = vexil_image_data_new_raw(a);
  r = r && again == NULL;
  /* This releases the buffer along with the image data that took it over. */
  vexil_image_data_drop(img);
  free(a); /* the host frees the empty cell; the array structure went with the value */
  return r;
}

/* A borrowed buffer is copied and stays the host's. */
static uint64_t image_data_raw_copies_borrowed_array(void) {
  uint8_t* buffer;
  HamperArray** a = new_array_handle(3, false, &buffer);
  VexilImageData* img = vexil_image_data_new_raw(a);
  /* The cell is emptied even though the bytes were only copied. The host's buffer must still hold
     its 1 and 3. */
  uint64_t r = img != NULL && *a == NULL && buffer[0] == 1 && buffer[2] == 3;
  vexil_image_data_drop(img);
  /* The buffer was never handed over, so the host frees it, through the pointer saved when the
     handle was built. */
  free(buffer);
  free(a);
  return r;
}

/* A null array handle is reported and no image data is made. */
static uint64_t image_data_raw_null(void) { return vexil_image_data_new_raw(NULL) == NULL; }

static uint64_t image_data_external_consumes(void) {
  VexilExternalImageId* id = vexil_external_image_id_new(42);
  VexilExternalImageType* t = vexil_external_image_type_new_texture(VEXIL_TEXTURE_TARGET_RECT);
  VexilExternalImageData* ext = vexil_external_image_data_new(id, 1, t);
  VexilImageData* img = vexil_image_data_new_external(ext);
  /* The first call took the contents of `ext`, so this one must return null and print the
     empty-handle line. */
  VexilImageData* again = vexil_image_data_new_external(ext);
  /* `ext != NULL` is about the handle, not its contents: the cell outlives the value and is
     dropped below. */
  uint64_t r = ext != NULL && img != NULL && again == NULL;
  vexil_image_data_drop(img);
  vexil_external_image_data_drop(ext);
  vexil_external_image_type_drop(t);
  vexil_external_image_id_drop(id);
  vexil_image_data_drop(NULL);
  return r;
}

/* The id is read first; with a null type nothing is made and the id handle stays full. */
static uint64_t external_data_null_type(void) {
  VexilExternalImageId* id = vexil_external_image_id_new(42);
  VexilExternalImageData* ext = vexil_external_image_data_new(id, 0, NULL);
  /* Returns the id read back after the failed call, 42, which shows that the handle was not
     consumed. */
  uint64_t r = ext == NULL ? vexil_external_image_id_get_id(id) : 0;
  vexil_external_image_id_drop(id);
  return r;
}

static uint64_t external_data_empty_id(void) {
  VexilExternalImageId* id = empty_cell();
  VexilExternalImageType* t = vexil_external_image_type_new_buffer();
  /* The failed call leaves the type handle with the test, so both arguments are still dropped
     here. */
  VexilExternalImageData* ext = vexil_external_image_data_new(id, 0, t);
  vexil_external_image_type_drop(t);
  vexil_external_image_id_drop(id);
  return ext == NULL;
}

/* ---- External image types and names ---- */

static uint64_t type_name(VexilExternalImageType* t, const char* expected) {
  /* Takes over the type handle and drops it after comparing its name. The string starts out null
     and not owned, so the first write has no old text to release. */
  HamperString s = {NULL, 0, false};
  uint64_t r;
  vexil_external_image_type_new_texture_to_string(t, &s);
  r = string_is(&s, expected);
  string_free(&s);
  vexil_external_image_type_drop(t);
  return r;
}

static uint64_t type_texture_rect_name(void) {
  /* The handle is made in the argument and is type_name's to drop. */
  return type_name(vexil_external_image_type_new_texture(VEXIL_TEXTURE_TARGET_RECT),
                   "TextureHandle(Rect)");
}

static uint64_t type_texture_default_name(void) {
  return type_name(vexil_external_image_type_new_texture(VEXIL_TEXTURE_TARGET_DEFAULT),
                   "TextureHandle(Default)");
}

static uint64_t type_buffer_name(void) {
  /* The same export names a buffer type, despite the "texture" in its own name. */
  return type_name(vexil_external_image_type_new_buffer(), "Buffer");
}

static uint64_t type_bad_target_refused(void) {
  /* An unknown target is reported with its number and no handle is made, so there is nothing to
     drop. */
  return vexil_external_image_type_new_texture(4) == NULL;
}

/* A null or empty type is reported even when no text is wanted. */
static uint64_t type_name_checks_handle_first(void) {
  VexilExternalImageType* t = empty_cell();
  HamperString s = {NULL, 0, false};
  /* Both arguments are null, and the line about the handle is expected all the same. */
  vexil_external_image_type_new_texture_to_string(NULL, NULL);
  vexil_external_image_type_new_texture_to_string(t, &s);
  vexil_external_image_type_drop(t);
  /* The refused call must leave the string as it was set up, with no text and length 0. */
  return s.data == NULL && s.length == 0;
}

/* Writes twice into one string: the first owned text is freed by the second write. */
static uint64_t alpha_type_names(void) {
  HamperString s = {NULL, 0, false};
  uint64_t r;
  vexil_enums_alpha_type_to_string(VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA, &s);
  /* The length counts the characters alone, without a terminating zero: 18 here and 5 for the
     shorter text that replaces it. */
  r = string_is(&s, "PremultipliedAlpha") && s.length == 18;
  vexil_enums_alpha_type_to_string(VEXIL_ALPHA_TYPE_ALPHA, &s);
  r = r && string_is(&s, "Alpha") && s.length == 5;
  string_free(&s);
  return r;
}

/* One string takes all nine names in turn, so each write must replace the last one, and a single
   string_free at the end is enough. */
static uint64_t enum_names_table(void) {
  HamperString s = {NULL, 0, false};
  uint64_t ok = 1;
  vexil_border_style_to_string(9, &s);
  ok = ok && string_is(&s, "Outset");
  vexil_border_style_to_string(0, &s);
  ok = ok && string_is(&s, "None");
  vexil_enums_box_shadow_clip_mode_to_string(0, &s);
  /* The same number means different things to different exports: 0 is "None" as a border style but
     "Outset" as a clip mode. */
  ok = ok && string_is(&s, "Outset");
  vexil_enums_box_shadow_clip_mode_to_string(1, &s);
  ok = ok && string_is(&s, "Inset");
  vexil_enums_image_format_to_string(VEXIL_IMAGE_FORMAT_RGBAF32, &s);
  ok = ok && string_is(&s, "RGBAF32");
  vexil_enums_image_format_to_string(VEXIL_IMAGE_FORMAT_R8, &s);
  ok = ok && string_is(&s, "R8");
  vexil_enums_image_format_to_string(VEXIL_IMAGE_FORMAT_RGBA8, &s);
  ok = ok && string_is(&s, "RGBA8");
  vexil_enums_texture_target_to_string(VEXIL_TEXTURE_TARGET_EXTERNAL, &s);
  ok = ok && string_is(&s, "External");
  vexil_enums_image_rendering_to_string(2, &s);
  ok = ok && string_is(&s, "Pixelated");
  string_free(&s);
  return ok;
}

/* Out-of-table values leave the string as it was; a null string is never touched. */
static uint64_t enum_names_refused(void) {
  HamperString s = {NULL, 0, false};
  uint64_t ok;
  /* A known text goes in first, so a refused call that wrote or cleared anything would be noticed
     at the end. */
  vexil_enums_image_format_to_string(VEXIL_IMAGE_FORMAT_R8, &s);
  vexil_enums_image_format_to_string(9, &s);
  vexil_enums_alpha_type_to_string(2, &s);
  vexil_border_style_to_string(10, &s);
  vexil_border_style_to_string(256, &s); /* not "None": the tag is checked before narrowing */
  vexil_enums_box_shadow_clip_mode_to_string(2, &s);
  vexil_enums_image_rendering_to_string(3, &s);
  ok = string_is(&s, "R8");
  /* With no string to fill, neither a good value nor a bad one prints a line; 99 does not appear
     among the expected messages. */
  vexil_enums_alpha_type_to_string(0, NULL);
  vexil_border_style_to_string(99, NULL);
  string_free(&s);
  return ok;
}

/* ---- The table ---- */

static const Case kCases[] = {
    {"HamperArray layout", layout_array, 1, ""},
    {"HamperString layout", layout_string, 1, ""},

    {"pipeline default is (0, 0)", pipeline_default, 0, ""},
    {"pipeline setters change it in place", pipeline_set_in_place, ((uint64_t)7 << 32) | 9, ""},
    {"pipeline null handle is lenient and silent", pipeline_null_is_silent, 0, ""},
    {"pipeline empty cell reports each use", pipeline_empty_reports, 0, EMPTY_LINE EMPTY_LINE},
    {"document drop is the pipeline drop", document_drop_is_pipeline_drop, 1, ""},
    {"namespace default is 0, null gives 0", namespace_default, 0, ""},

    {"clip validity and root over the constructors", clip_validity_and_root, 310, ""},
    {"clip keeps its own copy of the pipeline", clip_keeps_pipeline_copy, ((uint64_t)107 << 32) | 2,
     ""},
    {"clip null and empty handles", clip_null_and_empty, 1,
     NULL_LINE EMPTY_LINE NULL_LINE EMPTY_LINE},
    {"spatial roots and default", spatial_roots, 101010101, ""},
    {"spatial index changes in place", spatial_set_index_in_place, 901, ""},
    {"spatial null and empty handles", spatial_null_and_empty, 1,
     NULL_LINE EMPTY_LINE NULL_LINE EMPTY_LINE EMPTY_LINE},

    {"image key default is (0, 0)", image_key_default, 0, ""},
    {"image key copies its namespace", image_key_new_and_namespace_copies, 505, ""},
    {"image key null handle is strict", image_key_null_is_strict, 0, NULL_LINE NULL_LINE},
    {"image key from an empty namespace makes nothing", image_key_from_empty_namespace, 1,
     EMPTY_LINE},
    {"font key round trip", font_key_round_trip, (uint64_t)11 << 32, ""},
    {"font key empty and null handles", font_key_empty_and_null, 0, EMPTY_LINE NULL_LINE},
    {"font-instance key round trip", font_instance_key_round_trip, (uint64_t)12 << 32, ""},
    {"font-instance key drop is the font key drop", font_instance_drop_is_font_drop, 1, ""},

    {"external image id round trip", external_id_round_trip, UINT64_C(0x1234567890), ""},
    {"external image id null handle is strict", external_id_null_is_strict, 0, NULL_LINE},

    {"colour new reads back", color_new_reads_back, 1, ""},
    {"colour default is transparent black", color_default_is_transparent_black, 0, ""},
    {"colour null handle is silent", color_null_is_silent, 0, ""},
    {"colour empty cell reports", color_empty_reports, 0, EMPTY_LINE},
    {"epoch round trip", epoch_round_trip, (uint64_t)7 << 32, ""},

    {"descriptor default", descriptor_default, 8000, ""},
    {"descriptor size, offset and format", descriptor_size_offset_format, 1002034, ""},
    {"descriptor stride 0 removes it", descriptor_stride_zero_removes, 5120, ""},
    {"descriptor flags are independent", descriptor_flags, 1101, ""},
    {"descriptor flag bytes other than 0 are true", descriptor_flag_bytes, 110011001100, ""},
    {"descriptor refuses bytes that are no format", descriptor_bad_format_refused, 8,
     "vexil_image_descriptor_set_format: 9 is not an image format\n"
     "vexil_image_descriptor_set_format: 0 is not an image format\n"},
    {"descriptor set_format checks the handle before the byte",
     descriptor_set_format_checks_handle_first, 1, EMPTY_LINE EMPTY_LINE},
    {"descriptor null handle gives defaults", descriptor_null_defaults, 80, ""},
    {"descriptor empty cell reports", descriptor_empty_reports, 8, EMPTY_LINE},

    {"raw image data takes an owned array", image_data_raw_takes_owned_array, 1, EMPTY_LINE},
    {"raw image data copies a borrowed array", image_data_raw_copies_borrowed_array, 1, ""},
    {"raw image data from a null handle", image_data_raw_null, 1, NULL_LINE},
    {"external image data is consumed once", image_data_external_consumes, 1, EMPTY_LINE},
    {"external data with a null type", external_data_null_type, 42, NULL_LINE},
    {"external data with an empty id", external_data_empty_id, 1, EMPTY_LINE},

    {"texture type name with target Rect", type_texture_rect_name, 1, ""},
    {"texture type name with target Default", type_texture_default_name, 1, ""},
    {"buffer type name", type_buffer_name, 1, ""},
    {"texture type refuses target 4", type_bad_target_refused, 1,
     "vexil_external_image_type_new_texture: 4 is not a texture target\n"},
    {"type name reports null and empty handles", type_name_checks_handle_first, 1,
     NULL_LINE EMPTY_LINE},
    {"alpha type names replace each other", alpha_type_names, 1, ""},
    {"enum names", enum_names_table, 1, ""},
    {"enum names refuse values outside their table", enum_names_refused, 1,
     "vexil_enums_image_format_to_string: 9 is not an image format\n"
     "vexil_enums_alpha_type_to_string: 2 is not an alpha type\n"
     "vexil_border_style_to_string: 10 is not a border style\n"
     "vexil_border_style_to_string: 256 is not a border style\n"
     "vexil_enums_box_shadow_clip_mode_to_string: 2 is not a box-shadow clip mode\n"
     "vexil_enums_image_rendering_to_string: 3 is not an image rendering\n"},
};

/* The count is taken from the table itself, so a new case needs only its row. The result of
   run_cases becomes the exit status. */
int main(void) { return run_cases(kCases, sizeof kCases / sizeof kCases[0]); }
