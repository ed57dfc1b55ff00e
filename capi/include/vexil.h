/*
 * Vexil: a GPU renderer for 2D content. This is the library's whole C interface.
 *
 * The header is plain C99; its declarations have C linkage, so a C++ host includes it as it is.
 *
 * HANDLES
 *
 * Every object crosses this interface as a handle. A handle is a pointer to a cell: a heap block
 * of one pointer that points to the value (a second heap block), or holds NULL once the value was
 * taken out. Both blocks come from the C library's allocator (malloc, or posix_memalign for
 * alignments above 16) and are released with free, by whichever side frees them.
 *
 *   handle --> cell [ value pointer ] --> value
 *
 * A handle is in one of four states:
 *   null   the host passed NULL;
 *   full   the cell holds a value;
 *   empty  the cell holds NULL: the value was consumed by a function that takes it, or the cell
 *          was made empty as an out-handle to be filled later;
 *   freed  after its drop function; it must never be passed again.
 *
 * Ownership. The host owns every handle it receives, full or empty, and frees it exactly once with
 * its family's drop function (vexil_<family>_drop). No other function frees a handle it is given:
 * a function that consumes a value leaves the empty cell for the host's drop. A getter that
 * returns an identifier held inside another value returns a new handle, which the host frees.
 *
 * Misuse. Each function reads its handle arguments in one of these ways:
 *   strict   a null handle writes "Pointer must not be null!" on a line of standard error; an
 *            empty cell writes "from_raw(): Pointer must not be null!". The function then does
 *            nothing else, allocates nothing, and returns its neutral result: NULL for a handle,
 *            0 or 0.0 for a number, false for a flag.
 *   lenient  a null handle silently gives the default documented for the function; an empty cell
 *            writes "from_raw(): Pointer must not be null!" and gives the same default.
 *   drop     a null handle does nothing; an empty cell frees the cell; a full cell releases the
 *            value and frees the cell.
 * A freed handle, a handle of another family, or the same handle given twice to a function that
 * consumes one of them cannot be detected and must not occur. One handle must not be used by two
 * threads at once; distinct handles may be used from different threads.
 *
 * Handles the host builds itself. Some values are made by the host, in this same layout, and only
 * read or written here: byte arrays (a cell pointing at a HamperArray), and the size, offset and
 * image-mask values of the engine functions. To make one, allocate the value and the cell with
 * malloc, store the value's address in the cell, and pass the cell's address; the host frees both
 * blocks itself (for an array, first its buffer when the array owns it).
 *
 * Enumeration bytes. An enumeration value outside its table (an image format, a texture target,
 * an alpha type, a style) is refused: the function writes one line to standard error and returns
 * its neutral result without storing anything.
 */
#ifndef VEXIL_H
#define VEXIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VEXIL_EXPORT __attribute__((visibility("default")))
#else
#define VEXIL_EXPORT
#endif

/* Left empty for C; the library's own build marks every function as not throwing. */
#ifndef VEXIL_NOEXCEPT
#define VEXIL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Flags. A flag argument is declared as a C bool; the library reads it as the one byte it is and
 * counts every byte but 0 as true, so a host that passes a byte of its own (through a
 * foreign-function interface, say) may pass any non-zero value for true. The `owned` fields of
 * HamperArray and HamperString are read the same way. Flags that the library returns or stores
 * are always 0 or 1. (The library's own build declares the argument as that byte.)
 */
#ifndef VEXIL_BOOL_ARG
#define VEXIL_BOOL_ARG bool
#endif

/*
 * BYTE ARRAYS AND STRINGS
 *
 * Made, owned and freed by the host; this library reads and fills them. Their buffers come from
 * malloc and are released with free on both sides.
 */

/*
 * A byte array. It reaches this library inside a handle (HamperArray **: a cell pointing at the
 * array, both made by the host). `capacity` must be the size of the buffer in bytes: the library
 * never reads past it.
 *   - When the library takes the bytes and `owned` is true, it takes the buffer itself without a
 *     copy: `data` becomes NULL and `owned` false, while `length` and `capacity` keep their
 *     values. When `owned` is false, the first `length` bytes are copied and the buffer stays the
 *     host's; an array whose `data` is NULL gives no bytes.
 *   - A `length` greater than `capacity` is the host's error. The library then writes one line
 *     to standard error, with the array's two numbers in decimal, such as
 *       HamperArray: length 4096 exceeds capacity 16; bytes past the capacity are dropped
 *     and takes only the first `capacity` bytes, owned or not: an owned array's `length` is
 *     lowered to its `capacity`, a borrowed array is left as it was. No length, however large,
 *     ends the process.
 *   - When the library stores bytes (pixel readback), it frees the previous buffer if the array
 *     owned it, then stores a new malloc'd buffer with `capacity` equal to `length`. `owned` keeps
 *     its value: in an array made with `owned` false, the host must free the stored buffer itself.
 */
typedef struct HamperArray {
  uint8_t* data;   /* first element, or NULL */
  size_t length;   /* elements in use */
  size_t capacity; /* elements the buffer can hold */
  bool owned;      /* the buffer belongs to the array: whoever frees the array frees the buffer */
} HamperArray;

/*
 * A NUL-terminated text, passed as a plain pointer (not a handle); a NULL pointer means that the
 * caller wants no text. When the library writes a text it frees the previous one if `owned`,
 * stores a malloc'd copy with its byte length, and sets `owned`; the host frees it later.
 */
typedef struct HamperString {
  char* data;    /* NUL-terminated text, or NULL */
  size_t length; /* bytes of the text, without the NUL */
  bool owned;    /* the text's buffer belongs to the string */
} HamperString;

/*
 * VALUE HANDLES
 *
 * Opaque cells of the plain value types. Each family's constructors return a new full handle.
 */
typedef struct VexilClipId VexilClipId; /* a clip node (index) or a clip chain, with a pipeline */
typedef struct VexilSpatialId VexilSpatialId;             /* a spatial node: index and pipeline */
typedef struct VexilPipelineId VexilPipelineId;           /* two u32: source id, id */
typedef struct VexilDocumentId VexilDocumentId;           /* namespace, id */
typedef struct VexilIdNamespace VexilIdNamespace;         /* u32 */
typedef struct VexilImageKey VexilImageKey;               /* namespace, id */
typedef struct VexilFontKey VexilFontKey;                 /* namespace, id */
typedef struct VexilFontInstanceKey VexilFontInstanceKey; /* namespace, id */
typedef struct VexilExternalImageId VexilExternalImageId; /* u64 chosen by the host */
typedef struct VexilColor VexilColor;                     /* four f32: r, g, b, a, straight alpha */
typedef struct VexilEpoch VexilEpoch;                     /* u32 display-list version */
typedef struct VexilImageDescriptor VexilImageDescriptor; /* format, size, stride, offset, flags */
typedef struct VexilImageData VexilImageData;             /* raw bytes or an external image */
typedef struct VexilExternalImageData VexilExternalImageData; /* id, channel index, type */
/* A host texture with its GL target, or a buffer. */
typedef struct VexilExternalImageType VexilExternalImageType;

/* Image formats (one byte; 0 is not a format). */
enum {
  VEXIL_IMAGE_FORMAT_R8 = 1,
  VEXIL_IMAGE_FORMAT_R16 = 2,
  VEXIL_IMAGE_FORMAT_BGRA8 = 3,
  VEXIL_IMAGE_FORMAT_RGBAF32 = 4,
  VEXIL_IMAGE_FORMAT_RG8 = 5,
  VEXIL_IMAGE_FORMAT_RG16 = 6,
  VEXIL_IMAGE_FORMAT_RGBAI32 = 7,
  VEXIL_IMAGE_FORMAT_RGBA8 = 8
};

/* GL targets of host textures (one byte). */
enum {
  VEXIL_TEXTURE_TARGET_DEFAULT = 0,
  VEXIL_TEXTURE_TARGET_ARRAY = 1,
  VEXIL_TEXTURE_TARGET_RECT = 2,
  VEXIL_TEXTURE_TARGET_EXTERNAL = 3
};

/* The alpha type of an image item's colours (one byte). */
enum { VEXIL_ALPHA_TYPE_ALPHA = 0, VEXIL_ALPHA_TYPE_PREMULTIPLIED_ALPHA = 1 };

/* --- Clip identifiers. A clip identifier names a clip node of a pipeline by its index (0 is the
 * pipeline's root clip) or a clip chain. Constructors from a pipeline copy it (strict: a null or
 * empty pipeline handle gives NULL and creates nothing); get_pipeline_id is strict and returns a
 * new handle each call; the predicates are lenient, a null handle giving false. --- */

VEXIL_EXPORT VexilClipId* vexil_clip_id_new(size_t index, VexilPipelineId* pipeline) VEXIL_NOEXCEPT;
/* The invalid identifier: clip node SIZE_MAX of pipeline (0, 0). */
VEXIL_EXPORT VexilClipId* vexil_clip_id_invalid(void) VEXIL_NOEXCEPT;
/* The same value as vexil_clip_id_invalid. */
VEXIL_EXPORT VexilClipId* vexil_clip_id_default(void) VEXIL_NOEXCEPT;
/* Clip node 0 of the pipeline. */
VEXIL_EXPORT VexilClipId* vexil_clip_id_root(VexilPipelineId* pipeline) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilPipelineId* vexil_clip_id_get_pipeline_id(VexilClipId* clip) VEXIL_NOEXCEPT;
/* True for clip node 0. */
VEXIL_EXPORT bool vexil_clip_id_is_root(VexilClipId* clip) VEXIL_NOEXCEPT;
/* False only for clip node SIZE_MAX, whatever its pipeline; true for every clip chain. */
VEXIL_EXPORT bool vexil_clip_id_is_valid(VexilClipId* clip) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_clip_id_drop(VexilClipId* clip) VEXIL_NOEXCEPT;

/* --- Spatial-node identifiers: index 0 is a pipeline's root reference frame, 1 its root scroll
 * node. Constructors from a pipeline copy it (strict: a null or empty pipeline handle gives
 * NULL); get_pipeline_id is strict and returns a new handle each call; the index accessors and
 * predicates are lenient, a null handle giving 0, false or nothing. --- */

VEXIL_EXPORT VexilSpatialId* vexil_spatial_id_new(size_t index,
                                                  VexilPipelineId* pipeline) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilSpatialId* vexil_spatial_id_root_reference_frame(VexilPipelineId* pipeline)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilSpatialId* vexil_spatial_id_root_scroll_node(VexilPipelineId* pipeline)
    VEXIL_NOEXCEPT;
/* Index 0 of pipeline (0, 0). */
VEXIL_EXPORT VexilSpatialId* vexil_spatial_id_default(void) VEXIL_NOEXCEPT;
VEXIL_EXPORT size_t vexil_spatial_id_get_spatial_node_index(VexilSpatialId* spatial) VEXIL_NOEXCEPT;
/* Replaces the index in place. */
VEXIL_EXPORT void vexil_spatial_id_set_spatial_node_index(VexilSpatialId* spatial,
                                                          size_t index) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilPipelineId* vexil_spatial_id_get_pipeline_id(VexilSpatialId* spatial)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT bool vexil_spatial_id_is_root_reference_frame(VexilSpatialId* spatial) VEXIL_NOEXCEPT;
VEXIL_EXPORT bool vexil_spatial_id_is_root_scroll_node(VexilSpatialId* spatial) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_spatial_id_drop(VexilSpatialId* spatial) VEXIL_NOEXCEPT;

/* --- Pipeline identifiers. Getters and setters are lenient: a null handle gives 0 / nothing. ---
 */

VEXIL_EXPORT VexilPipelineId* vexil_pipeline_id_default(void) VEXIL_NOEXCEPT; /* (0, 0) */
VEXIL_EXPORT VexilPipelineId* vexil_pipeline_id_new(uint32_t source_id, uint32_t id) VEXIL_NOEXCEPT;
VEXIL_EXPORT uint32_t vexil_pipeline_id_get_source_id(VexilPipelineId* pipeline) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_pipeline_id_set_source_id(VexilPipelineId* pipeline,
                                                  uint32_t source_id) VEXIL_NOEXCEPT;
VEXIL_EXPORT uint32_t vexil_pipeline_id_get_id(VexilPipelineId* pipeline) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_pipeline_id_set_id(VexilPipelineId* pipeline, uint32_t id) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_pipeline_id_drop(VexilPipelineId* pipeline) VEXIL_NOEXCEPT;

/* The drop of document identifiers, which the engine functions hand out: the same function as
 * vexil_pipeline_id_drop. */
VEXIL_EXPORT void vexil_document_id_drop(VexilDocumentId* document) VEXIL_NOEXCEPT;

/* --- Identifier namespaces. The getter is lenient: a null handle gives 0. --- */

VEXIL_EXPORT VexilIdNamespace* vexil_id_namespace_default(void) VEXIL_NOEXCEPT; /* namespace 0 */
VEXIL_EXPORT uint32_t vexil_id_namespace_get_id(VexilIdNamespace* id_namespace) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_id_namespace_drop(VexilIdNamespace* id_namespace) VEXIL_NOEXCEPT;

/* --- Keys. The three families have the same functions. vexil_*_key_new copies the namespace
 * (strict: a null or empty namespace handle gives NULL and creates nothing); the getters are
 * strict, a null or empty key giving NULL or 0. get_id_namespace returns a new handle each call. */

VEXIL_EXPORT VexilImageKey* vexil_image_key_default(void) VEXIL_NOEXCEPT; /* (0, 0) */
VEXIL_EXPORT VexilImageKey* vexil_image_key_new(VexilIdNamespace* id_namespace,
                                                uint32_t id) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilIdNamespace* vexil_image_key_get_id_namespace(VexilImageKey* key) VEXIL_NOEXCEPT;
VEXIL_EXPORT uint32_t vexil_image_key_get_id(VexilImageKey* key) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_image_key_drop(VexilImageKey* key) VEXIL_NOEXCEPT;

VEXIL_EXPORT VexilFontKey* vexil_font_key_default(void) VEXIL_NOEXCEPT; /* (0, 0) */
VEXIL_EXPORT VexilFontKey* vexil_font_key_new(VexilIdNamespace* id_namespace,
                                              uint32_t id) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilIdNamespace* vexil_font_key_get_id_namespace(VexilFontKey* key) VEXIL_NOEXCEPT;
VEXIL_EXPORT uint32_t vexil_font_key_get_id(VexilFontKey* key) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_font_key_drop(VexilFontKey* key) VEXIL_NOEXCEPT;

VEXIL_EXPORT VexilFontInstanceKey* vexil_font_instance_key_default(void) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilFontInstanceKey* vexil_font_instance_key_new(VexilIdNamespace* id_namespace,
                                                               uint32_t id) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilIdNamespace* vexil_font_instance_key_get_id_namespace(VexilFontInstanceKey* key)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT uint32_t vexil_font_instance_key_get_id(VexilFontInstanceKey* key) VEXIL_NOEXCEPT;
/* The same function as vexil_font_key_drop. */
VEXIL_EXPORT void vexil_font_instance_key_drop(VexilFontInstanceKey* key) VEXIL_NOEXCEPT;

/* --- External image identifiers. The getter is strict: a null or empty handle gives 0. --- */

VEXIL_EXPORT VexilExternalImageId* vexil_external_image_id_default(void) VEXIL_NOEXCEPT; /* 0 */
VEXIL_EXPORT VexilExternalImageId* vexil_external_image_id_new(uint64_t id) VEXIL_NOEXCEPT;
VEXIL_EXPORT uint64_t vexil_external_image_id_get_id(VexilExternalImageId* id) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_external_image_id_drop(VexilExternalImageId* id) VEXIL_NOEXCEPT;

/* --- Colours. Getters are lenient: a null handle gives 0.0. --- */

VEXIL_EXPORT VexilColor* vexil_color_default(void) VEXIL_NOEXCEPT; /* (0, 0, 0, 0) */
VEXIL_EXPORT VexilColor* vexil_color_new(float r, float g, float b, float a) VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_color_get_red(VexilColor* color) VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_color_get_green(VexilColor* color) VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_color_get_blue(VexilColor* color) VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_color_get_alpha(VexilColor* color) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_color_drop(VexilColor* color) VEXIL_NOEXCEPT;

/* --- Epochs. The getter is lenient: a null handle gives 0. --- */

VEXIL_EXPORT VexilEpoch* vexil_epoch_default(void) VEXIL_NOEXCEPT; /* 0 */
VEXIL_EXPORT VexilEpoch* vexil_epoch_new(uint32_t epoch) VEXIL_NOEXCEPT;
VEXIL_EXPORT uint32_t vexil_epoch_get_id(VexilEpoch* epoch) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_epoch_drop(VexilEpoch* epoch) VEXIL_NOEXCEPT;

/* --- Image descriptors. Every accessor is lenient: a null handle gives the default shown, or does
 * nothing. The default descriptor is RGBA8, 0 x 0, no stride, offset 0, flags 0. --- */

VEXIL_EXPORT VexilImageDescriptor* vexil_image_descriptor_default(void) VEXIL_NOEXCEPT;
/* Null: VEXIL_IMAGE_FORMAT_RGBA8. */
VEXIL_EXPORT uint8_t vexil_image_descriptor_get_format(VexilImageDescriptor* d) VEXIL_NOEXCEPT;
/* A byte outside VEXIL_IMAGE_FORMAT_R8 .. VEXIL_IMAGE_FORMAT_RGBA8 is refused. */
VEXIL_EXPORT void vexil_image_descriptor_set_format(VexilImageDescriptor* d,
                                                    uint8_t format) VEXIL_NOEXCEPT;
VEXIL_EXPORT int32_t vexil_image_descriptor_get_width(VexilImageDescriptor* d) VEXIL_NOEXCEPT;
VEXIL_EXPORT int32_t vexil_image_descriptor_get_height(VexilImageDescriptor* d) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_image_descriptor_set_size(VexilImageDescriptor* d, int32_t width,
                                                  int32_t height) VEXIL_NOEXCEPT;
/* 0 when no stride is set; the engine then uses width x bytes per pixel. */
VEXIL_EXPORT int32_t vexil_image_descriptor_get_stride(VexilImageDescriptor* d) VEXIL_NOEXCEPT;
/* 0 removes the stride; any other value sets it (bytes from one row to the next). */
VEXIL_EXPORT void vexil_image_descriptor_set_stride(VexilImageDescriptor* d,
                                                    int32_t stride) VEXIL_NOEXCEPT;
VEXIL_EXPORT int32_t vexil_image_descriptor_get_offset(VexilImageDescriptor* d) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_image_descriptor_set_offset(VexilImageDescriptor* d,
                                                    int32_t offset) VEXIL_NOEXCEPT;
/* Flags bit 0. */
VEXIL_EXPORT bool vexil_image_descriptor_is_opaque(VexilImageDescriptor* d) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_image_descriptor_set_is_opaque(VexilImageDescriptor* d,
                                                       VEXIL_BOOL_ARG opaque) VEXIL_NOEXCEPT;
/* Flags bit 1. */
VEXIL_EXPORT bool vexil_image_descriptor_are_mipmaps_allowed(VexilImageDescriptor* d)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_image_descriptor_set_mipmaps_allowed(VexilImageDescriptor* d,
                                                             VEXIL_BOOL_ARG allowed) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_image_descriptor_drop(VexilImageDescriptor* d) VEXIL_NOEXCEPT;

/* --- Image data: the pixels given to the transaction functions, which consume the handle. --- */

/* Consumes the array handle (strict): the cell is left empty for the host to free, the array
 * structure is freed here, and the bytes move into the new image data (an owned buffer is taken
 * over, a borrowed one copied). A null or empty handle gives NULL. */
VEXIL_EXPORT VexilImageData* vexil_image_data_new_raw(HamperArray** array) VEXIL_NOEXCEPT;
/* Consumes the external image data handle (strict); a null or empty handle gives NULL. */
VEXIL_EXPORT VexilImageData* vexil_image_data_new_external(VexilExternalImageData* external)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_image_data_drop(VexilImageData* data) VEXIL_NOEXCEPT;

/* --- External images. --- */

/* Copies the id, then the type (both strict); either null or empty gives NULL. */
VEXIL_EXPORT VexilExternalImageData* vexil_external_image_data_new(
    VexilExternalImageId* id, uint8_t channel_index, VexilExternalImageType* type) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_external_image_data_drop(VexilExternalImageData* data) VEXIL_NOEXCEPT;

VEXIL_EXPORT VexilExternalImageType* vexil_external_image_type_new_buffer(void) VEXIL_NOEXCEPT;
/* A target outside VEXIL_TEXTURE_TARGET_* is refused: NULL. */
VEXIL_EXPORT VexilExternalImageType* vexil_external_image_type_new_texture(uint8_t target)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_external_image_type_drop(VexilExternalImageType* type) VEXIL_NOEXCEPT;

/* --- Names of enumerated values, written into a host string. A NULL string pointer does nothing;
 * a value outside its table is refused and the string left as it was. --- */

/* "Alpha", "PremultipliedAlpha" */
VEXIL_EXPORT void vexil_enums_alpha_type_to_string(uint8_t alpha_type,
                                                   HamperString* out) VEXIL_NOEXCEPT;
/* "Outset", "Inset" */
VEXIL_EXPORT void vexil_enums_box_shadow_clip_mode_to_string(uint8_t clip_mode,
                                                             HamperString* out) VEXIL_NOEXCEPT;
/* "Default", "Array", "Rect", "External" */
VEXIL_EXPORT void vexil_enums_texture_target_to_string(uint8_t target,
                                                       HamperString* out) VEXIL_NOEXCEPT;
/* "R8", "R16", "BGRA8", "RGBAF32", "RG8", "RG16", "RGBAI32", "RGBA8" for 1 .. 8 */
VEXIL_EXPORT void vexil_enums_image_format_to_string(uint8_t format,
                                                     HamperString* out) VEXIL_NOEXCEPT;
/* "Auto", "CrispEdges", "Pixelated" */
VEXIL_EXPORT void vexil_enums_image_rendering_to_string(uint8_t rendering,
                                                        HamperString* out) VEXIL_NOEXCEPT;
/* "None", "Solid", "Double", "Dotted", "Dashed", "Hidden", "Groove", "Ridge", "Inset", "Outset" */
VEXIL_EXPORT void vexil_border_style_to_string(uint32_t style, HamperString* out) VEXIL_NOEXCEPT;
/* "Buffer", or "TextureHandle(<target>)" such as "TextureHandle(Rect)". The type handle is strict
 * and is checked even when `out` is NULL. */
VEXIL_EXPORT void vexil_external_image_type_new_texture_to_string(VexilExternalImageType* type,
                                                                  HamperString* out) VEXIL_NOEXCEPT;

/*
 * ITEM PARAMETER VALUES
 *
 * The structured arguments of the display-list functions, built by the host beforehand. Every
 * constructor returns a new full handle that the host frees with the family's drop function (a
 * null handle does nothing, an empty cell frees the cell, a full cell releases the value too).
 * Getters and setters take their first handle leniently: a null handle gives the default stated
 * or does nothing. A handle they copy from (a clip id, a side, a radius) is strict. Values are
 * independent of the builder and of each other: pushing an item copies them (or consumes the
 * vectors and gradients, as stated), so a copied value can be reused for further items.
 *
 * Geometry arguments given as plain pointers (`const float*` and `float*`) point at host memory
 * read or written during the call only: a rectangle is four floats (origin x, origin y, width,
 * height). A NULL pointer makes the call do nothing.
 */
typedef struct VexilCommonItemProperties VexilCommonItemProperties;
typedef struct VexilBorderRadius VexilBorderRadius; /* four corners, each (width, height) */
typedef struct VexilBorderSide VexilBorderSide;     /* colour and style */
typedef struct VexilNormalBorder VexilNormalBorder; /* four sides, a radius, anti-alias flag */
typedef struct VexilComplexClipRegion VexilComplexClipRegion; /* rectangle, radii, mode */
typedef struct VexilComplexClipRegionVector VexilComplexClipRegionVector;
typedef struct VexilGradientStop VexilGradientStop; /* offset and colour */
typedef struct VexilGradientStopVector VexilGradientStopVector;
typedef struct VexilShadow VexilShadow;                 /* offset, colour, blur radius */
typedef struct VexilLinearGradient VexilLinearGradient; /* made by the display-list builder */
typedef struct VexilRadialGradient VexilRadialGradient; /* made by the display-list builder */

/* Border styles (32 bits). A style outside 0 .. 9 is refused wherever it is passed. */
enum {
  VEXIL_BORDER_STYLE_NONE = 0,
  VEXIL_BORDER_STYLE_SOLID = 1,
  VEXIL_BORDER_STYLE_DOUBLE = 2,
  VEXIL_BORDER_STYLE_DOTTED = 3,
  VEXIL_BORDER_STYLE_DASHED = 4,
  VEXIL_BORDER_STYLE_HIDDEN = 5,
  VEXIL_BORDER_STYLE_GROOVE = 6,
  VEXIL_BORDER_STYLE_RIDGE = 7,
  VEXIL_BORDER_STYLE_INSET = 8,
  VEXIL_BORDER_STYLE_OUTSET = 9
};

/* Clip modes of a complex clip region (32 bits): keep the inside of the rounded rectangle, or the
 * outside. Any other value is refused. */
enum { VEXIL_CLIP_MODE_CLIP = 0, VEXIL_CLIP_MODE_CLIP_OUT = 1 };

/* --- Common item properties: the clip rectangle, clip id and spatial id every drawn item
 * starts with, plus primitive flags (bit 0: the back face is visible). The clip rectangle is in
 * the layout space of the spatial node; for a rectangle item it is also the rectangle drawn.
 * Default: clip rectangle (0, 0, 0, 0), the invalid clip id (clip node SIZE_MAX of pipeline
 * (0, 0)), spatial id index 0 of pipeline (0, 0), flags 1. No function changes the flags. --- */

VEXIL_EXPORT VexilCommonItemProperties* vexil_common_item_properties_default(void) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_common_item_properties_set_clip_rect(VexilCommonItemProperties* props,
                                                             float x, float y, float width,
                                                             float height) VEXIL_NOEXCEPT;
/* Null: 0.0. */
VEXIL_EXPORT float vexil_common_item_properties_get_clip_rect_left(VexilCommonItemProperties* props)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_common_item_properties_get_clip_rect_top(VexilCommonItemProperties* props)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_common_item_properties_get_clip_rect_width(
    VexilCommonItemProperties* props) VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_common_item_properties_get_clip_rect_height(
    VexilCommonItemProperties* props) VEXIL_NOEXCEPT;
/* Copies the clip id (strict). */
VEXIL_EXPORT void vexil_common_item_properties_set_clip_id(VexilCommonItemProperties* props,
                                                           VexilClipId* clip) VEXIL_NOEXCEPT;
/* A new handle; for a null (or empty) handle, one holding the invalid clip id. */
VEXIL_EXPORT VexilClipId* vexil_common_item_properties_get_clip_id(VexilCommonItemProperties* props)
    VEXIL_NOEXCEPT;
/* Copies the spatial id (strict). */
VEXIL_EXPORT void vexil_common_item_properties_set_spatial_id(
    VexilCommonItemProperties* props, VexilSpatialId* spatial) VEXIL_NOEXCEPT;
/* A new handle; for a null (or empty) handle, one holding index 0 of pipeline (0, 0). */
VEXIL_EXPORT VexilSpatialId* vexil_common_item_properties_get_spatial_id(
    VexilCommonItemProperties* props) VEXIL_NOEXCEPT;
/* Null: 0. */
VEXIL_EXPORT uint8_t vexil_common_item_properties_get_flags(VexilCommonItemProperties* props)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_common_item_properties_drop(VexilCommonItemProperties* props)
    VEXIL_NOEXCEPT;

/* --- Border radii: four corners, each an ellipse's (width, height) in layout pixels. Default:
 * every corner (0, 0). Getters give 0.0 for a null handle. --- */

VEXIL_EXPORT VexilBorderRadius* vexil_border_radius_default(void) VEXIL_NOEXCEPT;
/* Every corner (radius, radius). */
VEXIL_EXPORT VexilBorderRadius* vexil_border_radius_uniform(float radius) VEXIL_NOEXCEPT;
/* Every corner (width, height). */
VEXIL_EXPORT VexilBorderRadius* vexil_border_radius_uniform_size(float width,
                                                                 float height) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_border_radius_set_top_left(VexilBorderRadius* radius, float width,
                                                   float height) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_border_radius_set_top_right(VexilBorderRadius* radius, float width,
                                                    float height) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_border_radius_set_bottom_right(VexilBorderRadius* radius, float width,
                                                       float height) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_border_radius_set_bottom_left(VexilBorderRadius* radius, float width,
                                                      float height) VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_top_left_width(VexilBorderRadius* radius) VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_top_left_height(VexilBorderRadius* radius)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_top_right_width(VexilBorderRadius* radius)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_top_right_height(VexilBorderRadius* radius)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_bottom_right_width(VexilBorderRadius* radius)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_bottom_right_height(VexilBorderRadius* radius)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_bottom_left_width(VexilBorderRadius* radius)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT float vexil_border_radius_get_bottom_left_height(VexilBorderRadius* radius)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_border_radius_drop(VexilBorderRadius* radius) VEXIL_NOEXCEPT;

/* --- Border sides and normal borders. Colours are straight-alpha floats from 0 to 1. --- */

/* Colour (0, 0, 0, 0), style NONE. */
VEXIL_EXPORT VexilBorderSide* vexil_border_side_default(void) VEXIL_NOEXCEPT;
/* A style outside VEXIL_BORDER_STYLE_* is refused: NULL. */
VEXIL_EXPORT VexilBorderSide* vexil_border_side_new(float r, float g, float b, float a,
                                                    uint32_t style) VEXIL_NOEXCEPT;
/* Writes the side's colour into the host's colour handle (lenient: either handle null does
 * nothing). */
VEXIL_EXPORT void vexil_border_side_get_color(VexilBorderSide* side,
                                              VexilColor* color) VEXIL_NOEXCEPT;
/* Null: VEXIL_BORDER_STYLE_NONE. */
VEXIL_EXPORT uint32_t vexil_border_side_get_style(VexilBorderSide* side) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_border_side_drop(VexilBorderSide* side) VEXIL_NOEXCEPT;

/* Four default sides, radius zero, anti-alias false. */
VEXIL_EXPORT VexilNormalBorder* vexil_normal_border_default(void) VEXIL_NOEXCEPT;
/* Four equal sides, every corner (radius, radius), anti-alias true; a bad style gives NULL. */
VEXIL_EXPORT VexilNormalBorder* vexil_normal_border_uniform(float r, float g, float b, float a,
                                                            uint32_t style,
                                                            float radius) VEXIL_NOEXCEPT;
/* Four equal sides, every corner (width, height), anti-alias true; a bad style gives NULL. */
VEXIL_EXPORT VexilNormalBorder* vexil_normal_border_uniform_size(
    float r, float g, float b, float a, uint32_t style, float radius_width,
    float radius_height) VEXIL_NOEXCEPT;
/* A new handle holding a copy of the side; NULL for a null border. */
VEXIL_EXPORT VexilBorderSide* vexil_normal_border_get_left(VexilNormalBorder* border)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilBorderSide* vexil_normal_border_get_top(VexilNormalBorder* border) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilBorderSide* vexil_normal_border_get_right(VexilNormalBorder* border)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilBorderSide* vexil_normal_border_get_bottom(VexilNormalBorder* border)
    VEXIL_NOEXCEPT;
/* Copy the side (strict) into the border. */
VEXIL_EXPORT void vexil_normal_border_set_left(VexilNormalBorder* border,
                                               VexilBorderSide* side) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_normal_border_set_top(VexilNormalBorder* border,
                                              VexilBorderSide* side) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_normal_border_set_right(VexilNormalBorder* border,
                                                VexilBorderSide* side) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_normal_border_set_bottom(VexilNormalBorder* border,
                                                 VexilBorderSide* side) VEXIL_NOEXCEPT;
/* A new handle holding a copy of the radius; NULL for a null border. */
VEXIL_EXPORT VexilBorderRadius* vexil_normal_border_get_radius(VexilNormalBorder* border)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_normal_border_set_radius(VexilNormalBorder* border,
                                                 VexilBorderRadius* radius) VEXIL_NOEXCEPT;
/* Null: false. */
VEXIL_EXPORT bool vexil_normal_border_get_anti_alias(VexilNormalBorder* border) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_normal_border_set_anti_alias(VexilNormalBorder* border,
                                                     VEXIL_BOOL_ARG anti_alias) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_normal_border_drop(VexilNormalBorder* border) VEXIL_NOEXCEPT;

/* --- Complex clip regions: a rounded rectangle in the layout space of the clip's parent spatial
 * node (the same space as the clip rectangle of vexil_display_list_define_clip, not relative to
 * it). Default: rectangle (0, 0, 0, 0), radii zero, mode CLIP. Vectors keep the order in which
 * regions were added, which is the order the clip receives them. --- */

VEXIL_EXPORT VexilComplexClipRegion* vexil_complex_clip_region_default(void) VEXIL_NOEXCEPT;
/* Writes the rectangle to `rect` (four floats). */
VEXIL_EXPORT void vexil_complex_clip_region_get_bounds(VexilComplexClipRegion* region,
                                                       float* rect) VEXIL_NOEXCEPT;
/* Reads the rectangle from `rect` (four floats). */
VEXIL_EXPORT void vexil_complex_clip_region_set_bounds(VexilComplexClipRegion* region,
                                                       const float* rect) VEXIL_NOEXCEPT;
/* Writes the radii into the host's radius handle (lenient: either handle null does nothing). */
VEXIL_EXPORT void vexil_complex_clip_region_get_radii(VexilComplexClipRegion* region,
                                                      VexilBorderRadius* radius) VEXIL_NOEXCEPT;
/* Copies the radius (strict). */
VEXIL_EXPORT void vexil_complex_clip_region_set_radii(VexilComplexClipRegion* region,
                                                      VexilBorderRadius* radius) VEXIL_NOEXCEPT;
/* Null: VEXIL_CLIP_MODE_CLIP. */
VEXIL_EXPORT uint32_t vexil_complex_clip_region_get_mode(VexilComplexClipRegion* region)
    VEXIL_NOEXCEPT;
/* A mode outside VEXIL_CLIP_MODE_* is refused. */
VEXIL_EXPORT void vexil_complex_clip_region_set_mode(VexilComplexClipRegion* region,
                                                     uint32_t mode) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_complex_clip_region_drop(VexilComplexClipRegion* region) VEXIL_NOEXCEPT;

VEXIL_EXPORT VexilComplexClipRegionVector* vexil_complex_clip_region_vector_empty(void)
    VEXIL_NOEXCEPT;
/* Appends a copy of the region (strict). */
VEXIL_EXPORT void vexil_complex_clip_region_vector_add(
    VexilComplexClipRegionVector* vector, VexilComplexClipRegion* region) VEXIL_NOEXCEPT;
/* Appends the region (x, y, width, height) with a copy of the radius (strict) and the mode; a
 * bad mode is refused and nothing is appended. */
VEXIL_EXPORT void vexil_complex_clip_region_vector_add_region(VexilComplexClipRegionVector* vector,
                                                              float x, float y, float width,
                                                              float height,
                                                              VexilBorderRadius* radius,
                                                              uint32_t mode) VEXIL_NOEXCEPT;
/* Null: 0. */
VEXIL_EXPORT uint64_t
vexil_complex_clip_region_vector_get_size(VexilComplexClipRegionVector* vector) VEXIL_NOEXCEPT;
/* A new handle holding a copy of the region at `index`; NULL for a null vector, and NULL with a
 * line on standard error for an index at or past the size. */
VEXIL_EXPORT VexilComplexClipRegion* vexil_complex_clip_region_vector_at(
    VexilComplexClipRegionVector* vector, uint64_t index) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_complex_clip_region_vector_drop(VexilComplexClipRegionVector* vector)
    VEXIL_NOEXCEPT;

/* --- Gradient stops: an offset along the gradient line (0 at its start, 1 at its end) and a
 * colour. Vectors keep the order of the calls and are not sorted: add stops in increasing
 * offset. --- */

VEXIL_EXPORT VexilGradientStop* vexil_gradient_stop_default(void) VEXIL_NOEXCEPT; /* 0, (0,0,0,0) */
VEXIL_EXPORT void vexil_gradient_stop_drop(VexilGradientStop* stop) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilGradientStopVector* vexil_gradient_stop_vector_new(void) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_gradient_stop_vector_add(VexilGradientStopVector* vector, float offset,
                                                 float r, float g, float b, float a) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_gradient_stop_vector_drop(VexilGradientStopVector* vector) VEXIL_NOEXCEPT;

/* --- Shadows: the offset (layout pixels) of the shadow from the items drawn inside it, its
 * colour and its blur radius. Default: offset (0, 0), colour (0, 0, 0, 0), blur radius 0. --- */

VEXIL_EXPORT VexilShadow* vexil_shadow_default(void) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_shadow_set_offset(VexilShadow* shadow, float x, float y) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_shadow_set_color(VexilShadow* shadow, float r, float g, float b,
                                         float a) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_shadow_set_blur_radius(VexilShadow* shadow, float radius) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_shadow_drop(VexilShadow* shadow) VEXIL_NOEXCEPT;

/* Free a gradient handle, full or emptied by a push. */
VEXIL_EXPORT void vexil_linear_gradient_drop(VexilLinearGradient* gradient) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_radial_gradient_drop(VexilRadialGradient* gradient) VEXIL_NOEXCEPT;

/*
 * ENGINE HANDLES
 *
 * The engine's objects cross this interface in the same cells as the value types. Each family
 * below says who makes its handles and who frees them.
 *
 *   VexilRenderer         the renderer; filled by vexil_init, freed by vexil_renderer_deinit
 *   VexilRenderApiSender  the sender of API handles; filled by vexil_init
 *   VexilRenderApi        an API handle with its identifier namespace
 *   VexilDisplayListBuilder, VexilTransaction
 *                         given to the transaction functions, which consume them: the emptied
 *                         cell is still the host's to drop (it is emptied, not freed)
 *   VexilRendererOptions  renderer options; consumed by vexil_init, freed by
 *                         vexil_renderer_options_drop
 *   VexilNotifier         a notifier of one of three kinds (below); vexil_init keeps a copy of
 *                         its own, so the host frees its handle whenever it likes
 *   VexilGl               the GL function table of the host's context, made and freed by the
 *                         host's GL library; this library only copies the reference it holds
 *   VexilEventLoop, VexilEventLoopProxy
 *                         a host event loop woken through the main run loop, and its proxies
 *   VexilExternalImages, VexilExternalHandler
 *                         the registry of host GL textures and the renderer's handler over it
 *   VexilPipelineInfo     the epochs rendered per pipeline
 */
typedef struct VexilRenderer VexilRenderer;
typedef struct VexilRenderApiSender VexilRenderApiSender;
typedef struct VexilRenderApi VexilRenderApi;
typedef struct VexilDisplayListBuilder VexilDisplayListBuilder;
typedef struct VexilTransaction VexilTransaction;
typedef struct VexilRendererOptions VexilRendererOptions;
typedef struct VexilNotifier VexilNotifier;
typedef struct VexilGl VexilGl;
typedef struct VexilEventLoop VexilEventLoop;
typedef struct VexilEventLoopProxy VexilEventLoopProxy;
typedef struct VexilExternalImages VexilExternalImages;
typedef struct VexilExternalHandler VexilExternalHandler;
typedef struct VexilPipelineInfo VexilPipelineInfo;

/* --- Renderer options. vexil_renderer_options_default returns full options with the engine's
 * defaults and a worker pool of 22 threads of their own (started at once, stopped when the last
 * holder of the pool lets go); the debug flags are the only setting a host changes. vexil_init
 * consumes the value; the host still frees the (then empty) handle with
 * vexil_renderer_options_drop. --- */

/* Debug flags, by index: flag i is bit i of the renderer's 32-bit set. */
enum {
  VEXIL_DEBUG_FLAG_PROFILER_DBG = 0,
  VEXIL_DEBUG_FLAG_RENDER_TARGET_DBG = 1,
  VEXIL_DEBUG_FLAG_TEXTURE_CACHE_DBG = 2,
  VEXIL_DEBUG_FLAG_GPU_TIME_QUERIES = 3,
  VEXIL_DEBUG_FLAG_GPU_SAMPLE_QUERIES = 4,
  VEXIL_DEBUG_FLAG_DISABLE_BATCHING = 5,
  VEXIL_DEBUG_FLAG_EPOCHS = 6,
  VEXIL_DEBUG_FLAG_COMPACT_PROFILER = 7,
  VEXIL_DEBUG_FLAG_ECHO_DRIVER_MESSAGES = 8,
  VEXIL_DEBUG_FLAG_NEW_FRAME_INDICATOR = 9,
  VEXIL_DEBUG_FLAG_NEW_SCENE_INDICATOR = 10,
  VEXIL_DEBUG_FLAG_SHOW_OVERDRAW = 11,
  VEXIL_DEBUG_FLAG_GPU_CACHE_DBG = 12,
  VEXIL_DEBUG_FLAG_SLOW_FRAME_INDICATOR = 13,
  VEXIL_DEBUG_FLAG_TEXTURE_CACHE_DBG_CLEAR_EVICTED = 14,
  VEXIL_DEBUG_FLAG_PICTURE_CACHING_DBG = 15,
  VEXIL_DEBUG_FLAG_PRIMITIVE_DBG = 16,
  VEXIL_DEBUG_FLAG_ZOOM_DBG = 17,
  VEXIL_DEBUG_FLAG_SMALL_SCREEN = 18,
  VEXIL_DEBUG_FLAG_DISABLE_OPAQUE_PASS = 19,
  VEXIL_DEBUG_FLAG_DISABLE_ALPHA_PASS = 20,
  VEXIL_DEBUG_FLAG_DISABLE_CLIP_MASKS = 21,
  VEXIL_DEBUG_FLAG_DISABLE_TEXT_PRIMS = 22,
  VEXIL_DEBUG_FLAG_DISABLE_GRADIENT_PRIMS = 23,
  VEXIL_DEBUG_FLAG_OBSCURE_IMAGES = 24,
  VEXIL_DEBUG_FLAG_GLYPH_FLASHING = 25,
  VEXIL_DEBUG_FLAG_SMART_PROFILER = 26,
  VEXIL_DEBUG_FLAG_DISABLE_PICTURE_CACHING = 27,
  VEXIL_DEBUG_FLAG_INVALIDATION_DBG = 28,
  VEXIL_DEBUG_FLAG_TILE_CACHE_LOGGING_DBG = 29
};

VEXIL_EXPORT VexilRendererOptions* vexil_renderer_options_default(void) VEXIL_NOEXCEPT;
/* Lenient: a null handle does nothing. Sets the flag's bit; a flag outside 0 .. 29 is refused.
 * No function clears a flag. */
VEXIL_EXPORT void vexil_renderer_options_debug_flags_insert(VexilRendererOptions* options,
                                                            int32_t flag) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_renderer_options_drop(VexilRendererOptions* options) VEXIL_NOEXCEPT;
/* The flag's name without its prefix, such as "GPU_TIME_QUERIES" for 3. */
VEXIL_EXPORT void vexil_debug_flags_to_string(int32_t flag, HamperString* out) VEXIL_NOEXCEPT;

/* --- Notifiers: how the engine tells the host of a new frame. Each is made by its create
 * function and given to vexil_init, which keeps a copy of its own: dropping the host's handle
 * does not stop the notifications. The three drop functions are one function.
 *
 * The engine calls a notifier on its render-backend thread.
 *   simple      a ready flag, set by each new frame, that the host polls and resets;
 *   callback    the host's function, called with the frame's composite-needed flag on that
 *               thread (the function must be safe to call there);
 *   event loop  an empty message to the host's event loop, after which the main run loop's
 *               descriptor becomes readable; once the event loop is gone, nothing happens. --- */

typedef void (*VexilNotifierCallback)(bool composite_needed);

VEXIL_EXPORT VexilNotifier* vexil_notifier_simple_create(void) VEXIL_NOEXCEPT; /* not ready */
/* Lenient: a null handle gives true. A notifier of another kind is refused with a line on
 * standard error and gives true as well. */
VEXIL_EXPORT bool vexil_notifier_simple_is_ready(VexilNotifier* notifier) VEXIL_NOEXCEPT;
/* Lenient: a null handle does nothing; a notifier of another kind is refused. */
VEXIL_EXPORT void vexil_notifier_simple_set_ready(VexilNotifier* notifier,
                                                  VEXIL_BOOL_ARG ready) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_notifier_simple_drop(VexilNotifier* notifier) VEXIL_NOEXCEPT;
/* A NULL callback is refused: NULL. */
VEXIL_EXPORT VexilNotifier* vexil_notifier_callback_create(VexilNotifierCallback callback)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_notifier_callback_drop(VexilNotifier* notifier) VEXIL_NOEXCEPT;
/* Consumes the proxy (strict: a null or empty handle gives NULL); the host still frees the
 * emptied proxy handle with vexil_event_loop_proxy_drop. */
VEXIL_EXPORT VexilNotifier* vexil_notifier_event_loop_create(VexilEventLoopProxy* proxy)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_notifier_event_loop_drop(VexilNotifier* notifier) VEXIL_NOEXCEPT;

/* --- Event loops. The process has one main run loop with a file descriptor that the host polls
 * for reading: a wake-up makes it readable until vexil_run_loop_main_run_once runs the loop. A
 * VexilEventLoop is the host's receiving end of wake-up messages; its proxies are the sending
 * ends that event-loop notifiers are made from. Dropping the event loop makes every proxy and
 * notifier made from it fall silent: no message, no signal, no wake-up. --- */

/* Owned by the library; the host polls it and never closes it. */
VEXIL_EXPORT int vexil_run_loop_main_fd(void) VEXIL_NOEXCEPT;
/* Never blocks: consumes a pending wake-up and performs every signalled source of the main run
 * loop (each notifier that sent a message since the last run signals its own). Returns the number
 * of sources performed. */
VEXIL_EXPORT uint64_t vexil_run_loop_main_run_once(void) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilEventLoop* vexil_event_loop_new(void) VEXIL_NOEXCEPT;
/* Strict: a null or empty handle gives NULL. */
VEXIL_EXPORT VexilEventLoopProxy* vexil_event_loop_create_proxy(VexilEventLoop* loop)
    VEXIL_NOEXCEPT;
/* Lenient: a null handle gives 0. Takes every wake-up message received so far without blocking
 * and returns how many there were. */
VEXIL_EXPORT uint64_t vexil_event_loop_drain(VexilEventLoop* loop) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_event_loop_drop(VexilEventLoop* loop) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_event_loop_proxy_drop(VexilEventLoopProxy* proxy) VEXIL_NOEXCEPT;

/* --- External GL textures. One registry per process holds the host's textures by group key and
 * external image id; the renderer's external-image handler answers each lock of an id with the
 * registered texture and the rectangle (0, 0, width, height) in texels, or with no texture and
 * (0, 0, 0, 0). Registering a texture under a group and id that already hold another replaces
 * it: the old texture is deleted later, through its own GL table, on the renderer's thread once
 * no frame draws with it (unless it was registered again meanwhile): after the frame that drew
 * with it, and at the latest at the next vexil_renderer_update or at vexil_renderer_deinit. No
 * function removes an entry. --- */

VEXIL_EXPORT VexilExternalImages* vexil_external_images_default(void) VEXIL_NOEXCEPT;
/* Frees the handle; the registry and its textures stay. */
VEXIL_EXPORT void vexil_external_images_drop(VexilExternalImages* images) VEXIL_NOEXCEPT;
/* The registry handle is lenient (null: nothing is registered); the id, the group key (a
 * host-made cell pointing at a uint32_t) and the GL handle are strict and copied. Arguments are
 * checked in their order, and a width or height above INT32_MAX is refused with a line on
 * standard error. The registry keeps one more reference to the GL table for each entry. */
VEXIL_EXPORT void vexil_external_images_add_gl_texture(VexilExternalImages* images,
                                                       VexilExternalImageId* id, uint32_t texture,
                                                       uint32_t width, uint32_t height,
                                                       uint32_t** group_key,
                                                       VexilGl* gl) VEXIL_NOEXCEPT;
/* Frees a handle returned when the handler was installed; the renderer keeps its handler. */
VEXIL_EXPORT void vexil_external_image_handler_drop(VexilExternalHandler* handler) VEXIL_NOEXCEPT;

/*
 * DISPLAY LISTS
 *
 * A display-list builder collects the items of one pipeline's list;
 * vexil_transaction_set_display_list consumes it. Every function below takes the builder first and
 * leniently: a NULL builder does nothing and returns NULL. The common-properties handle of a push
 * is lenient too: when it is NULL the item is not pushed and no other argument is read. Other
 * handles are strict (copied, or consumed where stated); plain geometry pointers are read during
 * the call only, and a NULL one makes the call do nothing. An enumeration byte outside its table is
 * refused: one line on standard error and no item (a create function returns NULL). Items appear in
 * the list in the order of the calls.
 *
 * Coordinates. Items are placed in the layout space of their spatial node (the common
 * properties' spatial id): layout pixels, x to the right and y downwards, from that node's
 * origin. The root reference frame's origin is the top-left corner of the document's view; a
 * reference frame pushed with an origin puts its children's (0, 0) at that origin, given in its
 * parent's space, then applies its transform. Geometry pointers hold:
 *   rectangle     four floats: origin x, origin y, width, height;
 *   point         two floats: x, y;
 *   size          two floats: width, height;
 *   side widths   four floats: top, right, bottom, left;
 *   matrix        sixteen floats row by row (m11, m12, ..., m44) for row vectors multiplied on the
 *                 left: the translation is elements 12, 13 and 14, so a column-major GL matrix has
 *                 the same memory layout.
 *
 * Handles the host builds itself (a malloc'd cell pointing at a malloc'd value, as for byte
 * arrays): an offset (VexilLayoutVector **), a size (VexilLayoutSize **) and an image mask
 * (VexilImageMask **).
 */
typedef struct VexilLayoutVector {
  float x;
  float y;
} VexilLayoutVector;

typedef struct VexilLayoutSize {
  float width;
  float height;
} VexilLayoutSize;

/* An image whose alpha masks a clip, placed at the rectangle (in the clip's space); `repeat`
 * tiles it over the clip. */
typedef struct VexilImageMask {
  uint32_t image_namespace; /* the image key */
  uint32_t image_id;
  float x, y, width, height;
  bool repeat;
} VexilImageMask;

/* How an image is sampled (one byte). */
enum {
  VEXIL_IMAGE_RENDERING_AUTO = 0,
  VEXIL_IMAGE_RENDERING_CRISP_EDGES = 1,
  VEXIL_IMAGE_RENDERING_PIXELATED = 2
};

/* A box shadow drawn outside the box (OUTSET) or inside it (INSET) (one byte). */
enum { VEXIL_BOX_SHADOW_CLIP_MODE_OUTSET = 0, VEXIL_BOX_SHADOW_CLIP_MODE_INSET = 1 };

/* Whether a reference frame flattens its children into its plane (FLAT) or keeps them in 3D
 * (PRESERVE_3D) (one byte). */
enum { VEXIL_TRANSFORM_STYLE_FLAT = 0, VEXIL_TRANSFORM_STYLE_PRESERVE_3D = 1 };

/* What a gradient does past its last stop: CLAMP keeps the end colours, REPEAT starts over (one
 * byte). */
enum { VEXIL_EXTEND_MODE_CLAMP = 0, VEXIL_EXTEND_MODE_REPEAT = 1 };

/* An empty list for the pipeline (copied, strict: a null or empty pipeline gives NULL) with the
 * content size (width, height). Clip ids it defines count from 1 (0 is the root clip), spatial
 * ids from 2 (0 and 1 are the root reference frame and the root scroll node). */
VEXIL_EXPORT VexilDisplayListBuilder* vexil_display_list_builder_create(
    VexilPipelineId* pipeline, float content_width, float content_height) VEXIL_NOEXCEPT;
/* Frees the builder in either state (full, or emptied by a transaction). */
VEXIL_EXPORT void vexil_display_list_builder_drop(VexilDisplayListBuilder* builder) VEXIL_NOEXCEPT;
/* Writes the content size into the host's size cell (lenient: a null size does nothing). */
VEXIL_EXPORT void vexil_display_list_get_content_size(VexilDisplayListBuilder* builder,
                                                      VexilLayoutSize** size) VEXIL_NOEXCEPT;

/* A rectangle of one colour filling the common properties' clip rectangle. */
VEXIL_EXPORT void vexil_display_list_push_rect(VexilDisplayListBuilder* builder,
                                               VexilCommonItemProperties* props, float r, float g,
                                               float b, float a) VEXIL_NOEXCEPT;
/* The image stretched over `bounds` (a rectangle), tinted by the colour (copied); rendering is
 * VEXIL_IMAGE_RENDERING_*, alpha_type VEXIL_ALPHA_TYPE_*. The key (copied) is not checked here:
 * an image never added draws nothing. */
VEXIL_EXPORT void vexil_display_list_push_image(VexilDisplayListBuilder* builder,
                                                VexilCommonItemProperties* props,
                                                const float* bounds, uint8_t rendering,
                                                uint8_t alpha_type, VexilImageKey* key,
                                                VexilColor* color) VEXIL_NOEXCEPT;
/* The image repeated over `bounds`, each repetition stretched to (stretch_width, stretch_height)
 * with (spacing_width, spacing_height) between repetitions. */
VEXIL_EXPORT void vexil_display_list_push_repeating_image(
    VexilDisplayListBuilder* builder, VexilCommonItemProperties* props, const float* bounds,
    float stretch_width, float stretch_height, float spacing_width, float spacing_height,
    uint8_t rendering, uint8_t alpha_type, VexilImageKey* key, float r, float g, float b,
    float a) VEXIL_NOEXCEPT;
/* A border along the inside of `bounds` (a rectangle) with the side widths (top, right, bottom,
 * left) and the border's sides, radius and anti-alias flag (copied). */
VEXIL_EXPORT void vexil_display_list_push_normal_border(VexilDisplayListBuilder* builder,
                                                        VexilCommonItemProperties* props,
                                                        const float* bounds, const float* widths,
                                                        VexilNormalBorder* border) VEXIL_NOEXCEPT;
/* The shadow of the box (x, y, width, height) moved by the offset (host cell, copied), in the
 * colour (copied), blurred by blur_radius and grown by spread_radius, with the box's corner
 * radius (copied); clip_mode is VEXIL_BOX_SHADOW_CLIP_MODE_*. The common properties' clip
 * rectangle bounds what is drawn. */
VEXIL_EXPORT void vexil_display_list_push_box_shadow(
    VexilDisplayListBuilder* builder, VexilCommonItemProperties* props, float x, float y,
    float width, float height, VexilLayoutVector** offset, VexilColor* color, float blur_radius,
    float spread_radius, VexilBorderRadius* radius, uint8_t clip_mode) VEXIL_NOEXCEPT;
/* Opens a shadow (copied) of the items pushed until vexil_display_list_pop_all_shadows, in the
 * parent clip and spatial node (both copied); `inflate` grows the shadow's picture by its blur. */
VEXIL_EXPORT void vexil_display_list_push_shadow(VexilDisplayListBuilder* builder,
                                                 VexilClipId* parent_clip,
                                                 VexilSpatialId* parent_spatial,
                                                 VexilShadow* shadow,
                                                 VEXIL_BOOL_ARG inflate) VEXIL_NOEXCEPT;
/* Closes every open shadow. With none open it writes nothing and one line on standard error
 * names the function and what is open, such as
 *   vexil_display_list_pop_all_shadows: no shadow is open (open: 1 reference frame); nothing is
 *   written
 * (a pop written with nothing to close would end the list there and drop every item after it). */
VEXIL_EXPORT void vexil_display_list_pop_all_shadows(VexilDisplayListBuilder* builder)
    VEXIL_NOEXCEPT;

/* Gradients are made in two steps. A create function writes the stops into the list at once and
 * returns the gradient; the stops travel with the next item, so push the gradient right after
 * creating it. Both consume their stop vector (strict; the emptied cell is still freed with
 * vexil_gradient_stop_vector_drop) unless they return NULL before reading it. The start and end
 * points (linear) and the centre (radial) are in the item's layout space relative to the origin
 * of each tile: the top-left corner of the bounds, repeated every tile size plus spacing. The
 * radial radius is the ellipse's (width, height) at offset 1. extend_mode is
 * VEXIL_EXTEND_MODE_*. */
VEXIL_EXPORT VexilLinearGradient* vexil_display_list_create_linear_gradient(
    VexilDisplayListBuilder* builder, const float* start, const float* end,
    VexilGradientStopVector* stops, uint8_t extend_mode) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilRadialGradient* vexil_display_list_create_radial_gradient(
    VexilDisplayListBuilder* builder, const float* center, const float* radius,
    VexilGradientStopVector* stops, uint8_t extend_mode) VEXIL_NOEXCEPT;
/* Fills `bounds` (a rectangle) with the gradient, consumed (strict; free the emptied handle with
 * its drop), tiled by `tile_size` with `tile_spacing` between tiles (both sizes; a tile size equal
 * to the bounds' size draws the gradient once). */
VEXIL_EXPORT void vexil_display_list_push_linear_gradient(VexilDisplayListBuilder* builder,
                                                          VexilCommonItemProperties* props,
                                                          const float* bounds,
                                                          VexilLinearGradient* gradient,
                                                          const float* tile_size,
                                                          const float* tile_spacing) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_display_list_push_radial_gradient(VexilDisplayListBuilder* builder,
                                                          VexilCommonItemProperties* props,
                                                          const float* bounds,
                                                          VexilRadialGradient* gradient,
                                                          const float* tile_size,
                                                          const float* tile_spacing) VEXIL_NOEXCEPT;

/* Defines a clip in the parent clip and spatial node (both copied): the rectangle
 * (x, y, width, height) in the parent spatial node's layout space, intersected with the complex
 * regions (consumed; a null or empty vector handle means none) and masked by the image mask (a
 * host cell, copied; null or empty means none). Returns the new clip id (a new handle), which
 * items and later clips name as their clip. */
VEXIL_EXPORT VexilClipId* vexil_display_list_define_clip(VexilDisplayListBuilder* builder,
                                                         VexilClipId* parent_clip,
                                                         VexilSpatialId* parent_spatial, float x,
                                                         float y, float width, float height,
                                                         VexilComplexClipRegionVector* regions,
                                                         VexilImageMask** mask) VEXIL_NOEXCEPT;

/* Opens a reference frame in the parent spatial node (copied): `origin` (a point in the parent's
 * space) becomes its children's (0, 0), then `transform` (a matrix, a fixed value) maps them;
 * transform_style is VEXIL_TRANSFORM_STYLE_*. Returns the new spatial id (a new handle). Close it
 * with vexil_display_list_builder_pop_reference_frame, which closes the innermost open frame; with
 * none open the pop writes nothing and one line on standard error names the function and what is
 * open, as for the shadows. Frames and shadows still open when the list is put into a transaction
 * are closed at its end, with one warning in the engine's log. */
VEXIL_EXPORT VexilSpatialId* vexil_display_list_builder_push_reference_frame_transform_value(
    VexilDisplayListBuilder* builder, const float* origin, VexilSpatialId* parent_spatial,
    uint8_t transform_style, const float* transform) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_display_list_builder_pop_reference_frame(VexilDisplayListBuilder* builder)
    VEXIL_NOEXCEPT;

/*
 * TRANSACTIONS
 *
 * A transaction collects what one document receives at once; vexil_api_send_transaction consumes
 * it. The host frees every transaction handle with vexil_transaction_drop, sent (then empty) or
 * not (then its contents are released with it). The transaction argument is strict for
 * set_display_list, set_root_pipeline, generate_frame and invalidate_rendered_frame, and lenient
 * for the others: a NULL transaction does nothing and reads no other argument. Operations keep
 * their call order within their kind.
 *
 * Images. add_image and update_image consume the image data (the host frees the emptied handle
 * with vexil_image_data_drop) and copy the key and descriptor. Before anything is taken the
 * descriptor is checked against the data: the size must be positive; for raw bytes the stride
 * (width x bytes per pixel when none is set) must hold a row, the offset must not be negative,
 * and the bytes must cover offset + (height - 1) x stride + a row, within 2^31 - 1 bytes. A
 * descriptor that fails is refused with one line on standard error, nothing is added, and the
 * image data stays in its handle.
 */

VEXIL_EXPORT VexilTransaction* vexil_transaction_create(void) VEXIL_NOEXCEPT;
/* Finalises the builder (consumed: free the emptied handle with vexil_display_list_builder_drop)
 * into the transaction as the display list of the builder's pipeline at the epoch (copied), with
 * the background colour (straight alpha) and the viewport size in layout pixels.
 * preserve_frame_state keeps the scroll offsets of the previous list. The transaction and the
 * epoch are checked first: when either is null or empty the builder keeps its list. */
VEXIL_EXPORT void vexil_transaction_set_display_list(
    VexilTransaction* txn, VexilEpoch* epoch, float r, float g, float b, float a,
    float viewport_width, float viewport_height, VexilDisplayListBuilder* builder,
    VEXIL_BOOL_ARG preserve_frame_state) VEXIL_NOEXCEPT;
/* The pipeline (copied) whose list is the document's root. */
VEXIL_EXPORT void vexil_transaction_set_root_pipeline(VexilTransaction* txn,
                                                      VexilPipelineId* pipeline) VEXIL_NOEXCEPT;
/* Asks for a frame to be built and rendered once the transaction is applied. */
VEXIL_EXPORT void vexil_transaction_generate_frame(VexilTransaction* txn) VEXIL_NOEXCEPT;
/* Asks for the rendered frame to be drawn again even when nothing changed. */
VEXIL_EXPORT void vexil_transaction_invalidate_rendered_frame(VexilTransaction* txn) VEXIL_NOEXCEPT;
/* Adds the image under the key. A tiling of 0 lets the engine choose; any other value cuts the
 * image into tiles of that side, a side below 64 being raised to 64 with a warning in the log. */
VEXIL_EXPORT void vexil_transaction_add_image(VexilTransaction* txn, VexilImageKey* key,
                                              VexilImageDescriptor* descriptor,
                                              VexilImageData* data, uint16_t tiling) VEXIL_NOEXCEPT;
/* Replaces the pixels of an added image; (x, y, width, height) is the changed rectangle in
 * image pixels, top-left origin. A rectangle that covers no pixel of the image is refused like a
 * bad descriptor. */
VEXIL_EXPORT void vexil_transaction_update_image(VexilTransaction* txn, VexilImageKey* key,
                                                 VexilImageDescriptor* descriptor,
                                                 VexilImageData* data, int32_t x, int32_t y,
                                                 int32_t width, int32_t height) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_transaction_delete_image(VexilTransaction* txn,
                                                 VexilImageKey* key) VEXIL_NOEXCEPT;
/* Adds the font file in the byte array (lenient: a null array handle adds nothing) with the face
 * index. An owned buffer is taken over (the array is left with data NULL and not owned); a
 * borrowed one is copied. */
VEXIL_EXPORT void vexil_transaction_add_raw_font(VexilTransaction* txn, VexilFontKey* key,
                                                 HamperArray** bytes,
                                                 uint32_t index) VEXIL_NOEXCEPT;
/* The page zoom (the scene is built at that scale) and the pinch zoom (the built frame is scaled),
 * both passed on as given. */
VEXIL_EXPORT void vexil_transaction_set_page_zoom(VexilTransaction* txn, float zoom) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_transaction_set_pinch_zoom(VexilTransaction* txn,
                                                   float zoom) VEXIL_NOEXCEPT;
/* Moves the whole document by (x, y) device pixels. */
VEXIL_EXPORT void vexil_transaction_set_pan(VexilTransaction* txn, int32_t x,
                                            int32_t y) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_transaction_drop(VexilTransaction* txn) VEXIL_NOEXCEPT;

/*
 * START-UP AND THE RENDERER
 *
 * Every function here but vexil_test runs on the host's render thread: the thread that called
 * vexil_init, with the GL context of the GL handle current. The renderer draws into the host's
 * bound framebuffer, which must have a depth buffer (the renderer draws with depth testing).
 *
 * Logging. The engine's warnings and errors go to standard error, one line each, as
 *   [2026-12-27T07:24:03.123Z warning] vexil::resource_cache: <text>
 * The environment variable VEXIL_LOG, read the first time the engine logs, sets the most
 * verbose level written: error, warn (the default), info, debug or trace. The lines that the
 * functions of this interface write for a misuse are not log lines: they are always written.
 *
 * Start-up. Make an empty renderer handle (vexil_renderer_null) and an empty API-sender handle
 * (vexil_render_api_sender_null), then call vexil_init with the GL handle, a notifier, options and
 * the two. vexil_init prints "OpenGL version <text>" on standard output; when the renderer is
 * created it fills both out-handles. It returns nothing: the host checks the outcome by looking at
 * the renderer handle (vexil_renderer_is_ready). On failure the out-handles stay empty and one
 * line on standard error names the error, such as
 *   [vexil_init] Failed to create Renderer: MaxTextureSize
 *
 * Ownership. vexil_init copies the GL handle's reference, copies the notifier (the host still
 * frees its handle) and consumes the options (the host still frees the emptied options handle with
 * vexil_renderer_options_drop). The renderer handle is freed by vexil_renderer_deinit and nothing
 * else; the API-sender handle by vexil_render_api_sender_drop. Handles that the functions below
 * return are the host's to free with their drop functions.
 *
 * Size handles (VexilDeviceSize **) and byte-array handles (HamperArray **) are made by the host
 * (see HANDLES); the library only writes into them.
 */

/* The value of a size handle: two signed 32-bit integers. */
typedef struct VexilDeviceSize {
  int32_t width;
  int32_t height;
} VexilDeviceSize;

/* An empty renderer handle for vexil_init to fill. */
VEXIL_EXPORT VexilRenderer* vexil_renderer_null(void) VEXIL_NOEXCEPT;
/* Whether the handle holds a renderer: false for NULL and for an empty handle. Writes nothing. */
VEXIL_EXPORT bool vexil_renderer_is_ready(VexilRenderer* renderer) VEXIL_NOEXCEPT;
/* Starts the engine on the calling thread (see above). The GL handle is strict and copied; a NULL
 * notifier makes the call stop after the version line, leaving the options full and both
 * out-handles as they were; the options are consumed (strict). Both out-handles are strict. A
 * renderer handle that already holds a renderer is refused with a line on standard error before
 * anything is created or consumed (free that renderer with vexil_renderer_deinit first); an
 * API-sender handle that holds a sender has it replaced. A width or height above INT32_MAX is
 * refused with a line on standard error, before the options are consumed. */
VEXIL_EXPORT void vexil_init(VexilGl* gl, VexilNotifier* notifier, VexilRendererOptions* options,
                             uint32_t width, uint32_t height, VexilRenderer* renderer,
                             VexilRenderApiSender* sender) VEXIL_NOEXCEPT;
/* Lenient: a NULL renderer does nothing. Takes in what the engine published since the last call
 * (new frames among it); call it after the notifier reported a frame, then render. */
VEXIL_EXPORT void vexil_renderer_update(VexilRenderer* renderer) VEXIL_NOEXCEPT;
/* Lenient: a NULL renderer does nothing. Draws the latest frame of every document into the bound
 * framebuffer of (width, height) device pixels. Errors are written to standard error as one line,
 * such as
 *   Renderer ERRORS: [MaxTextureSize]
 * and the renderer stays usable. A width or height above INT32_MAX, or beyond the largest
 * framebuffer the driver draws to, is refused with a line on standard error, such as
 *   vexil_renderer_render: size 40000 x 40000 exceeds the device's largest framebuffer, 16384 x
 *   16384; nothing is drawn
 * and the last rendered frame and its size stay what they were. The draw calls are only queued:
 * the host presents the framebuffer (swaps buffers) or reads it back, or calls glFlush itself when
 * it does neither, so that the driver runs them and releases what they used. vexil_renderer_deinit
 * and a failed vexil_init flush on their own. */
VEXIL_EXPORT void vexil_renderer_render(VexilRenderer* renderer, uint32_t width,
                                        uint32_t height) VEXIL_NOEXCEPT;
/* Lenient for all three handles. Reads the last rendered frame back as RGBA8 rows, top row first,
 * width × 4 bytes each, into the byte array (see BYTE ARRAYS: the previous buffer is freed when
 * the array owned it), and its size into the size handle when that is not NULL. Before the first
 * render nothing changes; when the frame cannot be read back, one line on standard error says so
 * and neither the array nor the size changes (never a blank frame in its place). The size is
 * checked against the driver's limits and, when the bound framebuffer is a framebuffer object
 * with a renderbuffer to read, against its size, before anything is allocated. The pixels are
 * written once, into a new buffer or into the array's own when it owns one of exactly the
 * frame's size (which is what freeing it and allocating anew may give). */
VEXIL_EXPORT void vexil_renderer_read_all_pixels_rgba8(VexilRenderer* renderer,
                                                       HamperArray** pixels,
                                                       VexilDeviceSize** size) VEXIL_NOEXCEPT;
/* Lenient. Writes the size of the last render into the size handle (lenient too), or (0, 0)
 * before the first render. */
VEXIL_EXPORT void vexil_renderer_get_device_size(VexilRenderer* renderer,
                                                 VexilDeviceSize** size) VEXIL_NOEXCEPT;
/* Lenient: 0 for a NULL renderer. The row alignment, in bytes, that texture uploads prefer. */
VEXIL_EXPORT uint64_t vexil_renderer_get_optimal_texture_stride_alignment(VexilRenderer* renderer)
    VEXIL_NOEXCEPT;
/* Lenient: NULL for a NULL renderer. Takes out the epochs rendered per pipeline since the last
 * call. No exported function reads the returned handle; free it with vexil_pipeline_info_drop. */
VEXIL_EXPORT VexilPipelineInfo* vexil_renderer_flush_pipeline_info(VexilRenderer* renderer)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_pipeline_info_drop(VexilPipelineInfo* info) VEXIL_NOEXCEPT;
/* Strict: NULL for a NULL or empty renderer. Installs the handler over the registry of external
 * GL textures as the renderer's external-image handler (replacing an earlier one) and returns a
 * separate handle; freeing it with vexil_external_image_handler_drop leaves the renderer's handler
 * in place. */
VEXIL_EXPORT VexilExternalHandler* vexil_renderer_register_external_image_handler(
    VexilRenderer* renderer) VEXIL_NOEXCEPT;
/* Deletes every GL object of the renderer (its GL context must be current), submits the deletes
 * to the driver (glFlush), and frees the handle: the host must not use it afterwards. A NULL
 * handle does nothing; an empty one is only freed. Textures replaced in the external-texture
 * registry and not yet deleted are deleted here too, on this thread.
 * No function of this interface stops or joins the engine's threads: they end by themselves once
 * the API sender and every API handle made from it are freed. The process may return from main
 * (or call exit) at any time, also while they still end: what they read is never destroyed. */
VEXIL_EXPORT void vexil_renderer_deinit(VexilRenderer* renderer) VEXIL_NOEXCEPT;
/* Always true: lets a host check that the library is loaded. */
VEXIL_EXPORT bool vexil_test(void) VEXIL_NOEXCEPT;

/*
 * API, DOCUMENTS AND KEYS
 *
 * vexil_init fills an API-sender handle; each API handle made from it has an identifier namespace
 * of its own, and numbers its documents and its image, font and font-instance keys with one
 * counter from 0 (so no two of them share an id). One API handle must not be used by two threads
 * at once. Freeing an API handle clears its namespace in the engine: its keys' resources go, and
 * so do the documents it added, which stop being drawn (a document handle of it then names
 * nothing). Documents live in the engine from vexil_api_add_document to vexil_api_delete_document
 * or the drop of their API handle; a document handle is only the identifier, freed with
 * vexil_document_id_drop.
 */

/* An empty sender handle for vexil_init to fill. */
VEXIL_EXPORT VexilRenderApiSender* vexil_render_api_sender_null(void) VEXIL_NOEXCEPT;
/* A new API handle; blocks until the engine has assigned its namespace. Null (or empty) sender:
 * NULL. */
VEXIL_EXPORT VexilRenderApi* vexil_render_api_sender_create_api(VexilRenderApiSender* sender)
    VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_render_api_sender_drop(VexilRenderApiSender* sender) VEXIL_NOEXCEPT;
/* Adds a document of the initial size in device pixels at the layer (higher layers are drawn
 * over lower ones). Strict: a null or empty API handle gives NULL. */
VEXIL_EXPORT VexilDocumentId* vexil_api_add_document(VexilRenderApi* api, int32_t width,
                                                     int32_t height, int8_t layer) VEXIL_NOEXCEPT;
/* The document's place in the framebuffer: origin (x, y) and size in device pixels, top-left
 * origin, and the device pixels per layout pixel. Lenient API handle; the document is copied. */
VEXIL_EXPORT void vexil_api_set_document_view(VexilRenderApi* api, VexilDocumentId* document,
                                              int32_t x, int32_t y, int32_t width, int32_t height,
                                              float device_pixel_ratio) VEXIL_NOEXCEPT;
/* Strict for both; the document handle stays valid and is still freed by the host. */
VEXIL_EXPORT void vexil_api_delete_document(VexilRenderApi* api,
                                            VexilDocumentId* document) VEXIL_NOEXCEPT;
/* New keys in the API handle's namespace (strict: a null or empty API handle gives NULL). */
VEXIL_EXPORT VexilImageKey* vexil_api_generate_image_key(VexilRenderApi* api) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilFontKey* vexil_api_generate_font_key(VexilRenderApi* api) VEXIL_NOEXCEPT;
VEXIL_EXPORT VexilFontInstanceKey* vexil_api_generate_font_instance_key(VexilRenderApi* api)
    VEXIL_NOEXCEPT;
/* Sends the transaction (consumed) to the document (copied). A null API handle does nothing and
 * leaves the transaction full; a null or empty document leaves it full too. The host frees the
 * transaction handle with vexil_transaction_drop in every case. */
VEXIL_EXPORT void vexil_api_send_transaction(VexilRenderApi* api, VexilDocumentId* document,
                                             VexilTransaction* txn) VEXIL_NOEXCEPT;
VEXIL_EXPORT void vexil_render_api_drop(VexilRenderApi* api) VEXIL_NOEXCEPT;
/* Document (0, 0): namespace 0, id 0. */
VEXIL_EXPORT VexilDocumentId* vexil_document_id_invalid(void) VEXIL_NOEXCEPT;
/* A new namespace handle; a null document gives one holding 0. */
VEXIL_EXPORT VexilIdNamespace* vexil_document_id_get_id_namespace(VexilDocumentId* document)
    VEXIL_NOEXCEPT;
/* Null: 0. */
VEXIL_EXPORT uint32_t vexil_document_id_get_id(VexilDocumentId* document) VEXIL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXIL_H */
