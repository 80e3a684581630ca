#pragma once
// A helper thread that runs one step again and again (usually a blocking read and what is done
// with its bytes) until it is stopped or the step says it is done.
//
// Stopping sets the stop signal and cancels the blocking read; the wait for the end is bounded,
// and a thread that is still busy when the time runs out is left to end on its own. So the step
// must own (or share) everything it uses: nothing of the caller's may die under it. The step is
// let go on the thread as soon as the loop ends, before the thread counts as ended.
//
// The object is used by one owner at a time; stop() and ended() may be called from any thread.
// Holds no state beyond its own thread.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/gate.h"

namespace orvane {

// The longest wait for a helper thread that was told to stop.
inline constexpr std::chrono::milliseconds HELPER_STOP_WAIT{1000};

class ListenerThread {
 public:
  // One turn of the loop; false ends the loop. `stop` is set once the thread is told to stop, so
  // a step may also wait on it. The step must not throw: it decides what a failure means.
  using Step = std::function<bool(const Gate& stop)>;

  // Starts the thread at once. `cancel_read` makes a blocking read of the step return at once;
  // it may fail (the read's own time-out then ends it) and is only called while this object
  // lives. Throws std::system_error when no thread can be started.
  explicit ListenerThread(Step step, std::function<void()> cancel_read = {});
  // stop(), then join_for(HELPER_STOP_WAIT).
  ~ListenerThread();
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  // Tells the loop to end after the current step and cancels the blocking read (on the thread
  // itself only the signal is set: it is not inside a read). Returns at once.
  void stop();
  bool stop_requested() const { return state_->stop.is_set(); }
  // The loop has ended and the step is let go.
  bool ended() const { return state_->ended.is_set(); }

  // Waits at most `limit` for the loop to end. Once stopped, the read is cancelled again while
  // it waits: a read that began just after the first cancel would otherwise run its full
  // time-out. True when the loop ended (the thread is joined); false when it is left to end on
  // its own, which is always the case when called on the thread itself.
  bool join_for(std::chrono::milliseconds limit);
  // Waits for the end without a limit, for owners whose step uses state that must outlive it.
  // On the thread itself it returns at once: the loop ends when the current step returns.
  void join();

 private:
  struct State {
    explicit State(Step s) : step(std::move(s)) {}
    Step step;  // used by the thread only
    Gate stop;
    Gate ended;
    // Set once the owner has joined or detached the thread, which does not end before: with
    // winpthreads, a detach that meets the thread's own end can leave a thread started later
    // that never runs its function.
    Gate settled;
  };

  bool on_own_thread() const { return std::this_thread::get_id() == id_; }
  void cancel() const;
  // Gives up the thread: it ends by itself and then touches only its shared state.
  void let_go();
  // Joins the thread, whose loop has ended or is about to.
  void join_now();

  std::shared_ptr<State> state_;
  const std::function<void()> cancel_read_;
  std::thread thread_;
  std::thread::id id_;  // set once, before any other thread sees the object
};

}  // namespace orvane
