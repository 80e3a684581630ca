#pragma once
// The background loop of a watcher: runs a tick at once, then once per interval, on a thread of
// its own, until stopped. Shared by the USB watcher and the simulated one.
//
// stop() waits for a tick in progress, so once it has returned no tick of this loop runs or
// starts: whatever the owner clears after stop() stays cleared, and no event of the loop
// follows it. A tick that stops its own loop (through a callback) is not waited for.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/listener_thread.h"

namespace orvane {

class PollingThread {
 public:
  // `tick` must not throw (the owner decides what a failed tick logs).
  PollingThread(std::string name, std::chrono::milliseconds interval, std::function<void()> tick);
  // Stops and joins every run.
  ~PollingThread();
  PollingThread(const PollingThread&) = delete;
  PollingThread& operator=(const PollingThread&) = delete;

  // Starts a run unless one is polling. Never waits for a tick in progress.
  void start();
  // Ends the run; returns once no tick runs any more.
  void stop();
  // Stops and joins every run (for destructors: the tick's state must outlive this call).
  void join();

 private:
  // One turn of a run: a tick unless stopped, then the wait for the next one.
  bool turn(const Gate& stop);

  const std::string name_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> tick_;

  std::mutex tick_m_;                       // held for the whole of each tick
  std::atomic<std::thread::id> ticking_{};  // the thread inside a tick, if any

  std::mutex thread_m_;  // guards run_ and retired_
  std::unique_ptr<ListenerThread> run_;
  // Stopped runs, joined at the end rather than at the restart, so that a restart from inside a
  // tick cannot wait for itself.
  std::vector<std::unique_ptr<ListenerThread>> retired_;
};

}  // namespace orvane
