#pragma once
// Requests from outside to end the process (Ctrl-C, SIGTERM, the terminal's hang-up) turned
// into calls a command-line run can act on, and a closed output pipe made harmless: a run that
// is writing a device must decide itself where it can stop.
#include <functional>
#include <memory>

namespace orvane {

enum class Interrupt { CtrlC, Terminate, HangUp };

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* interrupt_name(Interrupt i);
// The status a shell reports for a process the request ended (128 + the signal number).
int interrupt_exit_status(Interrupt i);

// A write to a closed pipe fails with an error instead of ending the process. Child processes
// still start with the default handling.
void ignore_broken_pipe();

// While it lives, Ctrl-C, SIGTERM and SIGHUP (a closed terminal) no longer end the process: each
// one calls `handler` on a thread of its own, one call after the other. Create it before any other
// thread of the process, which then never sees these signals (no system call of theirs is
// interrupted); only one may live at a time. Child processes start with the default handling.
class InterruptListener {
 public:
  explicit InterruptListener(std::function<void(Interrupt)> handler);
  // Waits for a running call of the handler, then gives the calling thread its earlier mask.
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
