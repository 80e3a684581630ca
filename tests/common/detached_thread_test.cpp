// Threads that nobody joins: each runs its function, and lets go of what it holds once done.
#include "common/detached_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Many short threads started back to back (the pattern that lost a thread under winpthreads):
// every one runs, and the object each one captured is let go by the end.
TEST(DetachedThreadTest, EveryThreadRunsAndLetsGoOfWhatItHolds) {
  constexpr int N = 50;
  std::mutex m;
  std::condition_variable cv;
  int ran = 0;
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < N; ++i) {
    start_detached([&, held] {
      std::lock_guard lk(m);
      ++ran;
      cv.notify_all();
    });
  }
  std::weak_ptr<int> watch = held;
  held.reset();
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ran == N; })) << ran << " of " << N << " ran";
  lk.unlock();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvane
