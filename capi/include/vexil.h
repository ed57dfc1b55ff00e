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
 * no frame draws with it (unless it was registered again meanwhile). No function removes an
 * entry. --- */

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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXIL_H */
