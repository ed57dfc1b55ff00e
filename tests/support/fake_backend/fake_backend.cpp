/*
 * Runs a thread that receives API messages, records each as text and answers those that carry a
 * reply. Display lists announced in an update are matched with payloads from a second channel, and
 * payloads that come too soon are kept for later updates. The thread alone handles the receivers
 * and the waiting payloads, while the recorded results are shared with the test under one mutex. A
 * test sends messages, calls `sync` and then reads snapshots.
 */
#include "tests/support/fake_backend/fake_backend.h"

#include <utility>
#include <variant>

namespace vexil::test {

// Makes both channel pairs first and delegates, so that the other constructor can split each pair
// into its sender and receiver.
FakeBackend::FakeBackend()
    : FakeBackend(Channels{api::msg_channel<api::ApiMsg>(), api::payload_channel()}) {}

// The control senders are cloned before the originals move into `sender_`; this relies on the
// members being declared in that order.
FakeBackend::FakeBackend(Channels channels)
    : control_(channels.api.sender.clone()),
      payload_control_(channels.payload.sender.clone()),
      sender_(std::move(channels.api.sender), std::move(channels.payload.sender)) {
  // Started in the body rather than the initializer list: `thread_` is declared before the mutex
  // and the records, which `run` uses and which must exist by then.
  thread_ = std::thread(
      [this](api::MsgReceiver<api::ApiMsg> api_rx, api::Receiver<api::Payload> payload_rx) {
        run(std::move(api_rx), std::move(payload_rx));
      },
      std::move(channels.api.receiver),
      api::MsgReceiver<api::Payload>::to_mpsc_receiver(std::move(channels.payload.receiver)));
}

// A `std::thread` destroyed while still joinable terminates the program, so the join must happen
// here at the latest.
FakeBackend::~FakeBackend() { shut_down(); }

void FakeBackend::sync() {
  auto [tx, rx] = api::reply_channel<api::EmptyReply>();
  // The flush travels the same channel as the other messages, so its reply comes only after those
  // queued earlier are handled. If the send fails there is no reply to wait for.
  if (!control_.send(api::ApiMsg{api::ApiMsg::FlushSceneBuilder{std::move(tx)}})) return;
  (void)rx.recv();
}

void FakeBackend::shut_down() {
  // After the first join the thread is no longer joinable, which makes later calls, including the
  // destructor's, do nothing.
  if (!thread_.joinable()) return;
  auto [tx, rx] = api::reply_channel<api::EmptyReply>();
  // The reply is awaited only if the message went out, but the join happens either way.
  if (control_.send(api::ApiMsg{api::ApiMsg::ShutDown{std::move(tx)}})) (void)rx.recv();
  thread_.join();
}

void FakeBackend::run(api::MsgReceiver<api::ApiMsg> api_rx,
                      api::Receiver<api::Payload> payload_rx) {
  while (true) {
    auto received = api_rx.recv();
    if (!received) break;
    api::ApiMsg msg = std::move(received).value();
    {
      // Recorded before the message is handled, so a test that has its reply also finds the
      // message in `messages`. The lock ends with this block because the handlers below take the
      // same non-recursive mutex.
      std::lock_guard lock(mutex_);
      messages_.emplace_back(api::text_form(msg));
    }
    if (auto* m = std::get_if<api::ApiMsg::CloneApi>(&msg.value)) {
      (void)m->reply.send(api::IdNamespace{next_namespace_++});
    } else if (auto* m = std::get_if<api::ApiMsg::UpdateDocuments>(&msg.value)) {
      handle_update(*m, payload_rx);
    } else if (auto* m = std::get_if<api::ApiMsg::AddDocument>(&msg.value)) {
      std::lock_guard lock(mutex_);
      added_.push_back(m->document_id);
    } else if (auto* m = std::get_if<api::ApiMsg::ClearNamespace>(&msg.value)) {
      std::lock_guard lock(mutex_);
      cleared_.push_back(m->namespace_id);
    } else if (auto* m = std::get_if<api::ApiMsg::FlushSceneBuilder>(&msg.value)) {
      (void)m->reply.send(api::EmptyReply{});
    } else if (auto* m = std::get_if<api::ApiMsg::ShutDown>(&msg.value)) {
      // The reply is optional; a ShutDown without one still ends the loop.
      if (m->reply) (void)m->reply->send(api::EmptyReply{});
      // Messages queued behind the ShutDown are neither recorded nor handled.
      break;
    }
  }
  // Both receiving ends close when this returns.
}

void FakeBackend::handle_update(api::ApiMsg::UpdateDocuments& update,
                                api::Receiver<api::Payload>& payload_rx) {
  // Take in everything already queued, without blocking, to see what was sent ahead.
  while (true) {
    auto p = payload_rx.try_recv();
    if (!p) break;
    early_payloads_.push_back(std::move(p).value());
  }
  Update record;
  record.documents = update.document_ids;
  // Counted before any matching removes payloads: one kept from an earlier update plus two just
  // queued gives 3.
  record.payloads_ready = early_payloads_.size();

  std::vector<MatchedList> matched;
  for (size_t i = 0; i < update.transactions.size(); ++i) {
    const api::TransactionMsg& txn = update.transactions[i];
    record.transactions.push_back(api::text_form(txn));
    // Documents and transactions are paired by position; a transaction beyond the end of the id
    // list gets a default id.
    const api::DocumentId document =
        i < update.document_ids.size() ? update.document_ids[i] : api::DocumentId{};
    for (const api::SceneMsg& op : txn.scene_ops) {
      const auto* list = std::get_if<api::SceneMsg::SetDisplayList>(&op.value);
      if (!list) continue;
      // This can wait on the payload channel, so the mutex is not held here and the results
      // collect in locals.
      auto payload =
          api::take_matching_payload(early_payloads_, payload_rx, list->epoch, list->pipeline_id);
      MatchedList m{document, list->epoch, list->pipeline_id, {}, payload.has_value()};
      if (payload) {
        // The payload lives only for this pass of the loop, so the record keeps its own copy of
        // the bytes.
        std::span<const uint8_t> bytes = payload->display_list_data.span();
        m.bytes.assign(bytes.begin(), bytes.end());
      }
      matched.push_back(std::move(m));
    }
  }
  // The update and its lists are published under one lock, so a test that sees the update also
  // finds its lists.
  std::lock_guard lock(mutex_);
  updates_.push_back(std::move(record));
  for (MatchedList& m : matched) matched_.push_back(std::move(m));
}

// Like the other snapshots, a copy made under the lock, which stays unchanged while the thread
// goes on recording.
std::vector<std::string> FakeBackend::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
std::vector<FakeBackend::Update> FakeBackend::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}
std::vector<FakeBackend::MatchedList> FakeBackend::matched_lists() const {
  std::lock_guard lock(mutex_);
  return matched_;
}
std::vector<api::IdNamespace> FakeBackend::cleared_namespaces() const {
  std::lock_guard lock(mutex_);
  return cleared_;
}
std::vector<api::DocumentId> FakeBackend::added_documents() const {
  std::lock_guard lock(mutex_);
  return added_;
}

}  // namespace vexil::test
