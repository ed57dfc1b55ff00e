// Exports of the identifier and key handles: clip and spatial-node identifiers, pipelines,
// documents (drop only), identifier namespaces, image, font and font-instance keys, and external
// image identifiers.
#include "capi/value_handles.h"

#include "vexil_api/src/display_item.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vexil::capi {

using api::ClipId;
using api::DocumentId;
using api::ExternalImageId;
using api::FontInstanceKey;
using api::FontKey;
using api::IdNamespace;
using api::ImageKey;
using api::PipelineId;
using api::SpatialId;

// Node indices cross the interface as size_t and are held as u64: the invalid clip index (all bits
// set) must survive the trip.
static_assert(sizeof(size_t) == sizeof(uint64_t));

// The three key families share their functions: (namespace, id) pairs.
template <typename Handle>
Handle* key_new(VexilIdNamespace* id_namespace, uint32_t id) {
  // The namespace arrives by value, so the host's namespace handle stays full and can make further
  // keys. The braces fill the namespace first and the id second, so a key type used with this
  // template must take them in that order.
  return boxed(id_namespace).with_value([&](IdNamespace ns) {
    return new_handle<Handle>(ValueOf<Handle>{ns, id});
  });
}

// The handle type is deduced from the argument, so one body serves every key family. The namespace
// is copied into a cell of its own, which stays usable after the key is dropped.
template <typename Handle>
VexilIdNamespace* key_get_id_namespace(Handle* key) {
  return boxed(key).with(
      [](ValueOf<Handle>& k) { return new_handle<VexilIdNamespace>(IdNamespace{k.namespace_}); });
}

// The result for a null or empty key is 0, which is also a possible id. Only the line on standard
// error tells the two apart.
template <typename Handle>
uint32_t key_get_id(Handle* key) {
  return boxed(key).with([](ValueOf<Handle>& k) { return k.id; });
}

// Font keys and font-instance keys are released by one function.
static_assert(sizeof(FontKey) == sizeof(FontInstanceKey) &&
              alignof(FontKey) == alignof(FontInstanceKey));
// The shared drop treats the value as a FontKey even when it holds a FontInstanceKey. If either
// type gained a member with a destructor, the wrong clean-up would run, so the build stops here
// instead.
static_assert(std::is_trivially_destructible_v<FontKey> &&
              std::is_trivially_destructible_v<FontInstanceKey>);

// Document handles are released by the pipeline drop: both values are two u32 and need no
// clean-up beyond their blocks.
static_assert(sizeof(DocumentId) == sizeof(PipelineId) &&
              alignof(DocumentId) == alignof(PipelineId));
// The same condition for the other shared drop: it destroys a DocumentId as if it were a
// PipelineId, which is only harmless while neither has a destructor that does anything.
static_assert(std::is_trivially_destructible_v<DocumentId> &&
              std::is_trivially_destructible_v<PipelineId>);

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

// Clip identifiers.

VexilClipId* vexil_clip_id_new(size_t index, VexilPipelineId* pipeline) noexcept {
  return boxed(pipeline).with_value([&](PipelineId p) {
    // The cast loses nothing, because the assertion above ties size_t to 64 bits. Index 0 gives
    // the same node as vexil_clip_id_root, and SIZE_MAX gives an identifier that
    // vexil_clip_id_is_valid rejects, whatever the pipeline.
    return new_handle<VexilClipId>(ClipId::clip(static_cast<uint64_t>(index), p));
  });
}

VexilClipId* vexil_clip_id_invalid(void) noexcept {
  return new_handle<VexilClipId>(ClipId::invalid());
}

VexilClipId* vexil_clip_id_default(void) noexcept {
  // The default is deliberately not a root clip: its index has all bits set, so both is_root and
  // is_valid answer false. The default spatial identifier differs, since its index 0 does name a
  // root node.
  return new_handle<VexilClipId>(ClipId::invalid());
}

VexilClipId* vexil_clip_id_root(VexilPipelineId* pipeline) noexcept {
  return boxed(pipeline).with_value(
      [](PipelineId p) { return new_handle<VexilClipId>(ClipId::root(p)); });
}

VexilPipelineId* vexil_clip_id_get_pipeline_id(VexilClipId* clip) noexcept {
  // The pipeline is wrapped in a new cell, so changing it through vexil_pipeline_id_set_id leaves
  // the clip identifier as it was.
  return boxed(clip).with([](ClipId& c) { return new_handle<VexilPipelineId>(c.pipeline_id()); });
}

bool vexil_clip_id_is_root(VexilClipId* clip) noexcept {
  // A null handle gives false without a message, so false alone does not show that the handle held
  // a clip other than the root.
  return boxed(clip).with_not_null_return(false, [](ClipId& c) { return c.is_root(); });
}

bool vexil_clip_id_is_valid(VexilClipId* clip) noexcept {
  // False can mean the invalid identifier, a null handle or an empty cell; only the empty cell
  // leaves a line on standard error.
  return boxed(clip).with_not_null_return(false, [](ClipId& c) { return c.is_valid(); });
}

void vexil_clip_id_drop(VexilClipId* clip) noexcept { drop_handle(clip); }

// Spatial-node identifiers.

VexilSpatialId* vexil_spatial_id_new(size_t index, VexilPipelineId* pipeline) noexcept {
  return boxed(pipeline).with_value([&](PipelineId p) {
    // No index is refused. Indices 0 and 1 name the pipeline's two root nodes, so passing them
    // here gives the same identifiers as the two root constructors below.
    return new_handle<VexilSpatialId>(SpatialId::new_(static_cast<uint64_t>(index), p));
  });
}

VexilSpatialId* vexil_spatial_id_root_reference_frame(VexilPipelineId* pipeline) noexcept {
  return boxed(pipeline).with_value(
      [](PipelineId p) { return new_handle<VexilSpatialId>(SpatialId::root_reference_frame(p)); });
}

VexilSpatialId* vexil_spatial_id_root_scroll_node(VexilPipelineId* pipeline) noexcept {
  return boxed(pipeline).with_value(
      [](PipelineId p) { return new_handle<VexilSpatialId>(SpatialId::root_scroll_node(p)); });
}

VexilSpatialId* vexil_spatial_id_default(void) noexcept {
  // The value comes from the member defaults of SpatialId, so changing those defaults would change
  // what this export promises in the header.
  return new_handle<VexilSpatialId>(SpatialId{});
}

size_t vexil_spatial_id_get_spatial_node_index(VexilSpatialId* spatial) noexcept {
  // The fallback is typed as size_t to agree with what the lambda returns. It equals the index of
  // the root reference frame, so a caller cannot tell a null handle from that node by the result.
  return boxed(spatial).with_not_null_return(
      size_t{0}, [](SpatialId& s) { return static_cast<size_t>(s.index); });
}

void vexil_spatial_id_set_spatial_node_index(VexilSpatialId* spatial, size_t index) noexcept {
  // Only the index changes; the pipeline is kept. Setting 0 or 1 turns the identifier into one of
  // the pipeline's root nodes, and the predicates below then answer accordingly.
  boxed(spatial).with_not_null([&](SpatialId& s) { s.index = static_cast<uint64_t>(index); });
}

VexilPipelineId* vexil_spatial_id_get_pipeline_id(VexilSpatialId* spatial) noexcept {
  return boxed(spatial).with(
      [](SpatialId& s) { return new_handle<VexilPipelineId>(s.pipeline_id()); });
}

bool vexil_spatial_id_is_root_reference_frame(VexilSpatialId* spatial) noexcept {
  return boxed(spatial).with_not_null_return(
      false, [](SpatialId& s) { return s.is_root_reference_frame(); });
}

bool vexil_spatial_id_is_root_scroll_node(VexilSpatialId* spatial) noexcept {
  return boxed(spatial).with_not_null_return(false,
                                             [](SpatialId& s) { return s.is_root_scroll_node(); });
}

void vexil_spatial_id_drop(VexilSpatialId* spatial) noexcept { drop_handle(spatial); }

// Pipeline identifiers.

VexilPipelineId* vexil_pipeline_id_default(void) noexcept {
  // This is the same pipeline that the invalid clip identifier and the default spatial identifier
  // carry.
  return new_handle<VexilPipelineId>(PipelineId{0, 0});
}

VexilPipelineId* vexil_pipeline_id_new(uint32_t source_id, uint32_t id) noexcept {
  return new_handle<VexilPipelineId>(PipelineId{source_id, id});
}

uint32_t vexil_pipeline_id_get_source_id(VexilPipelineId* pipeline) noexcept {
  return boxed(pipeline).with_not_null_return(0u, [](PipelineId& p) { return p.source_id; });
}

void vexil_pipeline_id_set_source_id(VexilPipelineId* pipeline, uint32_t source_id) noexcept {
  // The write goes to the value in this cell only. Clip and spatial identifiers made from the
  // handle earlier hold their own copy of the pipeline and keep the old source id.
  boxed(pipeline).with_not_null([&](PipelineId& p) { p.source_id = source_id; });
}

uint32_t vexil_pipeline_id_get_id(VexilPipelineId* pipeline) noexcept {
  return boxed(pipeline).with_not_null_return(0u, [](PipelineId& p) { return p.id; });
}

void vexil_pipeline_id_set_id(VexilPipelineId* pipeline, uint32_t id) noexcept {
  boxed(pipeline).with_not_null([&](PipelineId& p) { p.id = id; });
}

void vexil_pipeline_id_drop(VexilPipelineId* pipeline) noexcept { drop_handle(pipeline); }

// An alias gives the two names one function body. Its target has to be defined in this same source
// file, and the extern "C" block matters because the alias string must match the unmangled symbol
// name. The assertions on DocumentId and PipelineId near the top are what make sharing the body
// possible.
void vexil_document_id_drop(VexilDocumentId* document) noexcept
    __attribute__((alias("vexil_pipeline_id_drop")));

// Identifier namespaces.

VexilIdNamespace* vexil_id_namespace_default(void) noexcept {
  return new_handle<VexilIdNamespace>(IdNamespace{0});
}

uint32_t vexil_id_namespace_get_id(VexilIdNamespace* id_namespace) noexcept {
  // This getter is lenient, while the namespace getters of the keys are strict: here a null handle
  // reads as namespace 0 in silence.
  return boxed(id_namespace).with_not_null_return(0u, [](IdNamespace& n) { return n.value; });
}

void vexil_id_namespace_drop(VexilIdNamespace* id_namespace) noexcept { drop_handle(id_namespace); }

// Keys.

VexilImageKey* vexil_image_key_default(void) noexcept {
  return new_handle<VexilImageKey>(ImageKey{IdNamespace{0}, 0});
}

VexilImageKey* vexil_image_key_new(VexilIdNamespace* id_namespace, uint32_t id) noexcept {
  // The handle type must be spelled out, because it appears only in the return type of key_new and
  // cannot be deduced from the arguments.
  return key_new<VexilImageKey>(id_namespace, id);
}

VexilIdNamespace* vexil_image_key_get_id_namespace(VexilImageKey* key) noexcept {
  return key_get_id_namespace(key);
}

uint32_t vexil_image_key_get_id(VexilImageKey* key) noexcept { return key_get_id(key); }

void vexil_image_key_drop(VexilImageKey* key) noexcept { drop_handle(key); }

VexilFontKey* vexil_font_key_default(void) noexcept {
  return new_handle<VexilFontKey>(FontKey{IdNamespace{0}, 0});
}

VexilFontKey* vexil_font_key_new(VexilIdNamespace* id_namespace, uint32_t id) noexcept {
  return key_new<VexilFontKey>(id_namespace, id);
}

VexilIdNamespace* vexil_font_key_get_id_namespace(VexilFontKey* key) noexcept {
  return key_get_id_namespace(key);
}

uint32_t vexil_font_key_get_id(VexilFontKey* key) noexcept { return key_get_id(key); }

void vexil_font_key_drop(VexilFontKey* key) noexcept { drop_handle(key); }

VexilFontInstanceKey* vexil_font_instance_key_default(void) noexcept {
  return new_handle<VexilFontInstanceKey>(FontInstanceKey{IdNamespace{0}, 0});
}

VexilFontInstanceKey* vexil_font_instance_key_new(VexilIdNamespace* id_namespace,
                                                  uint32_t id) noexcept {
  return key_new<VexilFontInstanceKey>(id_namespace, id);
}

VexilIdNamespace* vexil_font_instance_key_get_id_namespace(VexilFontInstanceKey* key) noexcept {
  return key_get_id_namespace(key);
}

uint32_t vexil_font_instance_key_get_id(VexilFontInstanceKey* key) noexcept {
  return key_get_id(key);
}

// Both names free the cell and the value through the FontKey code. Giving one of the two key types
// its own clean-up would mean giving this function its own body again.
void vexil_font_instance_key_drop(VexilFontInstanceKey* key) noexcept
    __attribute__((alias("vexil_font_key_drop")));

// External image identifiers.

VexilExternalImageId* vexil_external_image_id_default(void) noexcept {
  return new_handle<VexilExternalImageId>(ExternalImageId{0});
}

VexilExternalImageId* vexil_external_image_id_new(uint64_t id) noexcept {
  return new_handle<VexilExternalImageId>(ExternalImageId{id});
}

uint64_t vexil_external_image_id_get_id(VexilExternalImageId* id) noexcept {
  // A strict read, so a null handle is reported. The 0 it returns is also the identifier that
  // vexil_external_image_id_default holds, so it is not an error code by itself.
  return boxed(id).with([](ExternalImageId& e) { return e.value; });
}

void vexil_external_image_id_drop(VexilExternalImageId* id) noexcept { drop_handle(id); }

}  // extern "C"
