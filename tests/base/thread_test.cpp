/*
 * Checks the registry of named threads and the shorter names given to the kernel. Gates hold
 * spawned threads at a known point, so the test can look at the registry while they are alive and
 * again after joining them. The registry is shared by the whole process, and the exact comparisons
 * of its names expect that no other registered thread is running.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tests/support/threads/gate.h"

namespace vexil {
namespace {

using test::Gate;

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  for (const RegisteredThread& t : registered_threads()) names.push_back(t.name);
  return names;
}

TEST(NamedThread, RegistryKeepsTheFullNameWhileTheKernelGetsFifteenBytes) {
  Gate started, release;
  // The thread writes both names before it opens `started`, and the test reads them only after
  // waiting for that gate.
  std::optional<std::string> own_name;
  std::string kernel_name;
  std::thread t = spawn_named_thread("VXRenderBackend#0", [&] {
    own_name = current_thread_name();
    kernel_name = current_kernel_thread_name();
    started.open();
    // Keeps the thread alive, and so registered, while the test looks it up from outside.
    release.wait();
  });
  started.wait();
  EXPECT_EQ(own_name, "VXRenderBackend#0");
  EXPECT_EQ(kernel_name, "VXRenderBackend");
  EXPECT_EQ(registered_thread_name(t.get_id()), "VXRenderBackend#0");
  const auto threads = registered_threads();
  auto it = std::find_if(threads.begin(), threads.end(),
                         [&](const RegisteredThread& r) { return r.id == t.get_id(); });
  ASSERT_NE(it, threads.end());
  EXPECT_GT(it->tid, 0);
  // Saved before the join, after which get_id() no longer names the thread.
  const std::thread::id id = t.get_id();
  release.open();
  t.join();
  EXPECT_EQ(registered_thread_name(id), std::nullopt);
  EXPECT_EQ(registered_names(), std::vector<std::string>{});
}

TEST(NamedThread, RegisteredThreadsComeInRegistrationOrder) {
  Gate release;
  Gate first_registered;
  std::thread a = spawn_named_thread("VXSceneBuilder#0", [&] {
    first_registered.open();
    release.wait();
  });
  // The second thread is spawned only once the first is known to be registered; otherwise their
  // order would be left to the scheduler.
  first_registered.wait();
  Gate second_registered;
  std::thread b = spawn_named_thread("VXSceneBuilderLP#0", [&] {
    second_registered.open();
    release.wait();
  });
  second_registered.wait();
  EXPECT_EQ(registered_names(),
            (std::vector<std::string>{"VXSceneBuilder#0", "VXSceneBuilderLP#0"}));
  // Both threads wait on this one gate, so opening it once lets both end.
  release.open();
  a.join();
  b.join();
}

TEST(ThreadRegistry, ReRegisteringRenamesAndExitEndsARegistrationLeftOpen) {
  // Written by the thread and read after the join, when the registration must be gone although
  // nothing removed it explicitly.
  std::thread::id id;
  std::thread t([&] {
    id = std::this_thread::get_id();
    register_thread("VXWorker#0");
    register_thread("VXWorker#1");
    // Leaves without unregister_thread.
  });
  t.join();
  EXPECT_EQ(registered_thread_name(id), std::nullopt);

  std::thread u([&] {
    EXPECT_EQ(current_thread_name(), std::nullopt);
    register_thread("VXWorker#0");
    // Registering again replaces the entry, so the registry holds one name for this thread, not
    // two.
    register_thread("VXWorker#1");
    EXPECT_EQ(current_thread_name(), "VXWorker#1");
    EXPECT_EQ(registered_names(), std::vector<std::string>{"VXWorker#1"});
    EXPECT_EQ(current_kernel_thread_name(), "VXWorker#1");
    unregister_thread();
    EXPECT_EQ(current_thread_name(), std::nullopt);
    EXPECT_EQ(registered_names(), std::vector<std::string>{});
  });
  u.join();
}

TEST(ThreadRegistry, KernelNamesAreCutToFifteenBytesOnACharacterBoundary) {
  // The limit counts bytes, not characters. "VXSceneBuilde" has 13, so a two-byte character ends
  // exactly at 15 and stays; after the 14 bytes of "VXSceneBuilder" it would end at 16, so the
  // name is cut to 14 to avoid leaving half a character.
  struct Case {
    const char* name;
    const char* kernel;
  };
  const Case cases[] = {
      {"", ""},
      {"VXWorker#3", "VXWorker#3"},
      {"VXSceneBuilder#", "VXSceneBuilder#"},  // exactly 15
      {"VXSceneBuilder#0", "VXSceneBuilder#"},
      {"VXSceneBuilderLP#0", "VXSceneBuilderL"},
      // "é" is two bytes: kept when it ends at byte 15, dropped whole when it straddles it.
      {"VXSceneBuilde\xC3\xA9#0", "VXSceneBuilde\xC3\xA9"},
      {"VXSceneBuilder\xC3\xA9#0", "VXSceneBuilder"},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel_thread_name_for(c.name), c.kernel) << c.name;
}

}  // namespace
}  // namespace vexil
