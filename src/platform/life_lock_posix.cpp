// flock(2): the lock belongs to the open file description, so the kernel releases it when the
// holder's last descriptor closes, which its death does. A probe takes a shared lock for an
// instant and never disturbs the holder's exclusive one.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/life_lock.h"

namespace orvane {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

int lock(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

LifeLock::LifeLock(std::filesystem::path file) : file_(std::move(file)) {
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd_ < 0) fail("cannot create", file_);
  if (lock(fd_, LOCK_EX | LOCK_NB) < 0) {
    const int err = errno;
    ::close(fd_);
    errno = err;
    fail(err == EWOULDBLOCK ? "another process holds" : "cannot lock", file_);
  }
#ifdef F_OFD_SETLK
  // The same hold as a byte-range lock of the open file description, which Wine's programs see
  // (their file locks are the system's byte-range locks, blind to flock). Best effort: the flock
  // above is the lock of this program's own probes.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ::fcntl(fd_, F_OFD_SETLK, &whole);
#endif
}

LifeLock::~LifeLock() {
  ::unlink(file_.c_str());
  ::close(fd_);
}

bool life_lock_held(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fail("cannot open", file);
  }
  const int r = lock(fd, LOCK_SH | LOCK_NB);
  const int err = errno;
  ::close(fd);  // also lets a shared lock taken here go
  if (r == 0) return false;
  errno = err;
  if (err == EWOULDBLOCK) return true;
  fail("cannot test the lock of", file);
}

}  // namespace orvane
