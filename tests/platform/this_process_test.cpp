// What the platform layer tells about the running process.
#include "platform/this_process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <fstream>
#include <string>
#include <thread>

namespace orvane {
namespace {

TEST(ThisProcess, ExecutableAndId) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->stem(), "platform_unit");  // the executable of this folder's unit tests
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
#ifdef _WIN32
  // The id must be the one the system reports for this process, widened to long.
  EXPECT_EQ(current_process_id(), static_cast<long>(::GetCurrentProcessId()));
#else
  EXPECT_EQ(current_process_id(), static_cast<long>(::getpid()));
#endif
}

TEST(ThisProcess, ThreadNamesAreCutToWhatTheSystemKeeps) {
#ifdef _WIN32
  GTEST_SKIP() << "a fact of Linux: thread names read back from /proc, 15 bytes at most";
#else
  // The 10-character name is kept whole. The 23-character one comes back as its first 15 bytes,
  // what the kernel stores as a thread's comm.
  for (const std::string name : {"sim-device", "a-thread-name-of-twenty"}) {
    std::string seen;
    // The name is set and read back on a fresh thread, so the test runner's main thread keeps its
    // own name.
    std::thread([&] {
      set_current_thread_name(name);
      std::ifstream comm("/proc/thread-self/comm");
      std::getline(comm, seen);
    }).join();
    EXPECT_EQ(seen, name.substr(0, 15));
  }
#endif
}

}  // namespace
}  // namespace orvane
