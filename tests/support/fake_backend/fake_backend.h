// A stand-in for the render backend, for tests of the client API. It owns the receiving ends of
// the API and payload channels and runs one thread that:
//   - answers CloneApi with namespaces from its own counter, starting at 1;
//   - pairs every SceneMsg::SetDisplayList with its payload by (epoch, pipeline id), taking the
//     earliest matching payload first (payloads that arrive early wait in FIFO order);
//   - answers FlushSceneBuilder (used by `sync`) and ShutDown;
//   - records the textual form of every message and what each display list was paired with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vexil_api/src/api.h"
#include "vexil_api/src/channel.h"
#include "vexil_api/src/messages.h"

namespace vexil::test {

class FakeBackend {
 public:
  // One display list as the backend paired it.
  struct MatchedList {
    api::DocumentId document;
    api::Epoch epoch;
    api::PipelineId pipeline;
    std::vector<uint8_t> bytes;  // the payload's bytes; empty when none was found
    bool found = false;          // false: the payload channel closed before a match
  };

  // One UpdateDocuments as received.
  struct Update {
    std::vector<api::DocumentId> documents;
    std::vector<std::string> transactions;  // textual forms
    // Payloads already queued (or kept from earlier) when the message was received.
    size_t payloads_ready = 0;
  };

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // The one sender of this backend; every handle made from it shares its send lock.
  const api::RenderApiSender& sender() const { return sender_; }
  // Another sender to this backend, with a send lock of its own (for code that owns its sender,
  // as a C host's sender handle does).
  api::RenderApiSender make_sender() const {
    return api::RenderApiSender(control_.clone(), payload_control_.clone());
  }

  // Returns once the backend has handled every message queued before the call.
  void sync();
  // Sends ShutDown, waits for the acknowledgement and joins the thread. The receiving ends are
  // gone afterwards, so later sends fail. Idempotent.
  void shut_down();

  // Snapshots, in order of arrival.
  std::vector<std::string> messages() const;
  std::vector<Update> updates() const;
  std::vector<MatchedList> matched_lists() const;
  std::vector<api::IdNamespace> cleared_namespaces() const;
  std::vector<api::DocumentId> added_documents() const;

 private:
  struct Channels {
    api::MsgChannelPair<api::ApiMsg> api;
    api::MsgChannelPair<api::Payload> payload;
  };
  explicit FakeBackend(Channels channels);

  void run(api::MsgReceiver<api::ApiMsg> api_rx, api::Receiver<api::Payload> payload_rx);
  void handle_update(api::ApiMsg::UpdateDocuments& update, api::Receiver<api::Payload>& payload_rx);

  api::MsgSender<api::ApiMsg> control_;  // for sync and shut_down
  api::MsgSender<api::Payload> payload_control_;
  api::RenderApiSender sender_;
  std::thread thread_;
  uint32_t next_namespace_ = 1;
  std::vector<api::Payload> early_payloads_;  // backend thread only

  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<Update> updates_;
  std::vector<MatchedList> matched_;
  std::vector<api::IdNamespace> cleared_;
  std::vector<api::DocumentId> added_;
};

}  // namespace vexil::test
