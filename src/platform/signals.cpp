#include "platform/signals.h"

namespace orvane {

const char* interrupt_name(Interrupt i) {
  switch (i) {
    case Interrupt::CtrlC:
      return "SIGINT";
    case Interrupt::HangUp:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

// 128 + the signal number (SIGHUP 1, SIGINT 2, SIGTERM 15, the same on every UNIX), as a shell
// reports it; Windows has no such status, and a script there reads the same figures.
int interrupt_exit_status(Interrupt i) {
  switch (i) {
    case Interrupt::CtrlC:
      return 130;
    case Interrupt::HangUp:
      return 129;
    default:
      return 143;
  }
}

}  // namespace orvane
