// Ctrl-C, SIGTERM and SIGHUP as calls on the listener's thread, a closed pipe as an error: real
// signals sent to this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace orvane {
namespace {

TEST(Signals, InterruptsReachTheHandlerInOrderAndTheDefaultComesBack) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Interrupt> seen;
  std::thread::id handler_thread;
  {
    InterruptListener listener([&](Interrupt i) {
      std::lock_guard lk(m);
      seen.push_back(i);
      handler_thread = std::this_thread::get_id();
      cv.notify_all();
    });
    EXPECT_THROW(InterruptListener([](Interrupt) {}), std::logic_error);  // one at a time
    for (std::size_t n = 1; const int sig : {SIGINT, SIGTERM, SIGHUP, SIGINT}) {
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.size() == n; }));
      ++n;
    }
  }
  EXPECT_EQ(seen, (std::vector<Interrupt>{Interrupt::CtrlC, Interrupt::Terminate, Interrupt::HangUp,
                                          Interrupt::CtrlC}));
  EXPECT_NE(handler_thread, std::this_thread::get_id());

  // This thread's mask is given back: the signals are no longer blocked here.
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGHUP));
  EXPECT_EQ(interrupt_exit_status(Interrupt::HangUp), 129);
  EXPECT_EQ(interrupt_exit_status(Interrupt::CtrlC), 130);
  EXPECT_EQ(interrupt_exit_status(Interrupt::Terminate), 143);
  EXPECT_STREQ(interrupt_name(Interrupt::Terminate), "SIGTERM");
}

TEST(Signals, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  ignore_broken_pipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvane
