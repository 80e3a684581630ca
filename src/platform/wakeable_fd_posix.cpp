/*
 * Implements WakeableFd with one mutex guarding a lease count, a waiter count, a cancel generation
 * and the closing flags. A user takes a lease, calls wait() with it and drops it. cancel() raises
 * the generation. close() marks closing, writes a byte into a nonblocking self-pipe so that
 * threads in poll() wake, waits for the lease count to reach zero, and only then closes the
 * descriptor.
 */
#include "platform/wakeable_fd_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvane::posix {
namespace {

// While another waiter still has to see a wake byte, a waiter that is not concerned by it
// watches only its descriptor, in slices this short.
constexpr int STALE_WAKE_SLICE_MS = 5;

void make_pipe(int fds[2]) {
#if defined(__linux__)
  // Both ends are close-on-exec, so children never inherit them. They are also nonblocking, so
  // draining stops at an empty pipe and a write into a full pipe fails instead of blocking under
  // the mutex.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
#else
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
#endif
}

}  // namespace

std::string errno_text(int err) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

WakeableFd::WakeableFd(int fd) : fd_(fd) {
  int p[2];
  try {
    make_pipe(p);
  } catch (...) {
    ::close(fd);
    throw;
  }
  wake_r_ = p[0];
  wake_w_ = p[1];
}

WakeableFd::~WakeableFd() {
  close();
  ::close(wake_r_);
  ::close(wake_w_);
}

WakeableFd::Lease::~Lease() {
  if (owner_) owner_->release();
}

int WakeableFd::Lease::fd() const {
  return owner_->fd_;
}

std::optional<WakeableFd::Lease> WakeableFd::lease() {
  std::lock_guard lk(m_);
  if (closing_) return std::nullopt;
  ++users_;
  return Lease(this, gen_);
}

void WakeableFd::release() {
  std::lock_guard lk(m_);
  if (--users_ == 0) cv_.notify_all();
}

bool WakeableFd::is_open() const {
  std::lock_guard lk(m_);
  return !closing_;
}

void WakeableFd::drain_wake_locked() {
  char buf[64];
  while (::read(wake_r_, buf, sizeof buf) > 0) {
  }
}

WakeableFd::Wait WakeableFd::wait(const Lease& lease, short events,
                                  std::optional<Clock::time_point> deadline, bool cancellable,
                                  short* revents) {
  {
    std::lock_guard lk(m_);
    if (closing_) return Wait::closed;
    if (cancellable && gen_ != lease.generation()) return Wait::cancelled;
    ++waiters_;
  }
  struct Leave {
    WakeableFd* self;
    ~Leave() {
      std::lock_guard lk(self->m_);
      --self->waiters_;
    }
  } leave{this};

  bool watch_wake = true;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up, so a deadline 0.2 ms away polls for 1 ms instead of 0 and does not spin.
      // Clamped to 0..2^30 to fit poll's int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (!watch_wake) {
      // The slices keep a waiter that ignores the pipe rechecking cancel and close.
      timeout_ms = timeout_ms < 0 ? STALE_WAKE_SLICE_MS : std::min(timeout_ms, STALE_WAKE_SLICE_MS);
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_r_, POLLIN, 0}};
    int r = ::poll(fds, watch_wake ? 2 : 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    watch_wake = true;
    {
      std::lock_guard lk(m_);
      if (closing_) return Wait::closed;
      if (cancellable && gen_ != lease.generation()) {
        // Only the last waiter empties the pipe; otherwise the byte stays for the others.
        if (waiters_ == 1) drain_wake_locked();
        return Wait::cancelled;
      }
      if (r > 0 && fds[1].revents) {
        // A wake byte meant for someone else (or left over from a cancel whose read is gone).
        if (waiters_ == 1) {
          drain_wake_locked();
        } else {
          watch_wake = false;
        }
      }
    }
    if (r > 0 && fds[0].revents) {
      if (revents) *revents = fds[0].revents;
      return Wait::ready;
    }
    if (deadline && Clock::now() >= *deadline) return Wait::timeout;
  }
}

void WakeableFd::cancel() {
  std::lock_guard lk(m_);
  // The new generation is what ends the waits; the byte only makes blocked waiters look at it.
  ++gen_;
  if (waiters_ > 0) {
    char b = 'c';
    [[maybe_unused]] auto n = ::write(wake_w_, &b, 1);  // a full pipe already wakes everyone
  }
}

void WakeableFd::close() {
  std::unique_lock lk(m_);
  if (closing_) {
    // A second caller waits until the first close has finished, so it also returns with the
    // descriptor closed.
    cv_.wait(lk, [&] { return closed_; });
    return;
  }
  closing_ = true;
  char b = 'x';
  [[maybe_unused]] auto n = ::write(wake_w_, &b, 1);
  cv_.wait(lk, [&] { return users_ == 0; });
  ::close(fd_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace orvane::posix
