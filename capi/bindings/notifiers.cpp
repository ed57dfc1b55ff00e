/*
 * Turns each new-frame call into a host signal: a stored flag, a direct function call, or a
 * message followed by a run-loop wake-up. Clones share the flag or the function pointer, but an
 * event-loop clone gets its own sender and source. An external event is fatal in all three.
 */
#include "capi/bindings/notifiers.h"

#include "base/fatal.h"

namespace vexil::capi {

std::unique_ptr<api::RenderNotifier> SimpleNotifier::clone() const {
  return std::make_unique<SimpleNotifier>(ready_);
}

void SimpleNotifier::new_frame_ready(api::DocumentId, bool, bool, std::optional<uint64_t>) {
  ready_->store(true);
}

void SimpleNotifier::external_event(const api::ExternalEvent&) { fatal(kNotImplemented); }

std::unique_ptr<api::RenderNotifier> CallbackNotifier::clone() const {
  return std::make_unique<CallbackNotifier>(callback_);
}

void CallbackNotifier::new_frame_ready(api::DocumentId, bool, bool composite_needed,
                                       std::optional<uint64_t>) {
  callback_(composite_needed);
}

void CallbackNotifier::external_event(const api::ExternalEvent&) { fatal(kNotImplemented); }

std::unique_ptr<api::RenderNotifier> EventLoopNotifier::clone() const {
  auto copy = std::make_unique<EventLoopNotifier>(
      EventLoopProxy{proxy_.sender.clone(), add_wake_up_source()});
  RunLoop::main().wake_up();
  return copy;
}

void EventLoopNotifier::wake_up() {
  // The message is queued before the source is signalled, so the woken host finds it when
  // draining.
  if (!proxy_.sender.send(EventLoopWakeUp{}).is_ok()) return;
  RunLoop::signal(proxy_.source);
  RunLoop::main().wake_up();
}

void EventLoopNotifier::new_frame_ready(api::DocumentId, bool, bool, std::optional<uint64_t>) {
  wake_up();
}

void EventLoopNotifier::external_event(const api::ExternalEvent&) { fatal(kNotImplemented); }

}  // namespace vexil::capi
