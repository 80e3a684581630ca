#include "common/one_shot_timer.h"

#include <utility>

namespace orvane {

OneShotTimer::OneShotTimer() : state_(std::make_shared<State>()) {}

OneShotTimer::~OneShotTimer() {
  std::function<void()> dropped;
  {
    std::lock_guard lk(state_->m);
    state_->quit = true;
    dropped = std::exchange(state_->fn, nullptr);
  }
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Detached: a callback that destroys its own timer cannot wait for its own thread; the
    // thread ends as soon as the callback returns and then touches only its shared state.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void OneShotTimer::start(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::function<void()> replaced;
  // Notified under the lock: once it is released, the run may destroy this timer, and nothing
  // of it may be touched any more.
  std::lock_guard lk(state_->m);
  if (!thread_.joinable()) thread_ = std::thread([st = state_] { run(st); });
  replaced = std::exchange(state_->fn, std::move(fn));
  state_->due = Clock::now() + delay;
  state_->cv.notify_all();
}

void OneShotTimer::cancel() {
  std::function<void()> dropped;
  std::lock_guard lk(state_->m);
  dropped = std::exchange(state_->fn, nullptr);
  state_->cv.notify_all();
}

bool OneShotTimer::pending() const {
  std::lock_guard lk(state_->m);
  return static_cast<bool>(state_->fn);
}

void OneShotTimer::run(const std::shared_ptr<State>& st) {
  std::unique_lock lk(st->m);
  for (;;) {
    st->cv.wait(lk, [&] { return st->quit || st->fn; });
    if (st->quit) return;
    if (Clock::now() < st->due) {
      // Woken early (a new start, a cancel, the end) or spuriously: look again.
      st->cv.wait_until(lk, st->due);
      continue;
    }
    auto fn = std::exchange(st->fn, nullptr);
    lk.unlock();
    fn();
    fn = nullptr;  // what the callback holds goes before the lock is taken again
    lk.lock();
  }
}

}  // namespace orvane
