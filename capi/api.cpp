// Exports of the API handles: the sender that vexil_init fills, API handles with their
// identifier namespaces, documents, key generation and sending transactions.
#include "capi/builder_handles.h"
#include "capi/value_handles.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace vexil::capi {

using api::DocumentId;
using api::IdNamespace;
using api::RenderApi;
using api::RenderApiSender;
using api::Transaction;

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

// The box starts with no sender inside, yet the host owns it and has to release it with
// vexil_render_api_sender_drop.
VexilRenderApiSender* vexil_render_api_sender_null(void) noexcept {
  return reinterpret_cast<VexilRenderApiSender*>(hamper::ValueBox<RenderApiSender>::new_empty());
}

// The sender is only borrowed, so it stays in its handle and can create further API handles. Each
// result is a separate box that the host releases with vexil_render_api_drop; the fallback is a
// null handle.
VexilRenderApi* vexil_render_api_sender_create_api(VexilRenderApiSender* sender) noexcept {
  return boxed(sender).with_not_null_return(
      static_cast<VexilRenderApi*>(nullptr),
      [](RenderApiSender& s) { return new_handle<VexilRenderApi>(s.create_api()); });
}

void vexil_render_api_sender_drop(VexilRenderApiSender* sender) noexcept { drop_handle(sender); }

// The returned handle holds only the new document's id. Releasing that handle is separate from
// deleting the document, which vexil_api_delete_document does.
VexilDocumentId* vexil_api_add_document(VexilRenderApi* api, int32_t width, int32_t height,
                                        int8_t layer) noexcept {
  return boxed(api).with([&](RenderApi& a) {
    return new_handle<VexilDocumentId>(
        a.add_document(vexil::api::DeviceIntSize{width, height}, layer));
  });
}

void vexil_api_set_document_view(VexilRenderApi* api, VexilDocumentId* document, int32_t x,
                                 int32_t y, int32_t width, int32_t height,
                                 float device_pixel_ratio) noexcept {
  boxed(api).with_not_null([&](RenderApi& a) {
    // The id is copied out, which leaves the host's handle intact. When no id can be read, the
    // view stays as it was.
    const std::optional<DocumentId> d = copy_of(document);
    if (!d) return;
    a.set_document_view(*d, vexil::api::DeviceIntRect{{x, y}, {width, height}}, device_pixel_ratio);
  });
}

void vexil_api_delete_document(VexilRenderApi* api, VexilDocumentId* document) noexcept {
  boxed(api).with([&](RenderApi& a) {
    // Deletion works from a copy of the id, so the host's handle survives and goes on naming a
    // document that is gone.
    if (auto d = copy_of(document)) a.delete_document(*d);
  });
}

VexilImageKey* vexil_api_generate_image_key(VexilRenderApi* api) noexcept {
  return boxed(api).with(
      [](RenderApi& a) { return new_handle<VexilImageKey>(a.generate_image_key()); });
}

VexilFontKey* vexil_api_generate_font_key(VexilRenderApi* api) noexcept {
  return boxed(api).with(
      [](RenderApi& a) { return new_handle<VexilFontKey>(a.generate_font_key()); });
}

VexilFontInstanceKey* vexil_api_generate_font_instance_key(VexilRenderApi* api) noexcept {
  return boxed(api).with([](RenderApi& a) {
    return new_handle<VexilFontInstanceKey>(a.generate_font_instance_key());
  });
}

void vexil_api_send_transaction(VexilRenderApi* api, VexilDocumentId* document,
                                VexilTransaction* txn) noexcept {
  // The document is read before the transaction is taken: a misused document leaves the host
  // its transaction.
  boxed(api).with_not_null([&](RenderApi& a) {
    const std::optional<DocumentId> d = copy_of(document);
    if (!d) return;
    // Taking moves the transaction out of the host's handle, so a second send with the same handle
    // finds nothing and returns early.
    std::optional<Transaction> t = take(txn);
    if (!t) return;
    a.send_transaction(*d, std::move(*t));
  });
}

void vexil_render_api_drop(VexilRenderApi* api) noexcept { drop_handle(api); }

// Namespace 0 with id 0 is also what the two getters below fall back to, so their results cannot
// tell this id from an unusable handle.
VexilDocumentId* vexil_document_id_invalid(void) noexcept {
  return new_handle<VexilDocumentId>(DocumentId::new_(IdNamespace{0}, 0));
}

VexilIdNamespace* vexil_document_id_get_id_namespace(VexilDocumentId* document) noexcept {
  // The fallback is a lambda because it allocates a handle: built up front, it would leak whenever
  // the document is present.
  return boxed(document).with_not_null_return_block(
      [] { return new_handle<VexilIdNamespace>(IdNamespace{0}); },
      [](DocumentId& d) { return new_handle<VexilIdNamespace>(IdNamespace(d.namespace_id)); });
}

uint32_t vexil_document_id_get_id(VexilDocumentId* document) noexcept {
  return boxed(document).with_not_null_return(uint32_t{0}, [](DocumentId& d) { return d.id; });
}

}  // extern "C"
