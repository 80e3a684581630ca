// Serial ports on POSIX systems through termios. Real ports and pseudo-terminals alike: raw
// mode, 8N1, no flow control. The descriptor is non-blocking and every wait goes through poll()
// so that cancel_read() and close() from another thread end a pending read at once.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/serial_port.h"
#include "platform/wakeable_fd_posix.h"

namespace orvane {
namespace {

using posix::errno_text;
using posix::WakeableFd;
using Clock = std::chrono::steady_clock;

// Upper bound of one read() call; a larger request is served in several passes of the loop, each
// for at most this many bytes.
constexpr std::size_t READ_BUF = 4096;
// Marks a time-out of "wait forever"; deadline_from() turns it into no deadline, so it must stay a
// value to_ms() never yields for a set time-out.
constexpr long long NO_TIMEOUT = -1;

// A set time-out is clamped at zero, so -5 ms becomes 0 (poll once, do not wait), while nullopt
// becomes NO_TIMEOUT (-1) and means block.
long long to_ms(std::optional<std::chrono::milliseconds> t) {
  return t ? std::max<long long>(0, t->count()) : NO_TIMEOUT;
}

// The deadline is taken once per read or write call, so it bounds the whole call rather than each
// wait inside it.
std::optional<Clock::time_point> deadline_from(long long ms) {
  if (ms == NO_TIMEOUT) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

#if defined(__APPLE__)
// Darwin's speed_t is the rate itself.
std::optional<speed_t> speed_for(int baud) {
  // Any positive rate is handed to the system as is; whether the driver accepts it only shows in
  // tcsetattr.
  if (baud <= 0) return std::nullopt;
  return static_cast<speed_t>(baud);
}
#else
// Only the rates in the table count: 250000, for example, yields nullopt, so configure() throws
// EINVAL and serial_baud_settable(250000) is false.
std::optional<speed_t> speed_for(int baud) {
  struct Row {
    int baud;
    speed_t speed;
  };
  static constexpr Row rows[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& r : rows) {
    if (r.baud == baud) return r.speed;
  }
  return std::nullopt;
}
#endif

// Pseudo-terminal slaves may refuse line speeds on some systems; a speed means nothing there.
bool is_pty_path(const std::string& path) {
  // Matches by prefix only, so "/dev/pts/3" and "/dev/ttys003" both count as pseudo-terminals.
  return path.rfind("/dev/pts/", 0) == 0 || path.rfind("/dev/ttys", 0) == 0;
}

// Every operation first takes a lease on io_ through use(); reads and writes then loop over
// non-blocking system calls and, when the call would block, wait in io_.wait until data moves, the
// deadline passes, or another thread cancels or closes.
class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string path, int fd, const SerialSettings& s)
      : path_(std::move(path)),
        io_(fd),
        read_timeout_ms_(to_ms(s.read_timeout)),
        write_timeout_ms_(to_ms(s.write_timeout)) {}

  // Closes through WakeableFd, so a read still waiting in another thread is woken rather than left
  // on a dead descriptor.
  ~PosixSerialPort() override { io_.close(); }

  // Raw 8N1 at `baud`; throws SerialError.
  void configure(int baud) {
    // The lease is held for the whole set-up, so the descriptor in use cannot be closed under
    // tcsetattr.
    auto lease = use();
    int fd = lease.fd();
    termios t{};
    if (::tcgetattr(fd, &t) != 0) fail("could not configure port " + path_);
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem status lines and CREAD enables the receiver; without CREAD no byte
    // would arrive.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8;
#ifdef CRTSCTS
    // CRTSCTS is not POSIX and is only cleared where the system defines it.
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    // Software flow control is turned off so bytes 0x11 and 0x13 pass through as data instead of
    // pausing the line.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With O_NONBLOCK, VMIN 1 makes an empty read fail with EAGAIN, so a read of 0 bytes only
    // ever means a hung-up line.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The rate is checked before anything is applied, so an unsupported rate leaves the port's
    // current settings untouched.
    auto speed = speed_for(baud);
    if (!speed) throw SerialError("unsupported baud rate " + std::to_string(baud), EINVAL);
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
    // Failure is handled in two steps: errno is saved first, as the pseudo-terminal retry below
    // may change it.
    if (::tcsetattr(fd, TCSANOW, &t) == 0) return;
    int err = errno;
    // On a pseudo-terminal the raw settings are tried again with the line's current speeds, so a
    // pty that refuses the asked rate still gets raw 8N1.
    if (is_pty_path(path_)) {
      termios keep{};
      if (::tcgetattr(fd, &keep) == 0) {
        ::cfsetispeed(&t, ::cfgetispeed(&keep));
        ::cfsetospeed(&t, ::cfgetospeed(&keep));
        if (::tcsetattr(fd, TCSANOW, &t) == 0) return;
      }
    }
    // The error reported is the one from the first tcsetattr, not from the retry.
    throw SerialError("could not configure port " + path_ + ": " + errno_text(err), err);
  }

  // Drops input that the line received before the port was opened (a pseudo-terminal kept open
  // by its device side holds what a previous session left unread).
  void discard_input() {
    auto lease = use();
    if (::tcflush(lease.fd(), TCIFLUSH) != 0) fail("could not configure port " + path_);
  }

  const std::string& path() const override {
    return path_;
  }
  bool is_open() const override {
    return io_.is_open();
  }

  // FIONREAD counts bytes already in the driver's input queue; it does not wait.
  std::size_t bytes_waiting() override {
    auto lease = use();
    int n = 0;
    if (::ioctl(lease.fd(), FIONREAD, &n) != 0) fail("could not query port " + path_);
    return static_cast<std::size_t>(n);
  }

  // Returns as soon as `max` bytes are in, or with fewer on time-out or cancel; read(0) returns
  // empty without touching the descriptor.
  std::string read(std::size_t max) override {
    auto lease = use();
    auto deadline = deadline_from(read_timeout_ms_.load());
    std::string out;
    char buf[READ_BUF];
    while (out.size() < max) {
      // Asks for no more than is still missing, so the result never exceeds `max`.
      ssize_t n = ::read(lease.fd(), buf, std::min(sizeof buf, max - out.size()));
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // EINTR is excluded here, so an interrupted call falls through to the retry below instead of
      // failing.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Device gone (hang-up or I/O error): hand over what came first, fail on the next call.
        if (!out.empty()) return out;
        if (n == 0) throw SerialError("device disconnected: " + path_, EIO);
        fail("read failed on " + path_);
      }
      if (errno == EINTR) continue;
      // Example: with a 1000 ms time-out and 3 of 10 bytes in when the deadline passes, the 3
      // bytes are returned and no error is raised.
      switch (wait(lease, POLLIN, deadline, true)) {
        case WakeableFd::Wait::ready:
          break;
        case WakeableFd::Wait::timeout:
        case WakeableFd::Wait::cancelled:
          return out;
        case WakeableFd::Wait::closed:
          if (!out.empty()) return out;
          throw SerialError("port closed during read: " + path_);
      }
    }
    return out;
  }

  // Blocks the caller until every byte is written; partial writes are resumed from where the
  // system stopped.
  void write(std::string_view data) override {
    auto lease = use();
    auto deadline = deadline_from(write_timeout_ms_.load());
    while (!data.empty()) {
      ssize_t n = ::write(lease.fd(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail("write failed on " + path_);
      // The wait is not cancellable, so cancel_read() never aborts a write; a cancelled result is
      // treated like ready and the write is tried again.
      switch (wait(lease, POLLOUT, deadline, false)) {
        case WakeableFd::Wait::ready:
        case WakeableFd::Wait::cancelled:
          break;
        case WakeableFd::Wait::timeout:
          throw SerialError("write timeout on " + path_);
        case WakeableFd::Wait::closed:
          throw SerialError("port closed during write: " + path_);
      }
    }
  }

  void cancel_read() override {
    io_.cancel();
  }

  void set_baud(int baud) override {
    configure(baud);
  }

  void set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    // Atomic, so a new time-out may be set from another thread and takes effect at the next read's
    // deadline.
    read_timeout_ms_ = to_ms(t);
  }

  void close() override {
    io_.close();
  }

 private:
  // A missing lease means the port was closed; the lease returned keeps the descriptor in use for
  // the caller's operation.
  WakeableFd::Lease use() {
    auto lease = io_.lease();
    if (!lease) throw SerialError("port is not open: " + path_);
    return std::move(*lease);
  }

  WakeableFd::Wait wait(const WakeableFd::Lease& lease, short events,
                        std::optional<Clock::time_point> deadline, bool cancellable) {
    short revents = 0;
    try {
      return io_.wait(lease, events, deadline, cancellable, &revents);
    } catch (const std::system_error& e) {
      // Wait failures surface as SerialError carrying the system error code, so callers catch one
      // exception type for all port faults.
      throw SerialError("wait failed on " + path_ + ": " + errno_text(e.code().value()),
                        e.code().value());
    }
  }

  // errno is captured before the message is built, as the string work could change it.
  [[noreturn]] static void fail(const std::string& what) {
    int err = errno;
    throw SerialError(what + ": " + errno_text(err), err);
  }

  const std::string path_;
  WakeableFd io_;
  std::atomic<long long> read_timeout_ms_;
  std::atomic<long long> write_timeout_ms_;
};

// The name of the group that owns `path`, or "" when it cannot be told.
std::string owning_group(const std::string& path) {
  // Falls back to the numeric group id when the name cannot be looked up; "" only when the file
  // cannot be examined.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::to_string(st.st_gid);
  return found->gr_name;
}

}  // namespace

// Only asks the rate table; it does not touch a port, so a real driver may still refuse a listed
// rate.
bool serial_baud_settable(int baud) {
  return speed_for(baud).has_value();
}

std::string port_permission_advice(const std::string& path) {
  const std::string group = owning_group(path);
  // Without a group name the advice stays general; with one it names the usermod command for that
  // group.
  const std::string join = group.empty() ? "add your user to the group that owns " + path
                                         : "add your user to the group '" + group + "' that owns " +
                                               path + " (sudo usermod -aG " + group +
                                               " $USER, then log out and back in)";
  return "This user may not open " + path +
         ". Install the udev rule of Orvane Updater (70-orvane-updater.rules, which the package "
         "installs), or " +
         join + "; then unplug the device and plug it in again.";
}

std::unique_ptr<SerialPort> open_real_serial_port(const std::string& path,
                                                  const SerialSettings& s) {
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK is
  // what lets every wait go through poll.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::string what = "could not open port " + path + ": " + errno_text(err);
    // Permission errors get the advice appended, so the message tells the user how to gain access.
    if (err == EACCES || err == EPERM) what += ". " + port_permission_advice(path);
    throw SerialError(what, err);
  }
  std::unique_ptr<PosixSerialPort> port;
  try {
    port = std::make_unique<PosixSerialPort>(path, fd, s);
  } catch (const std::system_error& e) {
    throw SerialError("could not open port " + path + ": " + errno_text(e.code().value()),
                      e.code().value());
  }
  // The check comes after the port owns the descriptor, so the throw closes it through the
  // destructor.
  if (!::isatty(fd)) {
    throw SerialError("could not open port " + path + ": " + errno_text(ENOTTY), ENOTTY);
  }
  // Configuration precedes the flush, so input received under the old settings is dropped as well.
  port->configure(s.baud);
  port->discard_input();
  return port;
}

}  // namespace orvane
