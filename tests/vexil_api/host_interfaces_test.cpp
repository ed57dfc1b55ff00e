/*
 * Checks that a notification request calls its handler exactly once, either with its own
 * checkpoint when notified or with Dropped when it is destroyed or overwritten first. The handlers
 * write to a log owned by the test, so both the calls and their order can be compared. The log
 * must outlive the requests, because destroying an armed one still writes to it. On top of that,
 * fire_checkpoint is run over a vector of requests as successive stages would do, and the default
 * methods of the notifier are called.
 */
#include "vexil_api/src/host_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vexil::api {
namespace {

// Each fired request appends (its tag, the checkpoint it fired with).
struct Fired {
  int tag;
  Checkpoint with;
  bool operator==(const Fired&) const = default;
};
using FiredLog = std::vector<Fired>;

// Records calls under a tag that tells requests apart. It keeps only a reference to the log.
class TaggedHandler : public CheckpointHandler {
 public:
  TaggedHandler(FiredLog& log, int tag) : log_(log), tag_(tag) {}
  void on_checkpoint(Checkpoint when) override { log_.push_back(Fired{tag_, when}); }

 private:
  FiredLog& log_;
  int tag_;
};

NotificationRequest request(FiredLog& log, int tag, Checkpoint when) {
  return NotificationRequest(std::make_unique<TaggedHandler>(log, tag), when);
}

TEST(NotificationRequest, FiresExactlyOnce) {
  FiredLog log;
  {
    // The inner scope ends the request's life before the log is checked, so a call made by the
    // destructor would show up.
    NotificationRequest r = request(log, 1, Checkpoint::AfterFrameBuild);
    r.notify();
    r.notify();
    EXPECT_FALSE(r.is_armed());
  }  // destroyed after notify: nothing more
  EXPECT_EQ(log, (FiredLog{{1, Checkpoint::AfterFrameBuild}}));

  log.clear();
  { NotificationRequest r = request(log, 2, Checkpoint::AfterRender); }
  EXPECT_EQ(log, (FiredLog{{2, Checkpoint::Dropped}}));
}

TEST(NotificationRequest, MovingKeepsOneArmedRequest) {
  FiredLog log;
  {
    NotificationRequest a = request(log, 1, Checkpoint::AfterSceneBuild);
    NotificationRequest b = std::move(a);
    // The move has to disarm the source. If both stayed armed, both destructors would report the
    // same request.
    EXPECT_FALSE(a.is_armed());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(b.is_armed());

    // Overwriting an armed request destroys it unfired.
    NotificationRequest c = request(log, 2, Checkpoint::AfterRender);
    // The old target, tag 2, fires with Dropped during the assignment itself, before the scope
    // ends. The request that moves in keeps its own checkpoint and stays armed until c is
    // destroyed.
    c = std::move(b);
    EXPECT_EQ(log, (FiredLog{{2, Checkpoint::Dropped}}));
    EXPECT_EQ(c.when(), Checkpoint::AfterSceneBuild);
  }
  EXPECT_EQ(log, (FiredLog{{2, Checkpoint::Dropped}, {1, Checkpoint::Dropped}}));
}

// A handler that reaches its own request while firing finds it already fired.
class ReentrantHandler : public CheckpointHandler {
 public:
  // Takes a reference to the pointer because the handler is built before its request exists; the
  // test fills the pointer in before it calls notify.
  ReentrantHandler(FiredLog& log, NotificationRequest*& self) : log_(log), self_(self) {}
  void on_checkpoint(Checkpoint when) override {
    log_.push_back(Fired{0, when});
    // This call returns at once only if the request was marked as fired before its handler ran;
    // otherwise the two would call each other without end.
    self_->notify();
  }

 private:
  FiredLog& log_;
  NotificationRequest*& self_;
};

TEST(NotificationRequest, ReentrantNotifyFromTheHandlerDoesNotFireAgain) {
  FiredLog log;
  NotificationRequest* self = nullptr;
  {
    NotificationRequest r(std::make_unique<ReentrantHandler>(log, self), Checkpoint::AfterRender);
    self = &r;
    r.notify();
  }
  EXPECT_EQ(log, (FiredLog{{0, Checkpoint::AfterRender}}));
}

TEST(FireCheckpoint, RemovesOnlyMatchingRequestsAndKeepsTheRestInOrder) {
  FiredLog log;
  std::vector<NotificationRequest> requests;
  // The index serves as the tag, so requests 0 and 2 match the first stage and 1 and 5 the last.
  // Request 3 waits for Dropped itself and is left alone by the other stages.
  const Checkpoint order[] = {Checkpoint::AfterSceneBuild, Checkpoint::AfterRender,
                              Checkpoint::AfterSceneBuild, Checkpoint::Dropped,
                              Checkpoint::AfterFrameBuild, Checkpoint::AfterRender};
  for (int i = 0; i < 6; ++i) requests.push_back(request(log, i, order[i]));

  fire_checkpoint(requests, Checkpoint::AfterSceneBuild);
  EXPECT_EQ(log, (FiredLog{{0, Checkpoint::AfterSceneBuild}, {2, Checkpoint::AfterSceneBuild}}));
  ASSERT_EQ(requests.size(), 4u);
  const Checkpoint rest[] = {Checkpoint::AfterRender, Checkpoint::Dropped,
                             Checkpoint::AfterFrameBuild, Checkpoint::AfterRender};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].when(), rest[i]);
    EXPECT_TRUE(requests[i].is_armed());
  }

  // A checkpoint nobody waits for changes nothing.
  log.clear();
  fire_checkpoint(requests, Checkpoint::AfterTextureUpdates);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(requests.size(), 4u);

  // The last stage: fire AfterRender, destroy the rest, which fire with Dropped.
  fire_checkpoint(requests, Checkpoint::AfterRender);
  EXPECT_EQ(log, (FiredLog{{1, Checkpoint::AfterRender}, {5, Checkpoint::AfterRender}}));
  requests.clear();
  // Fatal, because the iterator arithmetic below needs at least two entries.
  ASSERT_EQ(log.size(), 4u);
  FiredLog dropped(log.begin() + 2, log.end());
  // Sorted by tag since the order in which a vector destroys its elements is not something to rely
  // on.
  std::sort(dropped.begin(), dropped.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
  EXPECT_EQ(dropped, (FiredLog{{3, Checkpoint::Dropped}, {4, Checkpoint::Dropped}}));
}

// Overrides just what it must to be instantiated, so external_event and shut_down run their
// inherited bodies.
class CountingNotifier : public RenderNotifier {
 public:
  std::unique_ptr<RenderNotifier> clone() const override {
    return std::make_unique<CountingNotifier>();
  }
  void wake_up() override {}
  void new_frame_ready(DocumentId, bool, bool, std::optional<uint64_t>) override {}
};

TEST(RenderNotifier, DefaultExternalEventAndShutDownDoNotEndTheProcess) {
  log::CaptureSink sink(log::Level::Debug);
  CountingNotifier notifier;
  notifier.external_event(ExternalEvent{0x1234});
  notifier.shut_down();
  auto records = sink.records();
  // Two calls leave one record in total, at Debug level, which is why the sink is opened that low.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
}

}  // namespace
}  // namespace vexil::api
