/*
 * Checks a pool of worker threads: how it is built, how spawned jobs and parallel_map share its
 * workers, and how it stops. Dropping the last reference lets the queued jobs run and, from a
 * thread outside the pool, joins the workers, so several tests read results without a lock once
 * the pool is gone. A Gate blocks jobs on purpose, which fixes how many workers are busy at a
 * given moment.
 */
#include "vexil/src/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "tests/support/threads/gate.h"

namespace vexil {
namespace {

using test::Gate;

std::shared_ptr<WorkerPool> make_pool(size_t threads) {
  auto pool = WorkerPool::build(WorkerPoolOptions{threads, {}, {}, {}});
  EXPECT_TRUE(pool.is_ok());
  return std::move(pool).value();
}

TEST(WorkerPool, WorkersRunTheHandlersUnderTheirNamesAndKnowTheirIndex) {
  // These outlive the pool's scope because the exit handlers still write to them while the pool is
  // being destroyed.
  std::mutex mutex;
  std::vector<std::string> events;
  std::set<std::string> names_seen_in_jobs;
  std::set<size_t> indices_seen;
  {
    WorkerPoolOptions options;
    options.num_threads = 3;
    options.thread_name = [](size_t i) { return "VXWorker#" + std::to_string(i); };
    options.start_handler = [&](size_t i) {
      std::lock_guard lock(mutex);
      events.push_back("start " + current_thread_name().value_or("?") + " " + std::to_string(i));
    };
    options.exit_handler = [&](size_t i) {
      std::lock_guard lock(mutex);
      events.push_back("exit " + std::to_string(i));
    };
    auto pool = std::move(WorkerPool::build(std::move(options))).value();
    EXPECT_EQ(pool->num_threads(), 3u);
    EXPECT_EQ(pool->current_thread_index(), std::nullopt);

    // Every worker is held in a job at once, so each index shows up.
    Gate gate;
    for (int i = 0; i < 3; ++i) {
      pool->spawn([&] {
        {
          std::lock_guard lock(mutex);
          indices_seen.insert(pool->current_thread_index().value_or(99));
          names_seen_in_jobs.insert(current_thread_name().value_or("?"));
        }
        // Waits outside the lock; holding it would keep the other two jobs from reaching the gate,
        // and wait_for_waiters(3) would never return.
        gate.wait();
      });
    }
    gate.wait_for_waiters(3);
    gate.open();
  }
  EXPECT_EQ(indices_seen, (std::set<size_t>{0, 1, 2}));
  EXPECT_EQ(names_seen_in_jobs, (std::set<std::string>{"VXWorker#0", "VXWorker#1", "VXWorker#2"}));
  // Workers start and exit in no fixed order, so the events are sorted before comparing.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"exit 0", "exit 1", "exit 2", "start VXWorker#0 0",
                                              "start VXWorker#1 1", "start VXWorker#2 2"}));
}

TEST(WorkerPool, UnnamedWorkersRegisterNoName) {
  auto pool = make_pool(1);
  // Starts non-empty, so an empty result can only come from the job.
  std::optional<std::string> name = "unset";
  std::atomic<bool> done{false};
  pool->spawn([&] {
    name = current_thread_name();
    done = true;
  });
  pool.reset();  // joins after the queued job ran
  EXPECT_TRUE(done);
  EXPECT_EQ(name, std::nullopt);
}

TEST(WorkerPool, NoThreadsIsRefused) {
  auto pool = WorkerPool::build(WorkerPoolOptions{0, {}, {}, {}});
  ASSERT_TRUE(pool.is_err());
  EXPECT_EQ(pool.error(), "a worker pool needs at least one thread");
}

TEST(WorkerPool, ParallelMapKeepsTheItemsOrder) {
  auto pool = make_pool(4);
  std::vector<int> items(1000);
  std::iota(items.begin(), items.end(), 0);
  std::vector<int> squares =
      pool->parallel_map(std::span<const int>(items), [](int v) { return v * v; });
  ASSERT_EQ(squares.size(), items.size());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(squares[i], i * i);
  EXPECT_TRUE(pool->parallel_map(std::span<const int>(), [](int v) { return v; }).empty());
}

// The map that a job runs finishes even when no other worker is free to help: on a pool of one
// thread, and on a pool whose other workers are all held.
TEST(WorkerPool, AMapInsideAJobFinishesWithoutFreeWorkers) {
  for (size_t threads : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(threads);
    auto pool = make_pool(threads);
    Gate gate;
    // Starts at 1 to leave exactly one worker for the job below: a pool of three has two held, a
    // pool of one none.
    for (size_t i = 1; i < threads; ++i) pool->spawn([&] { gate.wait(); });
    gate.wait_for_waiters(static_cast<int>(threads - 1));

    std::mutex mutex;
    std::condition_variable finished;
    std::optional<std::vector<size_t>> result;
    pool->spawn([&] {
      std::vector<int> items(50, 1);
      auto indices = pool->parallel_map(std::span<const int>(items), [&](int) {
        return pool->current_thread_index().value_or(99);
      });
      std::lock_guard lock(mutex);
      result = std::move(indices);
      finished.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return result.has_value(); });
    }
    // Opened only after the result is in, so the held workers cannot have run any item.
    gate.open();
    ASSERT_EQ(result->size(), 50u);
    // The job's own worker ran every item: the others were held.
    EXPECT_EQ(std::set<size_t>(result->begin(), result->end()).size(), 1u);
  }
}

TEST(WorkerPool, DroppingThePoolRunsTheQueuedJobsFirst) {
  std::atomic<int> ran{0};
  {
    auto pool = make_pool(2);
    for (int i = 0; i < 100; ++i) pool->spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

// A job that holds the last reference to its pool lets go of it on a worker: the pool stops
// without joining that worker.
TEST(WorkerPool, TheLastReferenceMayBeDroppedByAJob) {
  auto pool = make_pool(2);
  std::mutex mutex;
  std::condition_variable dropped;
  bool done = false;
  pool->spawn([&mutex, &dropped, &done, held = pool]() mutable {
    held.reset();
    std::lock_guard lock(mutex);
    done = true;
    // Notified under the lock, so the test cannot wake, return and destroy the condition variable
    // before this call ends.
    dropped.notify_all();
  });
  // If this runs before the job resets its copy, the job is left with the last reference.
  pool.reset();
  // Nothing joins the worker in that case, so the test itself waits before its locals go away.
  std::unique_lock lock(mutex);
  dropped.wait(lock, [&] { return done; });
}

}  // namespace
}  // namespace vexil
