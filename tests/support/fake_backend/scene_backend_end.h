// The render backend's ends of the scene-builder channels, for tests of the scene-builder
// threads: the request senders (normal and low priority), the result receiver and the API
// receiver on which the scene builder posts its wake-ups. A test sends requests, then reads the
// results back in order, each with the wake-up that must follow it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vexil/src/scene_builder_thread.h"
#include "vexil_api/src/channel.h"
#include "vexil_api/src/messages.h"

namespace vexil::test {

class SceneBackendEnd {
 public:
  SceneBackendEnd();

  // The scene builder's ends; callable once.
  SceneBuilderThreadChannels take_channels();
  // A low-priority thread state that forwards into this end's request channel, with its own
  // request sender kept here (`send_low_priority`). Callable once.
  LowPrioritySceneBuilderThread take_low_priority_thread();

  void send(SceneRequest request) const;
  void send_low_priority(SceneRequest request) const;
  // Drops the request senders, so that the loops see their channels close.
  void close_requests();

  // The next result, blocking; a test failure (and Stopped) when the channel closed.
  SceneResult recv_result();
  // The next result and the wake-up posted after it.
  SceneResult recv_posted_result();
  // Blocks for the next API message; true when it is `ApiMsg::WakeUp`.
  bool recv_wake_up();
  // Messages queued now, without blocking.
  size_t queued_results();
  size_t queued_api_messages();

 private:
  api::MsgChannelPair<api::ApiMsg> api_;
  std::optional<SceneBuilderThreadChannels> channels_;
  std::optional<api::Sender<SceneRequest>> requests_;
  api::Receiver<SceneResult> results_;
  std::optional<api::Sender<SceneRequest>> low_priority_requests_;
  std::optional<api::Receiver<SceneRequest>> low_priority_receiver_;
};

// The variant name of a result ("Transactions", "ExternalEvent", ...).
std::string result_name(const SceneResult& result);

}  // namespace vexil::test
