/*
 * Runs the one-shot life of notification requests and writes the textual forms of checkpoints and
 * locked image sources. Explicit notification, destruction and overwriting all end in one private
 * step that empties the request before calling its handler, so a second attempt finds nothing to
 * call. A stage passes its request list to the firing pass, which notifies the matches and
 * compacts the rest in place.
 */
#include "vexil_api/src/host_interfaces.h"

#include "base/log.h"

namespace vexil::api {

namespace {
constexpr std::string_view kLogTarget = "vexil_api::host_interfaces";
}  // namespace

void debug_fmt(DebugOut& out, Checkpoint checkpoint) {
  switch (checkpoint) {
    case Checkpoint::AfterSceneBuild: out.write("AfterSceneBuild"); return;
    case Checkpoint::AfterFrameBuild: out.write("AfterFrameBuild"); return;
    case Checkpoint::AfterTextureUpdates: out.write("AfterTextureUpdates"); return;
    case Checkpoint::AfterRender: out.write("AfterRender"); return;
    case Checkpoint::Dropped: out.write("Dropped"); return;
  }
  // Reached only by a value outside the enumerators, so a cast 9 prints as Checkpoint(9).
  out.write(fmt::format("Checkpoint({})", static_cast<uint32_t>(checkpoint)));
}

NotificationRequest& NotificationRequest::operator=(NotificationRequest&& other) noexcept {
  if (this != &other) {
    // Must precede the move: assigning the pointer would destroy the old handler without calling
    // it. The self-assignment test keeps a request from dropping itself here.
    fire(Checkpoint::Dropped);
    handler_ = std::move(other.handler_);
    when_ = other.when_;
  }
  return *this;
}

NotificationRequest::~NotificationRequest() { fire(Checkpoint::Dropped); }

void NotificationRequest::notify() { fire(when_); }

void NotificationRequest::fire(Checkpoint checkpoint) {
  // Taken out first, so that a handler that reaches this request again finds it fired.
  std::unique_ptr<CheckpointHandler> handler = std::move(handler_);
  // Null once fired or moved from, which keeps the destructor of such a request silent.
  if (handler) handler->on_checkpoint(checkpoint);
}

void fire_checkpoint(std::vector<NotificationRequest>& requests, Checkpoint checkpoint) {
  size_t kept = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].when() == checkpoint) {
      requests[i].notify();
    } else {
      // Slots before `i` hold fired or moved-from requests, so overwriting fires nothing.
      if (kept != i) requests[kept] = std::move(requests[i]);
      ++kept;
    }
  }
  // The tail holds only fired or moved-from requests, so destroying it sends no Dropped.
  requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(kept), requests.end());
}

void RenderNotifier::external_event(const ExternalEvent&) {
  VX_DEBUG(kLogTarget, "external event ignored: the notifier does not handle external events");
}

void LockedImageSource::debug_fmt(DebugOut& out) const {
  struct Visitor {
    DebugOut& out;
    void operator()(const RawBytes& r) const {
      out.write(fmt::format("RawBytes(<{} bytes>)", r.bytes.size()));
    }
    void operator()(const GlTexture& t) const {
      DebugTuple(out, "GlTexture").field(t.texture).finish();
    }
    void operator()(const Missing&) const { out.write("Missing"); }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace vexil::api
