/*
 * Creates the wake-up channel, pairs cloned senders with fresh run-loop sources, and counts the
 * messages the host drains.
 */
#include "capi/bindings/event_loop.h"

#include <utility>

namespace vexil::capi {

RunLoopSource add_wake_up_source() {
  RunLoopSource source = RunLoop::create_source(kWakeUpSourceOrder, [] {});
  RunLoop::main().add_source(source);
  return source;
}

// Delegates so that both ends are moved out of one and the same channel pair.
EventLoop::EventLoop() : EventLoop(api::channel<EventLoopWakeUp>()) {}

EventLoop::EventLoop(api::ChannelPair<EventLoopWakeUp> channel)
    : sender_(std::move(channel.sender)), receiver_(std::move(channel.receiver)) {}

EventLoopProxy EventLoop::create_proxy() const {
  return EventLoopProxy{sender_.clone(), add_wake_up_source()};
}

uint64_t EventLoop::drain() {
  uint64_t count = 0;
  while (receiver_.try_recv().is_ok()) ++count;
  return count;
}

}  // namespace vexil::capi
