// The client's handle to the render backend (`RenderApi`) and the factory that makes handles
// (`RenderApiSender`). A handle owns one identifier namespace, makes keys and document ids in it
// without a round trip, and sends documents, transactions and single scene messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vexil_api/src/channel.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/messages.h"
#include "vexil_api/src/transaction.h"
#include "vexil_api/src/units.h"

namespace vexil::api {

class RenderApi;

// Holds the two sending ends every handle needs. Handles made by one sender share one send lock
// (see `RenderApi::send_transaction`).
class RenderApiSender {
 public:
  RenderApiSender(MsgSender<ApiMsg> api_sender, MsgSender<Payload> payload_sender);
  static RenderApiSender new_(MsgSender<ApiMsg> api_sender, MsgSender<Payload> payload_sender) {
    return RenderApiSender(std::move(api_sender), std::move(payload_sender));
  }

  // Asks the backend for a fresh namespace (CloneApi) and blocks for the reply. Fatal when the
  // request cannot be sent, or when the reply channel closes unanswered (the texts say whether
  // the backend was still alive).
  RenderApi create_api() const;

 private:
  MsgSender<ApiMsg> api_sender_;
  MsgSender<Payload> payload_sender_;
  std::shared_ptr<std::mutex> send_lock_;
};

// Used by one thread at a time: the id counter is not synchronised. Different handles may be used
// from different threads at once. Dropping a handle sends ClearNamespace for its namespace,
// ignoring a backend that has already gone.
class RenderApi {
 public:
  RenderApi(RenderApi&&) noexcept = default;
  RenderApi& operator=(RenderApi&& other) noexcept;
  RenderApi(const RenderApi&) = delete;
  RenderApi& operator=(const RenderApi&) = delete;
  ~RenderApi();

  IdNamespace get_namespace_id() const { return namespace_id_; }

  // Image keys, font keys, font-instance keys and document ids share one counter from 0.
  ImageKey generate_image_key() { return ImageKey::new_(namespace_id_, next_id()); }
  FontKey generate_font_key() { return FontKey::new_(namespace_id_, next_id()); }
  FontInstanceKey generate_font_instance_key() {
    return FontInstanceKey::new_(namespace_id_, next_id());
  }

  // Returns the new id at once, without waiting for the backend.
  DocumentId add_document(DeviceIntSize initial_size, DocumentLayer layer);
  void delete_document(DocumentId document_id);

  // The transaction's payloads go out first, in collection order, then one UpdateDocuments
  // message; both happen under the send lock shared by every handle of the same sender, so that
  // payloads and messages of concurrent handles reach their channels in the same relative order
  // and the backend's pairing by (epoch, pipeline id) cannot cross documents.
  void send_transaction(DocumentId document_id, Transaction txn);
  // One UpdateDocuments with a transaction holding only `msg` and all four flags false. A
  // SetDisplayList is refused with a warning and nothing is sent: its bytes travel only with a
  // transaction (`Transaction::set_display_list`).
  void send_scene_msg(DocumentId document_id, SceneMsg msg);
  void set_document_view(DocumentId document_id, DeviceIntRect device_rect,
                         float device_pixel_ratio);
  // Ends the render backend's loop, and with it the scene builders'; with `synchronously` it
  // returns once the backend has finished.
  void shut_down(bool synchronously);

 private:
  friend class RenderApiSender;
  RenderApi(MsgSender<ApiMsg> api_sender, MsgSender<Payload> payload_sender,
            IdNamespace namespace_id, std::shared_ptr<std::mutex> send_lock)
      : api_sender_(std::move(api_sender)),
        payload_sender_(std::move(payload_sender)),
        namespace_id_(namespace_id),
        send_lock_(std::move(send_lock)) {}

  // Wraps after 2^32 ids; nothing in the system reaches that.
  uint32_t next_id() { return next_id_++; }
  void send_api_msg(ApiMsg msg) const;
  void release();

  MsgSender<ApiMsg> api_sender_;
  MsgSender<Payload> payload_sender_;
  IdNamespace namespace_id_;
  uint32_t next_id_ = 0;
  // Null once the handle has been moved from: such a handle sends nothing when dropped.
  std::shared_ptr<std::mutex> send_lock_;
};

}  // namespace vexil::api
