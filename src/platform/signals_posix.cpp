/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the constructing thread, so that threads started later
 * inherit the mask, and lets one waiter thread take them with sigwait and call the handler one
 * call after the other. g_listening lets only one listener live at a time. The destructor sets
 * quit, wakes the waiter with SIGTERM, joins it and restores the earlier mask. ignore_broken_pipe
 * sets SIGPIPE to be ignored for the whole process.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/signals.h"

namespace orvane {

namespace {

// Set with exchange so a second listener throws; it is cleared on each failure path and in the
// destructor.
std::atomic<bool> g_listening{false};

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

Interrupt interrupt_of(int sig) {
  if (sig == SIGINT) return Interrupt::CtrlC;
  if (sig == SIGHUP) return Interrupt::HangUp;
  return Interrupt::Terminate;
}

}  // namespace

void ignore_broken_pipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

struct InterruptListener::Impl {
  std::function<void(Interrupt)> handler;
  sigset_t old_mask;
  std::atomic<bool> quit{false};
  std::thread waiter;
};

InterruptListener::InterruptListener(std::function<void(Interrupt)> handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (g_listening.exchange(true)) throw std::logic_error("an interrupt listener already runs");
  // Blocked here, and so in every thread started from now on; the waiter takes them with
  // sigwait, so they are never delivered asynchronously.
  const sigset_t set = interrupt_signals();
  // pthread_sigmask returns the error number instead of setting errno, hence strerror(rc).
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &impl_->old_mask); rc != 0) {
    g_listening = false;
    throw std::runtime_error(std::string("interrupt listener: ") + std::strerror(rc));
  }
  Impl* impl = impl_.get();
  try {
    impl_->waiter = std::thread([impl, set] {
      for (;;) {
        int sig = 0;
        // A failed sigwait is retried instead of ending the thread.
        if (::sigwait(&set, &sig) != 0) continue;
        // Checked after each wake, so the destructor's own SIGTERM ends the loop instead of
        // reaching the handler.
        if (impl->quit.load()) return;
        impl->handler(interrupt_of(sig));
      }
    });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
    // The thread could not start: the mask and flag are restored so a later listener can start.
    g_listening = false;
    throw;
  }
}

InterruptListener::~InterruptListener() {
  // Set before pthread_kill so the waiter sees it when the signal wakes it.
  impl_->quit = true;
  // Wakes the waiter with a signal meant for it alone.
  ::pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
  ::pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
  g_listening = false;
}

}  // namespace orvane
