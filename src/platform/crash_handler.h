#pragma once
// The crash trace file: on a fatal signal (invalid memory access, abort, bus error, illegal
// instruction, floating-point fault) the stack traces of every thread of the process are
// appended to logs/crash_traceback.log, then the process dies of the same signal.
#include <chrono>
#include <filesystem>

namespace orvane {

struct CrashTraceTiming {
  // How long the dying thread waits, in all, for the other threads to write their traces
  // (a thread that blocks signals never answers).
  std::chrono::milliseconds peers_wait{2000};
};

// Opens <logs_dir>/crash_traceback.log for appending (kept open for the life of the process),
// writes the session line and installs the handler. Any failure prints one console note and
// returns false; the program then runs without it. Only the first successful call installs.
bool install_crash_handler(const std::filesystem::path& logs_dir, CrashTraceTiming timing = {});

}  // namespace orvane
