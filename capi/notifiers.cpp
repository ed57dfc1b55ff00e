// Exports of the notifiers: the simple ready flag, the host callback and the event-loop wake-up.
#include "capi/engine_handles.h"

#include <cstdio>
#include <memory>

namespace vexil::capi {

namespace {

// Gives the wording for the message in as_simple. The switch has no default, which lets a compiler
// warn when a new kind is not listed; the return after it covers a value outside the enumeration.
const char* kind_name(NotifierKind kind) {
  switch (kind) {
    case NotifierKind::Simple: return "a simple notifier";
    case NotifierKind::Callback: return "a callback notifier";
    case NotifierKind::EventLoop: return "an event-loop notifier";
  }
  return "an unknown notifier";
}

// The simple notifier in `boxed`, or null (with a line on standard error) for another kind.
SimpleNotifier* as_simple(const char* function, BoxedNotifier& boxed) {
  // The static_cast relies on the kind tag alone, with no run-time type check, so the tag must
  // match the object stored beside it. Inside this function the parameter hides the boxed()
  // helper.
  if (boxed.kind == NotifierKind::Simple) return static_cast<SimpleNotifier*>(boxed.notifier.get());
  std::fprintf(stderr, "%s: the handle holds %s, not a simple notifier\n", function,
               kind_name(boxed.kind));
  std::fflush(stderr);
  return nullptr;
}

// The one place here where a tag and a notifier are joined. The compiler does not check that kind
// fits N, so each caller has to pass the matching pair; a wrong Simple tag would make the cast in
// as_simple undefined.
template <typename N>
VexilNotifier* new_notifier(NotifierKind kind, std::unique_ptr<N> notifier) {
  return new_handle<VexilNotifier>(BoxedNotifier{kind, std::move(notifier)});
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

VexilNotifier* vexil_notifier_simple_create(void) noexcept {
  return new_notifier(NotifierKind::Simple, std::make_unique<SimpleNotifier>());
}

// A missing notifier and a notifier of another kind both answer true, so a host that polls until
// this is true does not wait forever on them.
bool vexil_notifier_simple_is_ready(VexilNotifier* notifier) noexcept {
  return boxed(notifier).with_not_null_return(true, [](BoxedNotifier& b) {
    SimpleNotifier* simple = as_simple("vexil_notifier_simple_is_ready", b);
    return simple == nullptr || simple->is_ready();
  });
}

void vexil_notifier_simple_set_ready(VexilNotifier* notifier, uint8_t ready) noexcept {
  boxed(notifier).with_not_null([&](BoxedNotifier& b) {
    // For another kind as_simple has already printed the reason, and nothing is changed.
    if (SimpleNotifier* simple = as_simple("vexil_notifier_simple_set_ready", b)) {
      simple->set_ready(ready != 0);
    }
  });
}

// Drops the handle without looking at the kind, which is why the callback and event-loop drops can
// be aliases of it.
void vexil_notifier_simple_drop(VexilNotifier* notifier) noexcept { drop_handle(notifier); }

VexilNotifier* vexil_notifier_callback_create(VexilNotifierCallback callback) noexcept {
  // Refused at creation, where the host can still see the mistake as a null result, instead of
  // later when the engine wants to call it.
  if (callback == nullptr) {
    std::fprintf(stderr, "vexil_notifier_callback_create: the callback must not be null\n");
    std::fflush(stderr);
    return nullptr;
  }
  return new_notifier(NotifierKind::Callback, std::make_unique<CallbackNotifier>(callback));
}

// An alias is a second symbol for the same code. Its target must be defined in this translation
// unit and is named by its unmangled symbol, which extern "C" provides.
void vexil_notifier_callback_drop(VexilNotifier* notifier) noexcept
    __attribute__((alias("vexil_notifier_simple_drop")));

// Takes the proxy's value out of its handle and moves it into the notifier, so a second notifier
// needs a proxy of its own.
VexilNotifier* vexil_notifier_event_loop_create(VexilEventLoopProxy* proxy) noexcept {
  return boxed(proxy).with_value_consumed([](EventLoopProxy p) {
    return new_notifier(NotifierKind::EventLoop, std::make_unique<EventLoopNotifier>(std::move(p)));
  });
}

void vexil_notifier_event_loop_drop(VexilNotifier* notifier) noexcept
    __attribute__((alias("vexil_notifier_simple_drop")));

// Event loops and the main run loop.

int vexil_run_loop_main_fd(void) noexcept { return RunLoop::main().fd(); }

uint64_t vexil_run_loop_main_run_once(void) noexcept { return RunLoop::main().run_once(); }

VexilEventLoop* vexil_event_loop_new(void) noexcept {
  return new_handle<VexilEventLoop>(EventLoop());
}

VexilEventLoopProxy* vexil_event_loop_create_proxy(VexilEventLoop* loop) noexcept {
  return boxed(loop).with(
      [](EventLoop& l) { return new_handle<VexilEventLoopProxy>(l.create_proxy()); });
}

// Returns what drain() reports, or 0 when there is no loop.
uint64_t vexil_event_loop_drain(VexilEventLoop* loop) noexcept {
  return boxed(loop).with_not_null_return(uint64_t{0}, [](EventLoop& l) { return l.drain(); });
}

void vexil_event_loop_drop(VexilEventLoop* loop) noexcept { drop_handle(loop); }

void vexil_event_loop_proxy_drop(VexilEventLoopProxy* proxy) noexcept { drop_handle(proxy); }

}  // extern "C"
