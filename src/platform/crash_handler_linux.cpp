#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/crash_handler_posix.h"

namespace orvane::crash_detail {

long current_thread_id() {
  return static_cast<long>(::syscall(SYS_gettid));
}

int dump_request_signal() {
  // A real-time signal nobody else in the program uses.
  return SIGRTMIN + 3;
}

int signal_other_threads(int sig, long self) {
  // opendir would allocate: the folder is read with the system call itself.
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const long pid = ::getpid();
  int asked = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Entry {  // struct linux_dirent64
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + off);
      off += e->reclen;
      long tid = 0;
      bool numeric = e->name[0] != '\0';
      for (const char* c = e->name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        tid = tid * 10 + (*c - '0');
      }
      if (!numeric || tid == self) continue;
      if (::syscall(SYS_tgkill, pid, tid, sig) == 0) ++asked;  // else already gone
    }
  }
  ::close(dir);
  return asked;
}

}  // namespace orvane::crash_detail
