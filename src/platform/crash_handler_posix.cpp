#include "platform/crash_handler_posix.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "platform/crash_handler.h"

namespace orvane {

namespace {

// Everything below the install function runs inside signal handlers: only async-signal-safe
// calls (write, clock_gettime, sigaction, raise, the system's thread calls of
// crash_handler_posix.h) and the pre-loaded backtrace.

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr int MAX_FRAMES = 64;
// All other threads answer in parallel, one writer at a time; the bounds keep a thread that
// blocks the request signal, or stalls while writing, from holding the dying process.
constexpr long WRITER_WAIT_NS = 3'000'000'000;

std::atomic<int> g_fd{-1};
std::atomic<long> g_crashing_tid{0};     // the thread that writes the report; 0 = no crash yet
std::atomic<bool> g_writer_busy{false};  // one thread writes its trace at a time
std::atomic<int> g_peers_done{0};
std::atomic<long> g_peers_wait_ns{0};
int g_dump_signal = 0;  // the signal that asks a thread for its own trace

void put(const char* s, std::size_t n) {
  int fd = g_fd.load();
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put(const char* s) {
  put(s, std::strlen(s));
}

void put_num(long v) {
  char buf[24];
  int i = sizeof buf;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (neg) buf[--i] = '-';
  put(buf + i, sizeof buf - i);
}

void put_trace(long tid, const char* note) {
  put("\nThread ");
  put_num(tid);
  put(note);
  put(":\n");
  void* frames[MAX_FRAMES];
  int n = ::backtrace(frames, MAX_FRAMES);
  ::backtrace_symbols_fd(frames, n, g_fd.load());
}

long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
  }
  return "signal";
}

void pause_briefly() {
  timespec pause{0, 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// Takes the writer slot, giving up after a bound so a stuck writer cannot hang the crash.
bool lock_writer() {
  long deadline = now_ns() + WRITER_WAIT_NS;
  bool expected = false;
  while (!g_writer_busy.compare_exchange_weak(expected, true)) {
    expected = false;
    if (now_ns() > deadline) return false;
    pause_briefly();
  }
  return true;
}

void unlock_writer() {
  g_writer_busy.store(false);
}

// A peer thread, asked by the crashing one, writes its own trace.
void on_dump_request(int, siginfo_t*, void*) {
  int saved_errno = errno;
  long self = crash_detail::current_thread_id();
  long crashing = g_crashing_tid.load();
  if (crashing != 0 && crashing != self) {
    if (lock_writer()) {
      put_trace(self, "");
      unlock_writer();
    }
    g_peers_done.fetch_add(1);
  }
  errno = saved_errno;
}

// Asks every other thread for its trace and waits, within one bound, for their answers.
void dump_peers(long self) {
  const int asked = crash_detail::signal_other_threads(g_dump_signal, self);
  if (asked < 0) {
    put("(other threads unavailable)\n");
    return;
  }
  long deadline = now_ns() + g_peers_wait_ns.load();
  while (g_peers_done.load() < asked && now_ns() < deadline) pause_briefly();
  int missing = asked - g_peers_done.load();
  if (missing > 0 && lock_writer()) {
    put("\n(");
    put_num(missing);
    put(" thread(s) did not answer)\n");
    unlock_writer();
  }
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  long self = crash_detail::current_thread_id();
  long expected = 0;
  if (!g_crashing_tid.compare_exchange_strong(expected, self)) {
    // Another thread is already writing the report and will end the process; a second fault
    // on the reporting thread itself falls back to the default action.
    if (expected == self) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      return;
    }
    for (;;) {
      timespec pause{1, 0};
      ::nanosleep(&pause, nullptr);
    }
  }
  put("\nFatal signal ");
  put_num(sig);
  put(" (");
  put(signal_name(sig));
  put(")\n");
  dump_peers(self);
  if (lock_writer()) put_trace(self, " (crashed)");
  // Die of the same signal so the exit status tells what happened.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

std::string session_line() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return "\n──── session " + std::string(stamp, n) + " ────\n";
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

bool install_crash_handler(const std::filesystem::path& logs_dir, CrashTraceTiming timing) {
  static std::atomic<bool> installed{false};
  if (installed.load()) return true;
  try {
    std::filesystem::create_directories(logs_dir);
    std::filesystem::path file = logs_dir / "crash_traceback.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    }
    std::string line = session_line();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + file.string());
    }
    g_fd.store(fd);

    // backtrace() loads its unwinder on first use, which allocates: do it now, not in a handler.
    void* warm[2];
    ::backtrace(warm, 2);

    // An alternate stack lets the handler run after a stack overflow of this thread.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    check(::sigaltstack(&ss, nullptr), "sigaltstack");

    g_peers_wait_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timing.peers_wait).count());
    g_dump_signal = crash_detail::dump_request_signal();
    struct sigaction dump {};
    dump.sa_sigaction = on_dump_request;
    dump.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&dump.sa_mask);
    check(::sigaction(g_dump_signal, &dump, nullptr), "sigaction");

    struct sigaction fatal {};
    fatal.sa_sigaction = on_fatal_signal;
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&fatal.sa_mask);
    for (int sig : FATAL_SIGNALS) check(::sigaction(sig, &fatal, nullptr), "sigaction");
    installed.store(true);
    return true;
  } catch (const std::exception& e) {
    std::string note = std::string("(crash traceback disabled: ") + e.what() + " )\n";
    std::fputs(note.c_str(), stdout);
    std::fflush(stdout);
    return false;
  }
}

}  // namespace orvane
