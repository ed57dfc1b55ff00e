/*
 * Hands out client handles that turn calls into messages for the backend. A RenderApiSender asks
 * the backend for a namespace id and wraps it in a RenderApi, whose messages go over one channel
 * and whose transaction payloads go over a second. Handles from one sender share a mutex that
 * keeps a transaction's payloads and message together. The pointer to that mutex also marks
 * ownership: a handle without it was moved from and has no namespace left to clear.
 */
#include "vexil_api/src/api.h"

#include <string_view>
#include <utility>
#include <variant>

#include "base/fatal.h"
#include "base/log.h"

namespace vexil::api {
namespace {

constexpr std::string_view kLogTarget = "vexil_api::api";

}  // namespace

RenderApiSender::RenderApiSender(MsgSender<ApiMsg> api_sender, MsgSender<Payload> payload_sender)
    : api_sender_(std::move(api_sender)),
      payload_sender_(std::move(payload_sender)),
      send_lock_(std::make_shared<std::mutex>()) {}

RenderApi RenderApiSender::create_api() const {
  auto [reply_tx, reply_rx] = reply_channel<IdNamespace>();
  if (auto sent = api_sender_.send(ApiMsg{ApiMsg::CloneApi{std::move(reply_tx)}}); !sent) {
    fatalf("Failed to send CloneApi message: {}", sent.error());
  }
  // Blocks until the backend answers with the new namespace id or the reply sender is dropped.
  auto reply = reply_rx.recv();
  if (!reply) {
    const IoError error = reply.error();
    // Probe whether the backend is still there to tell the two failures apart.
    if (api_sender_.send(ApiMsg{ApiMsg::WakeUp{}})) {
      fatalf("CloneApi message response was dropped while Vexil was still alive: {}", error);
    }
    fatalf("Vexil was shut down before processing CloneApi: {}", error);
  }
  return RenderApi(api_sender_.clone(), payload_sender_.clone(), reply.value(), send_lock_);
}

RenderApi& RenderApi::operator=(RenderApi&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten: it clears the old namespace over the old
    // channel. Moving the lock out of `other` below leaves its pointer null, so its destructor
    // sends nothing.
    release();
    api_sender_ = std::move(other.api_sender_);
    payload_sender_ = std::move(other.payload_sender_);
    namespace_id_ = other.namespace_id_;
    next_id_ = other.next_id_;
    send_lock_ = std::move(other.send_lock_);
  }
  return *this;
}

RenderApi::~RenderApi() { release(); }

void RenderApi::release() {
  if (!send_lock_) return;
  send_lock_.reset();
  // A handle may outlive the backend; a failed send is fine here.
  (void)api_sender_.send(ApiMsg{ApiMsg::ClearNamespace{namespace_id_}});
}

void RenderApi::shut_down(bool synchronously) {
  if (!synchronously) {
    send_api_msg(ApiMsg{ApiMsg::ShutDown{std::nullopt}});
    return;
  }
  // Waits for the reply, but ignores its result, so a reply sender dropped unanswered ends the
  // wait as well.
  auto [tx, rx] = msg_channel<EmptyReply>();
  send_api_msg(ApiMsg{ApiMsg::ShutDown{std::move(tx)}});
  (void)rx.recv();
}

void RenderApi::send_api_msg(ApiMsg msg) const {
  // Taken before the send because msg is moved from by the time a failure is reported.
  const std::string_view name = text_form(msg);
  if (auto sent = api_sender_.send(std::move(msg)); !sent) {
    fatalf("Failed to send {}: {}", name, sent.error());
  }
}

DocumentId RenderApi::add_document(DeviceIntSize initial_size, DocumentLayer layer) {
  // The id is made on this side from the handle's namespace, so the caller gets it without waiting
  // for the backend.
  const DocumentId id = DocumentId::new_(namespace_id_, next_id());
  send_api_msg(ApiMsg{ApiMsg::AddDocument{id, initial_size, layer}});
  return id;
}

void RenderApi::delete_document(DocumentId document_id) {
  send_api_msg(ApiMsg{ApiMsg::DeleteDocument{document_id}});
}

void RenderApi::send_transaction(DocumentId document_id, Transaction txn) {
  VX_ASSERT(send_lock_);  // not a moved-from handle
  Transaction::Parts parts = std::move(txn).finalize();
  ApiMsg msg{ApiMsg::UpdateDocuments{{document_id}, {}}};
  std::get<ApiMsg::UpdateDocuments>(msg.value).transactions.push_back(std::move(parts.msg));

  // Held until the message is sent, so that two threads using handles with the same lock cannot
  // interleave their payloads and messages. Payloads go first, so they are already queued when the
  // message that refers to them is sent.
  std::lock_guard lock(*send_lock_);
  for (Payload& payload : parts.payloads) {
    if (auto sent = payload_sender_.send(std::move(payload)); !sent) {
      fatalf("Failed to send payload: {}", sent.error());
    }
  }
  send_api_msg(std::move(msg));
}

void RenderApi::send_scene_msg(DocumentId document_id, SceneMsg msg) {
  if (const auto* list = std::get_if<SceneMsg::SetDisplayList>(&msg.value)) {
    // Sent alone it would have no payload, and the backend would pair it with the bytes of
    // another transaction with the same (epoch, pipeline id).
    VX_WARN(kLogTarget,
            "SceneMsg::SetDisplayList for {} at {} not sent: a display list travels only in a "
            "transaction, with its bytes",
            vexil::dbg(list->pipeline_id), vexil::dbg(list->epoch));
    return;
  }
  // Wraps the single op in a transaction of its own; with no payloads to keep in step, it needs no
  // lock.
  TransactionMsg txn;
  txn.scene_ops.push_back(std::move(msg));
  ApiMsg api_msg{ApiMsg::UpdateDocuments{{document_id}, {}}};
  std::get<ApiMsg::UpdateDocuments>(api_msg.value).transactions.push_back(std::move(txn));
  send_api_msg(std::move(api_msg));
}

void RenderApi::set_document_view(DocumentId document_id, DeviceIntRect device_rect,
                                  float device_pixel_ratio) {
  send_scene_msg(document_id, SceneMsg{SceneMsg::SetDocumentView{device_rect, device_pixel_ratio}});
}

}  // namespace vexil::api
