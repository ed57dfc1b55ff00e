/*
 * Holds the backend side of the scene-builder channels and hands the other side to the threads
 * under test. Requests go out through two senders, normal and low priority; results and wake-ups
 * come back on separate channels, so a posted result is read as a pair. Failed sends and closed
 * result channels are reported as test failures without ending the test.
 */
#include "tests/support/fake_backend/scene_backend_end.h"

#include <gtest/gtest.h>

#include <utility>

namespace vexil::test {

namespace {

// The new channels take a sender of their own; `api_` keeps the original, so its receiver does not
// see the channel close when the scene builder's end goes away.
SceneBuilderThreadChannels::Created make_channels(const api::MsgSender<api::ApiMsg>& api_sender) {
  return SceneBuilderThreadChannels::new_(api_sender.clone());
}

}  // namespace

// `results_` has to start with some receiver, so it gets one from a throwaway channel until the
// body moves in the real one.
SceneBackendEnd::SceneBackendEnd()
    : api_(api::msg_channel<api::ApiMsg>()), results_(api::channel<SceneResult>().receiver) {
  SceneBuilderThreadChannels::Created created = make_channels(api_.sender);
  channels_.emplace(std::move(created.channels));
  requests_.emplace(std::move(created.request_sender));
  results_ = std::move(created.result_receiver);
  auto [lp_tx, lp_rx] = api::channel<SceneRequest>();
  low_priority_requests_.emplace(std::move(lp_tx));
  low_priority_receiver_.emplace(std::move(lp_rx));
}

SceneBuilderThreadChannels SceneBackendEnd::take_channels() {
  SceneBuilderThreadChannels channels = std::move(*channels_);
  // A moved-from optional still counts as holding a value; the reset marks the channels as taken.
  channels_.reset();
  return channels;
}

LowPrioritySceneBuilderThread SceneBackendEnd::take_low_priority_thread() {
  // Clones the normal request sender, so call this before `close_requests`. The clone also keeps
  // the normal request channel open for as long as the thread state holds it.
  LowPrioritySceneBuilderThread thread{std::move(*low_priority_receiver_), requests_->clone(), 0};
  low_priority_receiver_.reset();
  return thread;
}

void SceneBackendEnd::send(SceneRequest request) const {
  // After `close_requests` the empty optional makes this a test failure instead of being
  // dereferenced.
  EXPECT_TRUE(requests_ && requests_->send(std::move(request)));
}

void SceneBackendEnd::send_low_priority(SceneRequest request) const {
  EXPECT_TRUE(low_priority_requests_ && low_priority_requests_->send(std::move(request)));
}

void SceneBackendEnd::close_requests() {
  requests_.reset();
  low_priority_requests_.reset();
}

SceneResult SceneBackendEnd::recv_result() {
  auto result = results_.recv();
  if (!result) {
    ADD_FAILURE() << "the scene builder's result channel closed";
    // `ADD_FAILURE` does not leave the function, so a placeholder result is still needed.
    return SceneResult{SceneResult::Stopped{}};
  }
  return std::move(result).value();
}

SceneResult SceneBackendEnd::recv_posted_result() {
  SceneResult result = recv_result();
  // The result's name goes into the failure message, to show which one lacked its wake-up.
  EXPECT_TRUE(recv_wake_up()) << "after " << result_name(result);
  return result;
}

bool SceneBackendEnd::recv_wake_up() {
  auto msg = api_.receiver.recv();
  // Another kind of message is consumed too, and gives false.
  return msg && std::holds_alternative<api::ApiMsg::WakeUp>(msg.value().value);
}

// Counting drains the queue: the results are dropped, and a second call counts only what arrived
// since. `queued_api_messages` works the same way.
size_t SceneBackendEnd::queued_results() {
  size_t n = 0;
  while (results_.try_recv()) ++n;
  return n;
}

size_t SceneBackendEnd::queued_api_messages() {
  size_t n = 0;
  while (api_.receiver.try_recv()) ++n;
  return n;
}

std::string result_name(const SceneResult& result) {
  static constexpr const char* kNames[] = {"Transactions",     "ExternalEvent", "FlushComplete",
                                           "NamespaceCleared", "Stopped",       "DebugReply"};
  // Catches a changed number of alternatives but not a changed order: the names must be kept in
  // the variant's order by hand.
  static_assert(std::size(kNames) == std::variant_size_v<decltype(SceneResult::value)>);
  return kNames[result.value.index()];
}

}  // namespace vexil::test
