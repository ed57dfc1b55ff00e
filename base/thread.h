// Named threads and the engine-side registry of thread names.
//
// Engine thread names ("VXRenderBackend#0", "VXSceneBuilderLP#0") are longer than the 15 bytes
// the Linux kernel keeps for a thread. The registry holds the full name, which is what logs, the
// thread listener and `current_thread_name` see; the kernel gets the name cut to 15 bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vexil {

// Bytes the kernel keeps of a thread name, without the terminating NUL.
inline constexpr size_t kKernelThreadNameMax = 15;

// `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string kernel_thread_name_for(std::string_view name);

// Registers the calling thread under `name` (replacing an earlier registration of the same
// thread) and gives the kernel the truncated name. A thread's registration ends when it calls
// `unregister_thread` or exits.
void register_thread(std::string_view name);
void unregister_thread();

// The calling thread's registered name; absent when it has not registered.
std::optional<std::string> current_thread_name();

// The calling thread's name as the kernel keeps it (empty when it cannot be read).
std::string current_kernel_thread_name();

struct RegisteredThread {
  std::thread::id id;
  pid_t tid = 0;  // the kernel's thread id
  std::string name;
};

// Every registered thread, in the order in which they registered.
std::vector<RegisteredThread> registered_threads();
// The registered name of the thread `id`; absent when it is not registered.
std::optional<std::string> registered_thread_name(std::thread::id id);

// Told by every engine thread when its body starts and ends, with the thread's full name.
class ThreadListener {
 public:
  virtual ~ThreadListener() = default;
  virtual void on_thread_start(std::string_view thread_name) = 0;
  virtual void on_thread_stop(std::string_view thread_name) = 0;
};

// Starts a thread that registers itself under `name`, runs `body` and unregisters when the body
// returns (or throws).
template <typename F>
std::thread spawn_named_thread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    struct Unregister {
      ~Unregister() { unregister_thread(); }
    } unregister;
    register_thread(name);
    body();
  });
}

}  // namespace vexil
