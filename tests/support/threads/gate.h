// A gate for tests that hold threads or jobs at a point: each `wait` blocks until `open`, and the
// test can wait until a number of them are blocked there.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vexil::test {

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Returns once `n` calls of `wait` have started, whether or not they have returned since.
  void wait_for_waiters(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ == n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace vexil::test
