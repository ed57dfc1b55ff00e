#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace vexil {
namespace {

struct Registry {
  std::mutex mutex;
  // In registration order; few threads register, so a linear scan is cheapest.
  std::vector<RegisteredThread> threads;
};

// Never destroyed: engine threads that are still ending while the process exits (they are
// detached) unregister after static destruction has begun.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void remove_from_registry(std::thread::id id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.threads, [&](const RegisteredThread& t) { return t.id == id; });
}

// The calling thread's name; its destructor ends the registration of a thread that exits
// without unregistering.
struct ThreadState {
  std::optional<std::string> name;
  ~ThreadState() {
    if (name) remove_from_registry(std::this_thread::get_id());
  }
};
thread_local ThreadState t_state;

}  // namespace

std::string kernel_thread_name_for(std::string_view name) {
  if (name.size() <= kKernelThreadNameMax) return std::string(name);
  size_t end = kKernelThreadNameMax;
  // Step back over continuation bytes so that a multi-byte character is dropped whole.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void register_thread(std::string_view name) {
  const std::thread::id id = std::this_thread::get_id();
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.threads.begin(), r.threads.end(),
                           [&](const RegisteredThread& t) { return t.id == id; });
    if (it != r.threads.end())
      it->name = std::string(name);
    else
      r.threads.push_back(RegisteredThread{id, static_cast<pid_t>(gettid()), std::string(name)});
  }
  t_state.name = std::string(name);
  // The kernel name only helps debuggers and `top`; a failure leaves the previous one.
  const std::string kernel_name = kernel_thread_name_for(name);
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

void unregister_thread() {
  remove_from_registry(std::this_thread::get_id());
  t_state.name.reset();
}

std::optional<std::string> current_thread_name() { return t_state.name; }

std::string current_kernel_thread_name() {
  char buf[kKernelThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::string();
  return std::string(buf);
}

std::vector<RegisteredThread> registered_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.threads;
}

std::optional<std::string> registered_thread_name(std::thread::id id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const RegisteredThread& t : r.threads)
    if (t.id == id) return t.name;
  return std::nullopt;
}

}  // namespace vexil
