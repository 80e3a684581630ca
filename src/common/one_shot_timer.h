#pragma once
// Runs a function once, after a delay, on a thread of the timer's own, unless it is cancelled
// first. Starting it again replaces the run still pending.
//
// The destructor cancels the pending run and waits for one in progress, so a callback may use
// its owner's members as long as the timer is destroyed before them (declare it last). A
// callback that destroys its own timer is not waited for: it ends its thread when it returns.
//
// start() and cancel() may be called from any thread, also from the callback. The thread is
// started by the first start() and stays, idle, until the timer is destroyed. Holds no state
// beyond its own thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane {

class OneShotTimer {
 public:
  OneShotTimer();
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // `fn` runs once `delay` has passed, unless cancel() or another start() comes first. It must
  // not throw. Throws std::system_error when the timer's thread cannot be started.
  void start(std::chrono::milliseconds delay, std::function<void()> fn);
  // The pending run, if any, will not happen. A run already in progress goes on; this does not
  // wait for it.
  void cancel();
  // A run is waiting for its time.
  bool pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::function<void()> fn;  // the pending run, if any
    Clock::time_point due;
    bool quit = false;
  };
  static void run(const std::shared_ptr<State>& st);

  const std::shared_ptr<State> state_;
  std::thread thread_;  // started under state_->m
};

}  // namespace orvane
