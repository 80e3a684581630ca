#pragma once
// Console notes: remarks for whoever runs the program (a platform tweak skipped, a network
// error, a thread that failed), kept out of the session log and the page. Each composition root
// hands its modules the sink of its own console: the window's is standard output (the console
// log file of an installed build), the command line's standard error, as its standard output
// carries the command's result alone.
#include <string>

#include "common/types.h"

namespace orvane {

// Writes the line and a line end to standard output, flushed: the sink of a module built
// without one.
void standard_output_console(const std::string& line);

// The note on `console`, or on standard output when none was handed in.
void console_note(const ConsoleFn& console, const std::string& line);

}  // namespace orvane
