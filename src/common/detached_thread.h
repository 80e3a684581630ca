#pragma once
// Starts a thread that nobody joins.
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "common/gate.h"

namespace orvane {

// Runs `fn` on a new thread, detached at once: it ends on its own and nothing waits for it (an
// owner that must know when it is done counts it itself). The thread does not end before it has
// been detached: with winpthreads, a detach that meets the thread's own end can leave a thread
// started later that never runs its function. What `fn` holds is let go before that wait. `fn`
// must not throw. Throws std::system_error when no thread can be started.
inline void start_detached(std::function<void()> fn) {
  auto detached = std::make_shared<Gate>();
  std::thread thread([fn = std::move(fn), detached]() mutable {
    fn();
    fn = nullptr;
    detached->wait();
  });
  thread.detach();
  detached->set();
}

}  // namespace orvane
