/*
 * A POSIX terminal needs no console setup; reserve_stdout keeps a copy of descriptor 1 and points
 * 1 at standard error.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace orvane {

void prepare_console() {}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::FILE* reserve_stdout() {
  std::fflush(stdout);
  // F_DUPFD_CLOEXEC puts the copy at 3 or above and keeps it out of child processes.
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return nullptr;
  std::FILE* out = ::fdopen(kept, "w");
  if (out == nullptr) {
    ::close(kept);
    return nullptr;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(out);
    return nullptr;
  }
  return out;
}

}  // namespace orvane
