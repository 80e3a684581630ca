#pragma once
// Thread helpers for the watcher and simulator tests.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/gate.h"

namespace orvane::test {

// Whether threads_named can read the threads' names: through /proc, on Linux.
#ifdef _WIN32
inline constexpr bool THREAD_NAMES_READABLE = false;
#else
inline constexpr bool THREAD_NAMES_READABLE = true;
#endif

// Threads of this process that carry `name`.
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c == name) ++n;
  }
  return n;
}

// Runs `fn` on a thread of its own and tells whether it returned within `limit`. A call that
// hangs is left behind (with whatever it holds), so the test fails instead of hanging.
inline bool returns_within(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto done = std::make_shared<Gate>();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set();
  }).detach();
  return done->wait_for(limit);
}

}  // namespace orvane::test
