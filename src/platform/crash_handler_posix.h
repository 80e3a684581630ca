#pragma once
// The system's part of the POSIX crash trace (crash_handler_linux.cpp, crash_handler_mac.cpp):
// who the calling thread is, and how every other thread is asked for its own trace. All three
// run inside signal handlers: async-signal-safe calls only, no allocation.

namespace orvane::crash_detail {

// The calling thread's id, as the system's tools show it.
long current_thread_id();

// The signal that asks a thread for its trace; the program uses it for nothing else.
int dump_request_signal();

// Sends `sig` to every thread of the process but `self` (the caller): the number of threads
// asked, or -1 when the threads cannot be listed.
int signal_other_threads(int sig, long self);

}  // namespace orvane::crash_detail
