#include "vexil/src/worker_pool.h"

#include <algorithm>
#include <deque>

#include "base/thread.h"

namespace vexil {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  WorkerPoolOptions options;
};

namespace {

// Which pool the calling thread works for, and its index there.
struct CurrentWorker {
  const void* pool_state = nullptr;
  size_t index = 0;
};
thread_local CurrentWorker t_current_worker;

}  // namespace

Result<std::shared_ptr<WorkerPool>, std::string> WorkerPool::build(WorkerPoolOptions options) {
  using R = Result<std::shared_ptr<WorkerPool>, std::string>;
  const size_t count =
      options.num_threads.value_or(std::max<size_t>(1, std::thread::hardware_concurrency()));
  if (count == 0) return R::err("a worker pool needs at least one thread");

  auto state = std::make_shared<State>();
  state->options = std::move(options);
  auto pool = std::make_shared<WorkerPool>(Token{}, state);
  pool->threads_.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    // Each worker keeps the state alive, so a worker left to finish alone still has its queue.
    auto body = [state, index] {
      t_current_worker = {state.get(), index};
      if (state->options.start_handler) state->options.start_handler(index);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(state->mutex);
          state->work_ready.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
          if (state->queue.empty()) break;  // stopping, and nothing left to run
          job = std::move(state->queue.front());
          state->queue.pop_front();
        }
        job();
      }
      if (state->options.exit_handler) state->options.exit_handler(index);
      t_current_worker = {};
    };
    try {
      if (state->options.thread_name)
        pool->threads_.push_back(spawn_named_thread(state->options.thread_name(index), body));
      else
        pool->threads_.emplace_back(body);
    } catch (const std::system_error& e) {
      // The workers started so far are stopped and joined by the pool's destructor.
      return R::err(std::string("a worker thread could not be started: ") + e.what());
    }
  }
  return R::ok(std::move(pool));
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& t : threads_) {
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
}

std::optional<size_t> WorkerPool::current_thread_index() const {
  if (t_current_worker.pool_state != state_.get()) return std::nullopt;
  return t_current_worker.index;
}

void WorkerPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
  }
  state_->work_ready.notify_one();
}

void WorkerPool::run_claimed_items(MapState& map) {
  for (;;) {
    const size_t i = map.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= map.count) return;
    map.run_item(i);
    bool last = false;
    {
      std::lock_guard lock(map.mutex);
      last = ++map.done == map.count;
    }
    if (last) map.all_done.notify_all();
  }
}

void WorkerPool::run_map(const std::shared_ptr<MapState>& map) {
  if (map->count == 0) return;
  // Helpers for the other workers; one that starts after every item is claimed does nothing.
  const size_t helpers = std::min(map->count - 1, threads_.size());
  for (size_t h = 0; h < helpers; ++h) spawn([map] { run_claimed_items(*map); });
  run_claimed_items(*map);
  std::unique_lock lock(map->mutex);
  map->all_done.wait(lock, [&] { return map->done == map->count; });
}

}  // namespace vexil
