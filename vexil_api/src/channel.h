// In-process message channels between the API, the render backend, the scene builders and the
// renderer: unbounded first-in-first-out queues with any number of sending ends and one receiving
// end. Messages move by value. Also the display-list payloads and their byte form.
//
// Two layers share one queue: the plain `Sender`/`Receiver` (errors are small tags) and the
// `MsgSender`/`MsgReceiver` wrappers that report a closed channel as an `IoError` with a fixed
// text. Reply channels are ordinary channels used for one answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/debug_form.h"
#include "base/result.h"
#include "vexil_api/src/ids.h"

namespace vexil::api {

inline constexpr std::string_view kSendOnClosedChannel = "cannot send on closed channel";
inline constexpr std::string_view kRecvOnClosedChannel = "receiving on a closed channel";

// The receiving end is gone; the message was destroyed.
struct SendError {
  std::string_view text() const { return kSendOnClosedChannel; }
};
// Every sending end is gone and the queue is empty.
struct RecvError {
  std::string_view text() const { return kRecvOnClosedChannel; }
};
// Why a non-blocking receive returned nothing.
enum class TryRecvError : uint8_t { Empty, Disconnected };

// An I/O error. Channels only produce the general kind, `Other`.
enum class IoErrorKind : uint8_t { Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;

  static IoError other(std::string_view text) {
    return IoError{IoErrorKind::Other, std::string(text)};
  }
  void debug_fmt(DebugOut& out) const;
};

namespace detail {

template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
struct ChannelPair;
template <typename T>
ChannelPair<T> channel();

// One sending end. Move-only; `clone` adds another sending end of the same channel. A moved-from
// sender behaves like one whose channel is closed. A weak end (`weak_clone`) does not keep the
// channel open: the receiver sees it closed once every other end is gone, and the weak end's
// sends fail from then on.
template <typename T>
class Sender {
 public:
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      weak_ = other.weak_;
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  Sender clone() const {
    if (weak_) return weak_clone();
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    return Sender(core_);
  }

  Sender weak_clone() const {
    Sender weak(core_);
    weak.weak_ = true;
    return weak;
  }

  // Never blocks. When the receiving end is gone the message is destroyed before this returns.
  Result<void, SendError> send(T message) const {
    if (core_) {
      std::unique_lock lock(core_->mutex);
      if (core_->receiver_alive && (!weak_ || core_->senders > 0)) {
        core_->queue.push_back(std::move(message));
        lock.unlock();
        core_->ready.notify_one();
        return Result<void, SendError>::ok();
      }
    }
    // Destroyed outside the lock: a message's destructor may run host code or send elsewhere.
    { [[maybe_unused]] T doomed = std::move(message); }
    return Result<void, SendError>::err(SendError{});
  }

 private:
  friend ChannelPair<T> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    if (weak_) {
      core_.reset();
      return;
    }
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
  bool weak_ = false;
};

// The one receiving end. Dropping it destroys the messages still queued and makes later sends
// fail.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks while the queue is empty and a sending end exists; fails only once every sender is
  // gone and the queue is drained.
  Result<T, RecvError> recv() {
    if (!core_) return Result<T, RecvError>::err(RecvError{});
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return Result<T, RecvError>::err(RecvError{});
    return Result<T, RecvError>::ok(pop_locked());
  }

  // Never blocks.
  Result<T, TryRecvError> try_recv() {
    if (!core_) return Result<T, TryRecvError>::err(TryRecvError::Disconnected);
    std::lock_guard lock(core_->mutex);
    if (!core_->queue.empty()) return Result<T, TryRecvError>::ok(pop_locked());
    return Result<T, TryRecvError>::err(core_->senders == 0 ? TryRecvError::Disconnected
                                                            : TryRecvError::Empty);
  }

 private:
  friend ChannelPair<T> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  T pop_locked() {
    T message = std::move(core_->queue.front());
    core_->queue.pop_front();
    return message;
  }

  void release() {
    if (!core_) return;
    std::deque<T> doomed;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      doomed.swap(core_->queue);
    }
    core_.reset();
    // `doomed` is destroyed here, outside the lock.
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A new plain channel.
template <typename T>
ChannelPair<T> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return ChannelPair<T>{Sender<T>(core), Receiver<T>(core)};
}

// A sending end whose failure is the I/O error "cannot send on closed channel".
template <typename T>
class MsgSender {
 public:
  explicit MsgSender(Sender<T> sender) : sender_(std::move(sender)) {}

  MsgSender clone() const { return MsgSender(sender_.clone()); }
  MsgSender weak_clone() const { return MsgSender(sender_.weak_clone()); }

  Result<void, IoError> send(T message) const {
    if (sender_.send(std::move(message))) return Result<void, IoError>::ok();
    return Result<void, IoError>::err(IoError::other(kSendOnClosedChannel));
  }

 private:
  Sender<T> sender_;
};

// The receiving end whose closed state is the I/O error "receiving on a closed channel".
template <typename T>
class MsgReceiver {
 public:
  explicit MsgReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}

  Result<T, IoError> recv() {
    auto r = receiver_.recv();
    if (r) return Result<T, IoError>::ok(std::move(r).value());
    return Result<T, IoError>::err(IoError::other(kRecvOnClosedChannel));
  }

  Result<T, TryRecvError> try_recv() { return receiver_.try_recv(); }

  // The plain receiving end inside; its errors are the plain `RecvError`.
  static Receiver<T> to_mpsc_receiver(MsgReceiver receiver) {
    return std::move(receiver.receiver_);
  }

 private:
  Receiver<T> receiver_;
};

template <typename T>
struct MsgChannelPair {
  MsgSender<T> sender;
  MsgReceiver<T> receiver;
};

template <typename T>
MsgChannelPair<T> msg_channel() {
  auto [tx, rx] = channel<T>();
  return MsgChannelPair<T>{MsgSender<T>(std::move(tx)), MsgReceiver<T>(std::move(rx))};
}

// A channel made by a requester for one answer: the sending end travels in the request, the
// requester blocks on the receiving end.
template <typename T>
MsgChannelPair<T> reply_channel() {
  return msg_channel<T>();
}

// The display-list bytes of one `SceneMsg::SetDisplayList`, sent on the payload channel ahead of
// the message and matched to it by (epoch, pipeline id).
struct Payload {
  Epoch epoch;
  PipelineId pipeline_id;
  vexil::ByteBuf display_list_data;

  // Little-endian, no padding: epoch u32, pipeline id (two u32), byte count u64, the bytes.
  static constexpr size_t kHeaderSize = 20;
  static std::vector<uint8_t> construct_data(Epoch epoch, PipelineId pipeline_id,
                                             std::span<const uint8_t> display_list_data);
  static std::vector<uint8_t> to_data(const Payload& payload);
};

MsgChannelPair<Payload> payload_channel();

// Takes the payload for (epoch, pipeline id): first the earliest match among `early_payloads`
// (removed, the others keep their order), else receives from `receiver`, blocking, appending
// every payload that does not match to `early_payloads`. Absent when the channel closes first.
std::optional<Payload> take_matching_payload(std::vector<Payload>& early_payloads,
                                             Receiver<Payload>& receiver, Epoch epoch,
                                             PipelineId pipeline_id);

}  // namespace vexil::api

// An I/O error prints as its text.
template <>
struct fmt::formatter<vexil::api::IoError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vexil::api::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
