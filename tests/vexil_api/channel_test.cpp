/*
 * Checks how channels open, close and hand over messages, and how payloads are encoded and paired
 * with display lists. A channel stays open while a counted sender exists; messages already queued
 * outlive the senders but are destroyed with the receiver. Messages carrying a notification
 * request make that destruction visible, because a dropped request fires its handler with
 * Checkpoint::Dropped. The payload tests pin the byte layout and then use take_matching_payload,
 * which keeps payloads read too early in a vector that the caller passes to each call.
 */
#include "vexil_api/src/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vexil_api/src/host_interfaces.h"

namespace vexil::api {
namespace {

// Records which checkpoints its requests fired with.
struct FiredLog {
  std::vector<Checkpoint> fired;
};

// Writes through a reference, so the log must outlive every request made for it. The tests declare
// the log before the channel, which lets messages still queued at the end of the scope report to
// it.
class RecordingHandler : public CheckpointHandler {
 public:
  explicit RecordingHandler(FiredLog& log) : log_(log) {}
  void on_checkpoint(Checkpoint when) override { log_.fired.push_back(when); }

 private:
  FiredLog& log_;
};

NotificationRequest request_for(FiredLog& log, Checkpoint when) {
  return NotificationRequest(std::make_unique<RecordingHandler>(log), when);
}

// A message that carries notification requests, as a transaction does.
struct Carrier {
  int id = 0;
  std::vector<NotificationRequest> notifications;
};

// The request asks for AfterRender, so a Dropped in the log can only come from the message being
// destroyed.
Carrier carrier(int id, FiredLog& log) {
  Carrier c{id, {}};
  c.notifications.push_back(request_for(log, Checkpoint::AfterRender));
  return c;
}

// Copies, because the array behind an initializer list does not outlive the calling expression.
ByteBuf bytes_of(std::initializer_list<uint8_t> bytes) {
  return ByteBuf::copy_of(std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

TEST(Channel, FailedSendDestroysTheMessageAndReportsTheClosedChannel) {
  FiredLog log;
  auto [tx, rx] = msg_channel<Carrier>();
  { auto drop = std::move(rx); }

  auto sent = tx.send(carrier(1, log));
  ASSERT_TRUE(sent.is_err());
  EXPECT_EQ(sent.error().kind, IoErrorKind::Other);
  EXPECT_EQ(sent.error().text, "cannot send on closed channel");
  EXPECT_EQ(fmt::format("{}", sent.error()), "cannot send on closed channel");
  // Destroyed before send returned, so its request fired with Dropped.
  EXPECT_EQ(log.fired, std::vector<Checkpoint>{Checkpoint::Dropped});
}

TEST(Channel, QueuedMessagesAreReceivedBeforeTheClosedChannelError) {
  auto [tx, rx] = msg_channel<int>();
  MsgSender<int> second = tx.clone();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  { auto drop = std::move(tx); }
  ASSERT_TRUE(second.send(3));  // the clone keeps the channel open
  { auto drop = std::move(second); }

  for (int expected : {1, 2, 3}) {
    auto r = rx.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), expected);
  }
  // Asked twice, because being closed is a lasting state and not a signal given once.
  for (int i = 0; i < 2; ++i) {
    auto r = rx.recv();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text, "receiving on a closed channel");
  }
}

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = channel<int>();
  // With a sender alive and nothing queued, try_recv answers at once where recv would block.
  auto empty = rx.try_recv();
  ASSERT_TRUE(empty.is_err());
  EXPECT_EQ(empty.error(), TryRecvError::Empty);

  ASSERT_TRUE(tx.send(7));
  { auto drop = std::move(tx); }
  auto queued = rx.try_recv();  // disconnected only once the queue is drained
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued.value(), 7);
  auto gone = rx.try_recv();
  ASSERT_TRUE(gone.is_err());
  EXPECT_EQ(gone.error(), TryRecvError::Disconnected);
}

TEST(Channel, DroppingTheReceiverDestroysQueuedMessages) {
  FiredLog log;
  auto [tx, rx] = msg_channel<Carrier>();
  ASSERT_TRUE(tx.send(carrier(1, log)));
  ASSERT_TRUE(tx.send(carrier(2, log)));
  EXPECT_TRUE(log.fired.empty());
  { auto drop = std::move(rx); }
  // The sender is still alive here: the loss of the receiver alone destroys what is queued.
  EXPECT_EQ(log.fired, (std::vector<Checkpoint>{Checkpoint::Dropped, Checkpoint::Dropped}));
  EXPECT_TRUE(tx.send(carrier(3, log)).is_err());
}

TEST(Channel, MovedFromEndsBehaveAsClosed) {
  auto [tx, rx] = channel<int>();
  Sender<int> moved = std::move(tx);
  // The channel itself is still open through the new owner; it is the emptied end that must answer
  // with an error.
  EXPECT_TRUE(tx.send(1).is_err());  // NOLINT(bugprone-use-after-move)
  Receiver<int> taken = std::move(rx);
  EXPECT_TRUE(rx.recv().is_err());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved.send(2));
  EXPECT_EQ(taken.recv().value(), 2);
}

TEST(Channel, BlockedReceiveWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.send(5));
    auto drop = std::move(tx);
  });
  EXPECT_EQ(rx.recv().value(), 5);
  // Whether the thread drops its sender before or during this call, the call has to return; if the
  // drop did not wake it, the test would hang.
  EXPECT_TRUE(rx.recv().is_err());
  sender.join();
}

TEST(Channel, AWeakSenderDeliversButDoesNotKeepTheChannelOpen) {
  auto [tx, rx] = channel<int>();
  Sender<int> weak = tx.weak_clone();
  Sender<int> weak_again = weak.clone();  // a clone of a weak end is weak too
  EXPECT_TRUE(weak.send(1));
  // The thread borrows the receiver, so the main thread leaves it alone until the join.
  std::thread blocked([&rx] {
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_TRUE(rx.recv().is_err());  // only the weak ends are left
  });
  // Assigning over the original releases the last counted sender. Two weak ends remain, and the
  // blocked receive must wake in spite of them.
  tx = Sender<int>(std::move(weak_again));  // drops the last counted end
  blocked.join();
  EXPECT_FALSE(weak.send(2));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, ManySendersKeepTheirOrderAndLoseNothing) {
  constexpr int kSenders = 6;
  constexpr int kPerSender = 5000;
  struct Msg {
    int sender;
    int seq;
  };
  auto [tx, rx] = msg_channel<Msg>();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a clone that goes away with it. With the original dropped after this loop,
    // the channel closes when the last thread is done, and that is what ends the receive loop.
    threads.emplace_back([s, tx = tx.clone()] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(Msg{s, i}));
    });
  }
  { auto drop = std::move(tx); }

  // The sequence number expected next from each sender. Messages of different senders may mix in
  // any order; only the order within one sender is fixed.
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (true) {
    auto r = rx.recv();
    if (!r) break;
    const Msg& m = r.value();
    ASSERT_EQ(m.seq, next[m.sender]) << "sender " << m.sender;
    ++next[m.sender];
    ++total;
  }
  for (auto& t : threads) t.join();
  // The order check cannot see messages missing from the end of a sender's run; the total of 6 *
  // 5000 = 30000 does.
  EXPECT_EQ(total, kSenders * kPerSender);
}

TEST(Channel, ReplyChannelAnswersOrReportsAnAbandonedRequest) {
  struct Request {
    bool answer;
    MsgSender<uint32_t> reply;
  };
  auto [requests_tx, requests_rx] = msg_channel<Request>();
  std::thread server([rx = std::move(requests_rx)]() mutable {
    // The loop ends only when the request channel closes, so the test must drop its sender before
    // it joins this thread.
    while (auto r = rx.recv()) {
      // The request is local to one pass, so its reply end is destroyed when the pass ends. For an
      // unanswered request, that is what wakes the waiting side with an error.
      Request req = std::move(r).value();
      if (req.answer) {
        ASSERT_TRUE(req.reply.send(42));
      }
    }
  });

  auto [reply_tx, reply_rx] = reply_channel<uint32_t>();
  ASSERT_TRUE(requests_tx.send(Request{true, std::move(reply_tx)}));
  EXPECT_EQ(reply_rx.recv().value(), 42u);

  auto [dropped_tx, dropped_rx] = reply_channel<uint32_t>();
  ASSERT_TRUE(requests_tx.send(Request{false, std::move(dropped_tx)}));
  auto none = dropped_rx.recv();
  ASSERT_TRUE(none.is_err());
  EXPECT_EQ(none.error().text, "receiving on a closed channel");

  { auto drop = std::move(requests_tx); }
  server.join();
}

TEST(Channel, PlainReceiverFromAWrapperKeepsTheQueue) {
  auto [tx, rx] = payload_channel();
  ASSERT_TRUE(tx.send(Payload{Epoch{1}, PipelineId{0, 1}, bytes_of({9})}));
  // The conversion uses up the wrapper but not the channel: the payload queued before it is still
  // received, and dropping the sender afterwards still closes it.
  Receiver<Payload> plain = MsgReceiver<Payload>::to_mpsc_receiver(std::move(rx));
  EXPECT_EQ(plain.recv().value().display_list_data, std::vector<uint8_t>{9});
  { auto drop = std::move(tx); }
  auto closed = plain.recv();
  ASSERT_TRUE(closed.is_err());
  // The plain receiver's error gives its text through a method, where the wrapper's error has a
  // text field.
  EXPECT_EQ(closed.error().text(), "receiving on a closed channel");
}

TEST(Payload, ByteForm) {
  // A little-endian header of 20 bytes, then the data: epoch 7, the pipeline's 1 and 2 as
  // four-byte words, and the data length 3 in eight bytes. With three data bytes that makes 23.
  const std::vector<uint8_t> expected = {0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0,    0,   0,
                                         0x03, 0, 0, 0, 0,    0, 0, 0, 0xAA, 0xBB, 0xCC};
  const std::vector<uint8_t> bytes = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(Payload::construct_data(Epoch{7}, PipelineId{1, 2}, bytes), expected);
  EXPECT_EQ(Payload::to_data(Payload{Epoch{7}, PipelineId{1, 2}, ByteBuf::copy_of(bytes)}),
            expected);

  // The bytes within these words all differ, so a wrong byte order shows. Empty data leaves the
  // header alone, with length 0.
  auto empty = Payload::construct_data(Epoch{0xDEADBEEF}, PipelineId{0x01020304, 5}, {});
  const std::vector<uint8_t> header = {0xEF, 0xBE, 0xAD, 0xDE, 0x04, 0x03, 0x02, 0x01, 0x05, 0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(empty, header);
}

TEST(Payload, MatchingPairsPayloadsArrivingOutOfOrder) {
  const PipelineId a{1, 1};
  const PipelineId b{1, 2};
  auto [tx, rx] = payload_channel();
  Receiver<Payload> plain = MsgReceiver<Payload>::to_mpsc_receiver(std::move(rx));
  // B goes first, so the search for A has to read past it and keep it.
  ASSERT_TRUE(tx.send(Payload{Epoch{1}, b, bytes_of({0xB})}));
  ASSERT_TRUE(tx.send(Payload{Epoch{1}, a, bytes_of({0xA})}));
  std::vector<Payload> early;

  auto for_a = take_matching_payload(early, plain, Epoch{1}, a);
  ASSERT_TRUE(for_a);
  EXPECT_EQ(for_a->display_list_data, std::vector<uint8_t>{0xA});
  ASSERT_EQ(early.size(), 1u);  // B waited in the store

  // The channel is now empty but still open, so this call would block for ever if it did not look
  // in the store first.
  auto for_b = take_matching_payload(early, plain, Epoch{1}, b);
  ASSERT_TRUE(for_b);
  EXPECT_EQ(for_b->display_list_data, std::vector<uint8_t>{0xB});
  EXPECT_TRUE(early.empty());
}

TEST(Payload, MatchingTakesTheEarliestDuplicateAndStopsOnAClosedChannel) {
  const PipelineId p{0, 0};
  auto [tx, rx] = payload_channel();
  Receiver<Payload> plain = MsgReceiver<Payload>::to_mpsc_receiver(std::move(rx));
  // Queues data 1, 2, 3 with epochs 0, 9, 0.
  for (uint8_t i = 1; i <= 3; ++i)
    ASSERT_TRUE(tx.send(Payload{Epoch{i == 2 ? 9u : 0u}, p, bytes_of({i})}));
  { auto drop = std::move(tx); }
  std::vector<Payload> early;

  // Epoch 9 sits behind the first epoch-0 payload, which is kept; then the two epoch-0 ones come
  // out in arrival order.
  EXPECT_EQ(take_matching_payload(early, plain, Epoch{9}, p)->display_list_data[0], 2);
  EXPECT_EQ(take_matching_payload(early, plain, Epoch{0}, p)->display_list_data[0], 1);
  // Payload 1 came from the store; this one is still in the channel and is read from there.
  EXPECT_EQ(take_matching_payload(early, plain, Epoch{0}, p)->display_list_data[0], 3);
  // Store and channel are both used up, and with the sender gone the answer is empty instead of a
  // wait.
  EXPECT_FALSE(take_matching_payload(early, plain, Epoch{0}, p).has_value());
}

}  // namespace
}  // namespace vexil::api
