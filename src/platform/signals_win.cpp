// Windows has no signals for these requests: Ctrl-C, Ctrl-Break and the console's close arrive
// as console control events, on a thread the system starts for each. The listener hands them to
// one thread of its own, in order. The exit statuses stay those of a POSIX shell (130, 143), so
// scripts read the same numbers on every system.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/signals.h"

namespace orvane {

// The requests waiting for the listener's thread.
struct InterruptQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Interrupt> events;
  bool quit = false;
};

namespace {

std::atomic<bool> g_listening{false};
std::atomic<InterruptQueue*> g_queue{nullptr};

BOOL WINAPI on_console_event(DWORD type) {
  InterruptQueue* q = g_queue.load();
  if (q == nullptr) return FALSE;
  Interrupt i = Interrupt::Terminate;
  switch (type) {
    case CTRL_C_EVENT:
      i = Interrupt::CtrlC;
      break;
    case CTRL_CLOSE_EVENT:
      // The system ends the process once this returns; the handler at least hears of it.
      i = Interrupt::HangUp;
      break;
    default:  // Ctrl-Break, log-off, shut-down
      i = Interrupt::Terminate;
      break;
  }
  {
    std::lock_guard lk(q->m);
    q->events.push_back(i);
  }
  q->cv.notify_all();
  return TRUE;
}

}  // namespace

// A write to a closed pipe already fails with an error on Windows.
void ignore_broken_pipe() {}

struct InterruptListener::Impl {
  std::function<void(Interrupt)> handler;
  InterruptQueue queue;
  std::thread waiter;

  // The console handler no longer reaches the queue, the waiter ends, and another listener may
  // start.
  void stop() {
    g_queue = nullptr;
    {
      std::lock_guard lk(queue.m);
      queue.quit = true;
    }
    queue.cv.notify_all();
    waiter.join();
    g_listening = false;
  }
};

InterruptListener::InterruptListener(std::function<void(Interrupt)> handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (g_listening.exchange(true)) throw std::logic_error("an interrupt listener already runs");
  Impl* impl = impl_.get();
  impl_->waiter = std::thread([impl] {
    for (;;) {
      Interrupt i;
      {
        std::unique_lock lk(impl->queue.m);
        impl->queue.cv.wait(lk, [&] { return impl->queue.quit || !impl->queue.events.empty(); });
        if (impl->queue.quit) return;
        i = impl->queue.events.front();
        impl->queue.events.pop_front();
      }
      impl->handler(i);
    }
  });
  g_queue = &impl_->queue;
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    impl_->stop();
    throw std::runtime_error("interrupt listener: SetConsoleCtrlHandler failed");
  }
}

InterruptListener::~InterruptListener() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  impl_->stop();
}

}  // namespace orvane
