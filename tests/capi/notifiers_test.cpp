// The notifiers as the engine uses them: made through the exports, cloned as start-up does, and
// called on another thread as the render backend does, while the host polls its flag, receives
// its callback or waits on the main run loop's descriptor.
#include "capi/bindings/notifiers.h"

extern "C" {
#include "capi/include/vexil.h"
}

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "hamper/boxes.h"
#include "tests/support/death/exact_text.h"

namespace vexil::capi {
namespace {

// The engine's own copy of the host's notifier, as start-up takes it.
std::unique_ptr<api::RenderNotifier> engine_copy(VexilNotifier* handle) {
  // The handle really points to a box around the notifier, and nothing checks that box here: the
  // handle has to be live and full.
  auto* cell = reinterpret_cast<hamper::ValueBox<BoxedNotifier>*>(handle);
  return cell->value->notifier->clone();
}

// Runs `work` on a thread of its own, as the render backend calls its notifier.
template <typename F>
void on_backend_thread(F&& work) {
  std::thread thread(std::forward<F>(work));
  // Joining before returning lets the caller read plain variables the work wrote, and lets the
  // work capture locals by reference.
  thread.join();
}

void frame_ready(api::RenderNotifier& notifier, bool composite_needed) {
  notifier.new_frame_ready(api::DocumentId{}, false, composite_needed, std::nullopt);
}

TEST(SimpleNotifierTest, NewFrameSetsTheSharedFlagUntilTheHostResetsIt) {
  VexilNotifier* host = vexil_notifier_simple_create();
  EXPECT_FALSE(vexil_notifier_simple_is_ready(host));
  auto engine = engine_copy(host);
  on_backend_thread([&] { engine->wake_up(); });
  EXPECT_FALSE(vexil_notifier_simple_is_ready(host)) << "a wake-up is no new frame";
  on_backend_thread([&] { frame_ready(*engine, false); });
  EXPECT_TRUE(vexil_notifier_simple_is_ready(host));
  vexil_notifier_simple_set_ready(host, false);
  EXPECT_FALSE(vexil_notifier_simple_is_ready(host));

  // The engine's copy keeps notifying after the host dropped its handle.
  VexilNotifier* again = vexil_notifier_simple_create();
  auto second = engine_copy(again);
  // No handle is left to read the flag through, so the call below shows only that the copy can
  // still notify without the host's handle.
  vexil_notifier_simple_drop(again);
  frame_ready(*second, false);
  vexil_notifier_simple_drop(host);
}

// The callback is a plain function with no context argument, so it records into globals. Nothing
// resets them, and the test expects exact counts from 0.
std::atomic<int> g_calls{0};
std::atomic<int> g_last_composite{-1};
// Not atomic, unlike the counters: the test reads it only after the calling thread has been
// joined.
std::thread::id g_caller;

void record_callback(bool composite_needed) {
  g_caller = std::this_thread::get_id();
  g_last_composite = composite_needed ? 1 : 0;
  ++g_calls;
}

TEST(CallbackNotifierTest, HostFunctionGetsEachFramesCompositeFlagOnTheBackendThread) {
  VexilNotifier* host = vexil_notifier_callback_create(record_callback);
  auto engine = engine_copy(host);
  vexil_notifier_callback_drop(host);
  std::thread::id backend;
  on_backend_thread([&] {
    backend = std::this_thread::get_id();
    engine->wake_up();
    EXPECT_EQ(g_calls, 0) << "a wake-up calls the host";
    frame_ready(*engine, true);
  });
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_last_composite, 1);
  EXPECT_EQ(g_caller, backend);
  on_backend_thread([&] { frame_ready(*engine, false); });
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(g_last_composite, 0);
}

// Whether the main run loop's descriptor becomes readable within `timeout_ms`.
bool woken(int timeout_ms) {
  // poll gives 1 for a ready descriptor, 0 on timeout and -1 on failure, and the revents check
  // keeps an error condition alone from counting as a wake-up. A timeout of 0 only looks, and the
  // wake-up stays pending.
  pollfd fd{vexil_run_loop_main_fd(), POLLIN, 0};
  return poll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLIN) != 0;
}

class EventLoopNotifierTest : public ::testing::Test {
 protected:
  // Clears a wake-up left on the main run loop by earlier tests, so that each test starts with a
  // quiet descriptor.
  void SetUp() override { vexil_run_loop_main_run_once(); }
};

TEST_F(EventLoopNotifierTest, WakeUpsFromTheBackendReachTheHostLoop) {
  VexilEventLoop* loop = vexil_event_loop_new();
  VexilEventLoopProxy* proxy = vexil_event_loop_create_proxy(loop);
  VexilNotifier* host = vexil_notifier_event_loop_create(proxy);
  vexil_event_loop_proxy_drop(proxy);
  EXPECT_FALSE(woken(0));

  auto engine = engine_copy(host);
  EXPECT_TRUE(woken(0)) << "cloning wakes the main run loop";
  EXPECT_EQ(vexil_run_loop_main_run_once(), 0u) << "no source was signalled";
  EXPECT_FALSE(woken(0));
  EXPECT_EQ(vexil_event_loop_drain(loop), 0u);

  // Started directly rather than through on_backend_thread, whose join would end the thread before
  // the wait; here the host can wait while the backend sends.
  std::thread backend([&] {
    engine->wake_up();
    frame_ready(*engine, true);
  });
  EXPECT_TRUE(woken(10000));
  // The first wake-up can arrive before the second message is sent. Joining first makes sure both
  // are queued, or the counts of 1 and 2 below would depend on timing.
  backend.join();
  // Both messages signalled the engine copy's one source.
  EXPECT_EQ(vexil_run_loop_main_run_once(), 1u);
  EXPECT_FALSE(woken(0));
  EXPECT_EQ(vexil_event_loop_drain(loop), 2u);
  EXPECT_EQ(vexil_event_loop_drain(loop), 0u);

  vexil_notifier_event_loop_drop(host);
  vexil_event_loop_drop(loop);
}

TEST_F(EventLoopNotifierTest, NothingHappensOnceTheHostLoopIsGone) {
  VexilEventLoop* loop = vexil_event_loop_new();
  VexilEventLoopProxy* proxy = vexil_event_loop_create_proxy(loop);
  VexilNotifier* host = vexil_notifier_event_loop_create(proxy);
  auto engine = engine_copy(host);
  // Clears the wake-up caused by cloning; otherwise the later check that the descriptor is quiet
  // would fail.
  vexil_run_loop_main_run_once();
  vexil_event_loop_drop(loop);

  on_backend_thread([&] {
    engine->wake_up();
    frame_ready(*engine, false);
  });
  EXPECT_FALSE(woken(0));
  EXPECT_EQ(vexil_run_loop_main_run_once(), 0u);
  vexil_notifier_event_loop_drop(host);
  vexil_event_loop_proxy_drop(proxy);
}

TEST(NotifierDeathTest, ExternalEventsAreNotImplemented) {
  // This style runs the death-test child by starting the test program again, rather than going on
  // from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VexilEventLoop* loop = vexil_event_loop_new();
  VexilEventLoopProxy* proxy = vexil_event_loop_create_proxy(loop);
  VexilNotifier* handles[] = {vexil_notifier_simple_create(),
                              vexil_notifier_callback_create(record_callback),
                              vexil_notifier_event_loop_create(proxy)};
  for (VexilNotifier* handle : handles) {
    auto* cell = reinterpret_cast<hamper::ValueBox<BoxedNotifier>*>(handle);
    EXPECT_DEATH(cell->value->notifier->external_event(api::ExternalEvent{1}),
                 vx_test::exact("not yet implemented"));
    // The death happens in a child process, so the handle is still alive here and has to be
    // dropped.
    vexil_notifier_simple_drop(handle);
  }
  vexil_event_loop_proxy_drop(proxy);
  vexil_event_loop_drop(loop);
}

}  // namespace
}  // namespace vexil::capi
