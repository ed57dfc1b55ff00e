// The host's event loop as this library models it: a channel of empty wake-up messages that the
// host drains after the main run loop woke it, and proxies that other threads use to reach it.
// A proxy is what the event-loop notifier is made from.
#pragma once

#include <cstdint>

#include "capi/bindings/run_loop.h"
#include "vexil_api/src/channel.h"

namespace vexil::capi {

// The empty message a proxy sends.
struct EventLoopWakeUp {};

// A sending end of the event loop's channel and a source of the main run loop.
struct EventLoopProxy {
  api::Sender<EventLoopWakeUp> sender;
  RunLoopSource source;
};

// The order of the sources that proxies and notifiers add: the largest signed 64-bit value less
// one.
inline constexpr int64_t kWakeUpSourceOrder = 0x7ffffffffffffffe;

// A source of the main run loop whose perform callback does nothing, already added to the loop.
RunLoopSource add_wake_up_source();

class EventLoop {
 public:
  EventLoop();

  // A new proxy: another sending end and a new source of the main run loop.
  EventLoopProxy create_proxy() const;

  // Takes every queued wake-up message without blocking; returns how many there were.
  uint64_t drain();

 private:
  explicit EventLoop(api::ChannelPair<EventLoopWakeUp> channel);

  api::Sender<EventLoopWakeUp> sender_;
  api::Receiver<EventLoopWakeUp> receiver_;
};

}  // namespace vexil::capi
