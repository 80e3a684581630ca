/*
 * Implements the pseudo-terminal pair with a POSIX master and slave. The constructor opens and
 * unlocks the master, opens the slave itself, sets it raw, and hands the non-blocking master to a
 * WakeableFd. read and write take a lease on that descriptor and try the system call. On EAGAIN
 * they wait on the WakeableFd until the descriptor is ready, the deadline passes or the pair is
 * closed. close shuts the WakeableFd first, ending pending waits, then closes the held slave
 * descriptor under its own lock.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "platform/pty.h"
#include "platform/wakeable_fd_posix.h"

namespace orvane {
namespace {

using posix::errno_text;
using posix::WakeableFd;

// Reads errno when it is called, so it must come straight after the failing call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("pseudo-terminal: " + what + ": " + errno_text(errno));
}

// Linux uses the reentrant ptsname_r. Elsewhere ptsname's shared buffer is copied into the
// returned string while the local mutex is held, which only orders callers of this function.
std::string slave_name(int master) {
#if defined(__linux__)
  char buf[128];
  if (::ptsname_r(master, buf, sizeof buf) != 0) fail("ptsname");
  return buf;
#else
  static std::mutex m;  // ptsname returns a static buffer
  std::lock_guard lk(m);
  const char* name = ::ptsname(master);
  if (!name) fail("ptsname");
  return name;
#endif
}

}  // namespace

struct PtyPair::Impl {
  int keep_slave_fd = -1;  // held open so the master survives the program closing its side
  std::unique_ptr<WakeableFd> master;  // owns the master descriptor
  // Lets only one caller close keep_slave_fd when close runs from the destructor and another
  // thread at once.
  std::mutex close_m;
};

// grantpt and unlockpt must come before the slave can be opened. Opening the slave here lets the
// raw termios be set before any program opens the path. Any failure closes whatever descriptors
// are open and rethrows.
PtyPair::PtyPair() : impl_(std::make_unique<Impl>()) {
#if defined(__linux__)
  // Close-on-exec from the start: a child spawned by another thread meanwhile never inherits it.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
#else
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
#endif
  if (master < 0) fail("posix_openpt");
  try {
    if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
    if (::grantpt(master) != 0) fail("grantpt");
    if (::unlockpt(master) != 0) fail("unlockpt");
    slave_path_ = slave_name(master);
    impl_->keep_slave_fd = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (impl_->keep_slave_fd < 0) fail("open " + slave_path_);
    termios t{};
    if (::tcgetattr(impl_->keep_slave_fd, &t) != 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(impl_->keep_slave_fd, TCSANOW, &t) != 0) fail("tcsetattr");
    // Only the master is non-blocking, so read and write get EAGAIN instead of blocking and then
    // go to the wakeable wait.
    if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  } catch (...) {
    if (impl_->keep_slave_fd >= 0) ::close(impl_->keep_slave_fd);
    ::close(master);
    throw;
  }
  impl_->master = std::make_unique<WakeableFd>(master);  // closes `master` itself if it throws
}

PtyPair::~PtyPair() {
  close();
}

// The deadline is fixed once, so retries after a wake share the one time-out. For example, timeout
// 50 ms with nothing arriving returns an empty string after about 50 ms. A cancelled wait also
// returns empty, while a read of 0 bytes or a hard error returns nullopt.
std::optional<std::string> PtyPair::read(std::size_t max, std::chrono::milliseconds timeout) {
  auto lease = impl_->master->lease();
  if (!lease) return std::nullopt;
  auto deadline = WakeableFd::Clock::now() + timeout;
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::read(lease->fd(), buf.data(), max);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return std::nullopt;
    switch (impl_->master->wait(*lease, POLLIN, deadline, false)) {
      case WakeableFd::Wait::ready:
        break;
      case WakeableFd::Wait::timeout:
      case WakeableFd::Wait::cancelled:
        return std::string();
      case WakeableFd::Wait::closed:
        return std::nullopt;
    }
  }
}

// A short write drops the written prefix and loops. A cancelled wait retries instead of ending,
// unlike read. With no timeout the deadline stays empty and the wait has no limit.
bool PtyPair::write(std::string_view data, std::optional<std::chrono::milliseconds> timeout) {
  auto lease = impl_->master->lease();
  if (!lease) return false;
  std::optional<WakeableFd::Clock::time_point> deadline;
  if (timeout) deadline = WakeableFd::Clock::now() + *timeout;
  while (!data.empty()) {
    ssize_t n = ::write(lease->fd(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    switch (impl_->master->wait(*lease, POLLOUT, deadline, false)) {
      case WakeableFd::Wait::ready:
      case WakeableFd::Wait::cancelled:
        break;
      case WakeableFd::Wait::timeout:
      case WakeableFd::Wait::closed:
        return false;
    }
  }
  return true;
}

// The master is closed first so pending reads and writes end before the slave side hangs up.
void PtyPair::close() {
  impl_->master->close();
  std::lock_guard lk(impl_->close_m);
  if (impl_->keep_slave_fd >= 0) {
    ::close(impl_->keep_slave_fd);
    impl_->keep_slave_fd = -1;
  }
}

}  // namespace orvane
