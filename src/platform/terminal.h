#pragma once
// The process's standard streams, for a command-line front-end.
#include <cstdio>

namespace orvane {

// At start, before anything is written: console text is UTF-8 and the terminal's escape
// sequences work; on Windows a character the console cannot show is replaced instead of failing,
// and the standard outputs write LF line ends as they are (no CR added). Nothing to do elsewhere.
void prepare_console();

bool stdout_is_terminal();
bool stdin_is_terminal();

// Keeps standard output for the command line's own lines: returns a stream on it, and points
// file descriptor 1 at standard error, so that console notes and child processes never mix with
// those lines. Null (and nothing changed) when it cannot.
std::FILE* reserve_stdout();

}  // namespace orvane
