// A small run loop that a host's own event loop polls: an eventfd that becomes readable when the
// loop is woken, and sources, each a flag with a perform callback, that a thread signals before
// waking the loop. Running the loop once consumes the wake-up and performs every signalled source.
// One loop per process stands for the host's main run loop; it is made on first use and lives
// until the process ends, since engine threads may still wake it while the process exits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vexil::capi {

struct RunLoopSourceState {
  // Sources are performed in ascending order.
  int64_t order = 0;
  std::function<void()> perform;
  std::atomic<bool> signalled{false};
};

// Shared by whoever signals the source; the run loop holds it only weakly, so a source goes away
// with its last holder.
using RunLoopSource = std::shared_ptr<RunLoopSourceState>;

class RunLoop {
 public:
  // The process's main run loop.
  static RunLoop& main();

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Readable (poll's POLLIN) from a wake-up until the loop next runs.
  int fd() const { return fd_; }

  static RunLoopSource create_source(int64_t order, std::function<void()> perform);
  void add_source(const RunLoopSource& source);
  // Marks the source for the next run; the loop must still be woken to notice.
  static void signal(const RunLoopSource& source);
  // Makes the descriptor readable. Any thread may call it.
  void wake_up();

  // Never blocks: consumes a pending wake-up, then clears and performs every signalled source
  // added to this loop, in ascending order. Returns the number of sources performed.
  size_t run_once();

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<std::weak_ptr<RunLoopSourceState>> sources_;
};

}  // namespace vexil::capi
