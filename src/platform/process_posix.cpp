// Child processes on POSIX systems: posix_spawnp (no shell, argv as is, PATH lookup when the
// name has no slash), standard input from /dev/null, outputs on pipes. Each child leads its own
// process group so that a kill also ends what it started (a script's own children would
// otherwise keep the pipes open after a time-out).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/process_end.h"
#include "platform/wakeable_fd_posix.h"

extern char** environ;

namespace orvane {
namespace {

using posix::errno_text;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long output is still collected once the child is gone but something it started keeps
// the pipes open.
constexpr milliseconds DRAIN_GRACE{1000};
// Longest pause between two looks at a child that has not exited yet.
constexpr milliseconds REAP_POLL_MAX{10};
constexpr std::size_t CHUNK = 4096;

enum class ErrMode { pipe, merge, discard };

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void make_pipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError("pipe: " + errno_text(errno));
#else
  if (::pipe(fds) != 0) throw ProcessStartError("pipe: " + errno_text(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(const std::vector<std::string>& argv, ErrMode err_mode) {
    if (argv.empty() || argv[0].empty()) throw ProcessStartError("could not start: no program");
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    make_pipe(out);
    if (err_mode == ErrMode::pipe) {
      try {
        make_pipe(err);
      } catch (...) {
        close_fd(out[0]);
        close_fd(out[1]);
        throw;
      }
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    switch (err_mode) {
      case ErrMode::pipe:
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        break;
      case ErrMode::merge:
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        break;
      case ErrMode::discard:
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        break;
    }
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The child gets 0, 1 and 2 and nothing else of ours: not the session log, not the serial
    // ports, not the web engine's sockets, nor what a library opened without close-on-exec.
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3); rc != 0) {
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
      throw ProcessStartError("could not start " + argv[0] + ": " + errno_text(rc));
    }
#endif
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
      sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
      close_fd(out[0]);
      close_fd(err[0]);
      throw ProcessStartError("could not start " + argv[0] + ": " + errno_text(rc));
    }
    pid_ = pid;
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~PosixChild() override {
    bool running;
    {
      std::lock_guard lk(m_);
      running = !reaped_;
    }
    if (running) {
      kill();
      wait();
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
  }

  std::optional<std::string> read_stdout(std::size_t max) override {
    return read_fd(out_fd_, max);
  }
  std::optional<std::string> read_stderr(std::size_t max) override {
    return read_fd(err_fd_, max);
  }

  std::optional<int> wait_for(milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    milliseconds pause{1};
    for (;;) {
      if (auto code = try_reap()) return code;
      auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, REAP_POLL_MAX);
    }
  }

  int wait() override {
    if (auto code = try_reap()) return *code;
    // Wait for the exit without reaping, so that kill() never meets a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    for (;;) {
      if (auto code = try_reap()) return *code;
      std::this_thread::sleep_for(REAP_POLL_MAX);  // only when another thread reaps meanwhile
    }
  }

  void kill() override {
    std::lock_guard lk(m_);
    // Once the child is reaped its pid may be reused, but not the id of its process group
    // while something the child started still belongs to it: that is what is left to end.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  int pid() const override {
    return pid_;
  }

  int out_fd() const {
    return out_fd_;
  }
  int err_fd() const {
    return err_fd_;
  }

  std::optional<int> try_reap() {
    std::lock_guard lk(m_);
    if (reaped_) return exit_code_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    reaped_ = true;
    exit_code_ = r == pid_ ? exit_code_of(status) : -1;  // ECHILD: reaped behind our back
    return exit_code_;
  }

 private:
  static std::optional<std::string> read_fd(int fd, std::size_t max) {
    if (fd < 0 || max == 0) return fd < 0 ? std::nullopt : std::optional<std::string>("");
    std::string buf(max, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), max);
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;  // end of stream (or a broken pipe, which ends it too)
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex m_;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace

std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv,
                                            bool merge_stderr) {
  return std::make_unique<PosixChild>(argv, merge_stderr ? ErrMode::merge : ErrMode::pipe);
}

ProcessResult run_process(const std::vector<std::string>& argv, std::optional<milliseconds> timeout,
                          bool capture_stderr) {
  PosixChild child(argv, capture_stderr ? ErrMode::pipe : ErrMode::discard);
  ProcessResult res;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  struct Stream {
    int fd;
    std::string* sink;
    bool open;
  };
  Stream streams[2] = {{child.out_fd(), &res.out, true},
                       {child.err_fd(), &res.err, child.err_fd() >= 0}};
  // Set once the child is gone (or killed); output is then only drained for a short while.
  std::optional<Clock::time_point> ended;
  bool exited = false;
  char buf[CHUNK];

  for (;;) {
    pollfd fds[2];
    Stream* map[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (s.open) {
        fds[n] = {s.fd, POLLIN, 0};
        map[n++] = &s;
      }
    }
    if (n == 0) break;
    auto now = Clock::now();
    if (!exited && !res.timed_out && deadline && now >= *deadline) {
      child.kill();
      res.timed_out = true;
      ended = now;
    }
    if (ended && now - *ended >= DRAIN_GRACE) break;
    milliseconds slice{50};
    if (deadline && !ended) {
      slice = std::min(slice, std::chrono::ceil<milliseconds>(*deadline - now));
    }
    int r = ::poll(fds, n, static_cast<int>(std::max<milliseconds::rep>(0, slice.count())));
    if (r < 0 && errno != EINTR) break;
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        map[i]->sink->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        map[i]->open = false;
      }
    }
    if (!exited && child.try_reap()) {
      exited = true;
      if (!ended) ended = Clock::now();
    }
  }

  return end_of_run(child, res, deadline);
}

}  // namespace orvane
