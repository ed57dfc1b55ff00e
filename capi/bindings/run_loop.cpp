#include "capi/bindings/run_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/fatal.h"

namespace vexil::capi {

RunLoop& RunLoop::main() {
  // Built in place and never destroyed: threads that outlive `main` may still wake it.
  alignas(RunLoop) static unsigned char storage[sizeof(RunLoop)];
  static RunLoop* loop = ::new (storage) RunLoop();
  return *loop;
}

RunLoop::RunLoop() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) fatalf("run loop: eventfd failed: {}", std::strerror(errno));
}

RunLoop::~RunLoop() { close(fd_); }

RunLoopSource RunLoop::create_source(int64_t order, std::function<void()> perform) {
  auto source = std::make_shared<RunLoopSourceState>();
  source->order = order;
  source->perform = std::move(perform);
  return source;
}

void RunLoop::add_source(const RunLoopSource& source) {
  std::lock_guard lock(mutex_);
  std::erase_if(sources_, [](const auto& weak) { return weak.expired(); });
  sources_.push_back(source);
}

void RunLoop::signal(const RunLoopSource& source) { source->signalled.store(true); }

void RunLoop::wake_up() {
  const uint64_t one = 1;
  // A full counter (after 2^64 - 2 unconsumed wake-ups) is still readable: nothing is lost.
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

size_t RunLoop::run_once() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t got = read(fd_, &count, sizeof count);
  std::vector<RunLoopSource> due;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(sources_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : sources_) {
      RunLoopSource source = weak.lock();
      if (source && source->signalled.exchange(false)) due.push_back(std::move(source));
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const RunLoopSource& a, const RunLoopSource& b) {
    return a->order < b->order;
  });
  // Performed outside the lock, so that a callback may add sources or wake the loop.
  for (const RunLoopSource& source : due) {
    if (source->perform) source->perform();
  }
  return due.size();
}

}  // namespace vexil::capi
