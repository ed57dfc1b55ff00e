// The three notifiers a host can hand to the engine: a ready flag it polls, a C function of its own
// called on the render backend's thread, and a wake-up of its event loop through a proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "capi/bindings/event_loop.h"
#include "vexil_api/src/host_interfaces.h"

namespace vexil::capi {

inline constexpr std::string_view kNotImplemented = "not yet implemented";

// A flag the host polls. Every clone shares the flag.
class SimpleNotifier final : public api::RenderNotifier {
 public:
  SimpleNotifier() : ready_(std::make_shared<std::atomic<bool>>(false)) {}
  // A notifier sharing `ready` with others.
  explicit SimpleNotifier(std::shared_ptr<std::atomic<bool>> ready) : ready_(std::move(ready)) {}

  bool is_ready() const { return ready_->load(); }
  void set_ready(bool ready) { ready_->store(ready); }

  std::unique_ptr<api::RenderNotifier> clone() const override;
  void wake_up() override {}
  void new_frame_ready(api::DocumentId document_id, bool scrolled, bool composite_needed,
                       std::optional<uint64_t> render_time_ns) override;
  void external_event(const api::ExternalEvent& event) override;

 private:
  std::shared_ptr<std::atomic<bool>> ready_;
};

// The host's function, called with the composite-needed flag of each new frame.
using NotifierCallback = void (*)(bool composite_needed);

class CallbackNotifier final : public api::RenderNotifier {
 public:
  // `callback` must not be null.
  explicit CallbackNotifier(NotifierCallback callback) : callback_(callback) {}

  std::unique_ptr<api::RenderNotifier> clone() const override;
  void wake_up() override {}
  void new_frame_ready(api::DocumentId document_id, bool scrolled, bool composite_needed,
                       std::optional<uint64_t> render_time_ns) override;
  void external_event(const api::ExternalEvent& event) override;

 private:
  NotifierCallback callback_;
};

// Sends an empty message to the host's event loop and, when it arrived, signals its source and
// wakes the main run loop. Once the host's loop is gone, notifying does nothing.
class EventLoopNotifier final : public api::RenderNotifier {
 public:
  explicit EventLoopNotifier(EventLoopProxy proxy) : proxy_(std::move(proxy)) {}

  // Another sending end with a new source of the main run loop, which is then woken.
  std::unique_ptr<api::RenderNotifier> clone() const override;
  void wake_up() override;
  void new_frame_ready(api::DocumentId document_id, bool scrolled, bool composite_needed,
                       std::optional<uint64_t> render_time_ns) override;
  void external_event(const api::ExternalEvent& event) override;

 private:
  EventLoopProxy proxy_;
};

enum class NotifierKind : uint8_t { Simple, Callback, EventLoop };

// The value in a notifier handle: the notifier and its kind, so that the exports of one kind can
// refuse a handle of another.
struct BoxedNotifier {
  NotifierKind kind;
  std::unique_ptr<api::RenderNotifier> notifier;
};

}  // namespace vexil::capi
