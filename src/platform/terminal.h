#pragma once
// The process's standard streams, for a command-line front-end.
#include <cstdio>

namespace orvane {

bool stdout_is_terminal();
bool stdin_is_terminal();

// Keeps standard output for the command line's own lines: returns a stream on it, and points
// file descriptor 1 at standard error, so that console notes and child processes never mix with
// those lines. Null (and nothing changed) when it cannot.
std::FILE* reserve_stdout();

}  // namespace orvane
