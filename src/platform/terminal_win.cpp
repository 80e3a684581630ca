#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/terminal.h"

namespace orvane {
namespace {

void enable_escapes(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
    ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
  }
}

}  // namespace

void prepare_console() {
  // UTF-8 in and out: the console converts, and shows what its font lacks as a replacement
  // character rather than failing the write.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  enable_escapes(STD_OUTPUT_HANDLE);
  enable_escapes(STD_ERROR_HANDLE);
  // Lines end in LF as written: a "--json" reader on the other end of a pipe gets what it
  // would get on any other system.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

bool stdout_is_terminal() {
  return ::_isatty(1) != 0;
}

bool stdin_is_terminal() {
  return ::_isatty(0) != 0;
}

std::FILE* reserve_stdout() {
  std::fflush(stdout);
  const int kept = ::_dup(1);
  if (kept < 0) return nullptr;
  ::_setmode(kept, _O_BINARY);
  std::FILE* out = ::_fdopen(kept, "wb");
  if (out == nullptr) {
    ::_close(kept);
    return nullptr;
  }
  // Also makes standard error the process's standard output handle, which children are given.
  if (::_dup2(2, 1) != 0) {
    std::fclose(out);
    return nullptr;
  }
  return out;
}

}  // namespace orvane
