// The worker pool: a fixed set of threads that run spawned jobs, and an order-keeping parallel
// map that a job may itself call.
//
// A thread that waits in `parallel_map` never sleeps on work that nobody runs: it claims and runs
// the map's items itself, next to any worker that is free, and then only waits for the items
// that other threads have already started. A map called from inside a job therefore finishes
// even when every other worker is busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vexil {

struct WorkerPoolOptions {
  // Absent: one thread per hardware thread.
  std::optional<size_t> num_threads;
  // The name each worker registers under (base/thread.h); absent: the workers have no name.
  std::function<std::string(size_t index)> thread_name;
  // Run on each worker, with its index, before its first job and after its last.
  std::function<void(size_t index)> start_handler;
  std::function<void(size_t index)> exit_handler;
};

class WorkerPool {
  struct State;
  // Lets only `build` call the constructor, through std::make_shared.
  struct Token {
    explicit Token() = default;
  };

 public:
  WorkerPool(Token, std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Fails when the options ask for no thread or a thread cannot be started.
  static Result<std::shared_ptr<WorkerPool>, std::string> build(WorkerPoolOptions options);

  // Runs the jobs still queued, then stops the workers. When the last owner lets go on one of
  // the pool's own workers, that worker is left to finish on its own rather than joined.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t num_threads() const { return threads_.size(); }

  // The calling thread's index among this pool's workers; absent on any other thread.
  std::optional<size_t> current_thread_index() const;

  // Queues `job` to run once on some worker.
  void spawn(std::function<void()> job);

  // f(items[i]) for every item, spread over the calling thread and the workers; the results are
  // in the items' order. `items` and `f` must stay alive until the call returns, which it does
  // once every item is done.
  template <typename T, typename F>
  auto parallel_map(std::span<const T> items, F&& f)
      -> std::vector<std::invoke_result_t<F&, const T&>>;

 private:
  // The shared part of one map: which items are claimed and how many are done.
  struct MapState {
    std::function<void(size_t)> run_item;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    size_t done = 0;  // guarded by mutex
  };

  // Runs the map's items on the calling thread and on up to every worker; returns when all are
  // done.
  void run_map(const std::shared_ptr<MapState>& map);
  static void run_claimed_items(MapState& map);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

template <typename T, typename F>
auto WorkerPool::parallel_map(std::span<const T> items, F&& f)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  std::vector<std::optional<R>> slots(items.size());
  auto map = std::make_shared<MapState>();
  map->count = items.size();
  map->run_item = [&](size_t i) { slots[i].emplace(f(items[i])); };
  run_map(map);
  std::vector<R> out;
  out.reserve(slots.size());
  for (std::optional<R>& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace vexil
