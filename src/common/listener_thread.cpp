#include "common/listener_thread.h"

#include <algorithm>
#include <exception>

namespace orvane {
namespace {

// How often a stopped read is cancelled again while its end is awaited.
constexpr std::chrono::milliseconds RECANCEL_INTERVAL{20};

}  // namespace

ListenerThread::ListenerThread(Step step, std::function<void()> cancel_read)
    : state_(std::make_shared<State>(std::move(step))), cancel_read_(std::move(cancel_read)) {
  thread_ = std::thread([st = state_] {
    while (!st->stop.is_set() && st->step(st->stop)) {
    }
    st->step = nullptr;  // what it holds goes before the thread counts as ended
    st->ended.set();
    st->settled.wait();
  });
  id_ = thread_.get_id();
}

ListenerThread::~ListenerThread() {
  stop();
  join_for(HELPER_STOP_WAIT);
}

void ListenerThread::cancel() const {
  if (!cancel_read_) return;
  try {
    cancel_read_();
  } catch (const std::exception&) {
    // Only a shortcut: the read's own time-out ends it as well, within the bounded wait.
  }
}

void ListenerThread::stop() {
  state_->stop.set();
  if (!on_own_thread() && !ended()) cancel();
}

void ListenerThread::let_go() {
  // Detached, never joined: either a thread that outlived its bounded wait (helper threads are
  // waited for at most that long, then left to end on their own; they own what they use), or
  // the thread itself, which cannot wait for its own end.
  thread_.detach();
  state_->settled.set();
}

void ListenerThread::join_now() {
  state_->settled.set();
  thread_.join();
}

bool ListenerThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return ended();
  if (on_own_thread()) {
    let_go();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto slice = stop_requested() ? std::min(left, RECANCEL_INTERVAL) : left;
    if (state_->ended.wait_for(std::max(slice, std::chrono::milliseconds::zero()))) break;
    if (left <= slice) {
      let_go();
      return false;
    }
    if (stop_requested()) cancel();
  }
  join_now();
  return true;
}

void ListenerThread::join() {
  if (!thread_.joinable()) return;
  if (on_own_thread()) {
    let_go();
    return;
  }
  join_now();
}

}  // namespace orvane
