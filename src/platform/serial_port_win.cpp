// Serial ports on Windows: overlapped I/O, so that one thread can read while another writes,
// each wait has its own limit, and cancel_read() or close() from another thread ends a pending
// read at once. RTS and DTR are held inactive on every configuration (see serial_port.h).
//
// Read time-outs are the program's own: the port is set to complete a read as soon as one byte
// is there (interval and multiplier MAXDWORD), and a read that is still pending at the deadline
// is cancelled.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/port_pair_win.h"
#include "platform/serial_port.h"
#include "platform/win32_util_win.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using win::errno_of;
using win::error_text;
using win::Handle;

constexpr long long NO_TIMEOUT = -1;
constexpr DWORD READ_CHUNK = 4096;

long long to_ms(std::optional<std::chrono::milliseconds> t) {
  return t ? std::max<long long>(0, t->count()) : NO_TIMEOUT;
}

// "COM7" as the device name CreateFile takes ("\\.\COM7", also for COM10 and above); any other
// path (a device path, or a Unix path that Wine opens) as it is.
std::wstring device_name(const std::string& path) {
  bool com = path.size() > 3 && (path[0] == 'C' || path[0] == 'c') &&
             (path[1] == 'O' || path[1] == 'o') && (path[2] == 'M' || path[2] == 'm');
  for (std::size_t i = 3; com && i < path.size(); ++i) {
    com = std::isdigit(static_cast<unsigned char>(path[i])) != 0;
  }
  return win::widen(com ? "\\\\.\\" + path : path);
}

class WinSerialPort final : public SerialPort {
 public:
  WinSerialPort(std::string path, Handle h, const SerialSettings& s)
      : path_(std::move(path)),
        h_(std::move(h)),
        read_timeout_ms_(to_ms(s.read_timeout)),
        write_timeout_ms_(to_ms(s.write_timeout)) {}

  ~WinSerialPort() override { close(); }

  // 8N1 at `baud`, no flow control, RTS and DTR not asserted; throws SerialError.
  void configure(int baud) {
    Use use(*this);
    if (baud <= 0) throw SerialError("unsupported baud rate " + std::to_string(baud), EINVAL);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h_.get(), &dcb)) fail("could not configure port " + path_);
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(h_.get(), &dcb)) fail("could not configure port " + path_);
  }

  void prepare() {
    Use use(*this);
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = MAXDWORD - 1;  // the read's own deadline cancels it
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 0;
    if (!::SetCommTimeouts(h_.get(), &t)) fail("could not configure port " + path_);
    // Input that arrived before the open belongs to an earlier session.
    ::PurgeComm(h_.get(), PURGE_RXCLEAR | PURGE_RXABORT);
  }

  const std::string& path() const override { return path_; }
  bool is_open() const override { return !closing_.load(); }

  std::size_t bytes_waiting() override {
    Use use(*this);
    DWORD errors = 0;
    COMSTAT st{};
    if (!::ClearCommError(h_.get(), &errors, &st)) fail("could not query port " + path_);
    return st.cbInQue;
  }

  std::string read(std::size_t max) override {
    Use use(*this);
    const std::uint64_t gen = cancel_gen_.load();
    const long long ms = read_timeout_ms_.load();
    const std::optional<Clock::time_point> deadline =
        ms == NO_TIMEOUT
            ? std::nullopt
            : std::optional<Clock::time_point>(Clock::now() + std::chrono::milliseconds(ms));
    std::string out;
    while (out.size() < max) {
      char buf[READ_CHUNK];
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, max - out.size()));
      DWORD got = 0;
      const Io io =
          transfer([&](OVERLAPPED* ov) { return ::ReadFile(h_.get(), buf, want, nullptr, ov); },
                   deadline, gen, &got);
      out.append(buf, got);
      switch (io) {
        case Io::done:
          if (got == 0) {
            // The port completes a read with nothing only when its line is gone.
            if (!out.empty()) return out;
            throw SerialError("device disconnected: " + path_, EIO);
          }
          continue;
        case Io::timeout:
        case Io::cancelled:
          return out;
        case Io::closed:
          if (!out.empty()) return out;
          throw SerialError("port closed during read: " + path_);
        case Io::failed:
          if (!out.empty()) return out;
          throw SerialError("read failed on " + path_ + ": " + error_text(last_error_),
                            errno_of(last_error_));
      }
    }
    return out;
  }

  void write(std::string_view data) override {
    Use use(*this);
    const long long ms = write_timeout_ms_.load();
    const std::optional<Clock::time_point> deadline =
        ms == NO_TIMEOUT
            ? std::nullopt
            : std::optional<Clock::time_point>(Clock::now() + std::chrono::milliseconds(ms));
    while (!data.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      DWORD put = 0;
      const Io io = transfer(
          [&](OVERLAPPED* ov) { return ::WriteFile(h_.get(), data.data(), want, nullptr, ov); },
          deadline, std::nullopt, &put);
      data.remove_prefix(put);
      switch (io) {
        case Io::done:
        case Io::cancelled:
          continue;
        case Io::timeout:
          throw SerialError("write timeout on " + path_);
        case Io::closed:
          throw SerialError("port closed during write: " + path_);
        case Io::failed:
          throw SerialError("write failed on " + path_ + ": " + error_text(last_error_),
                            errno_of(last_error_));
      }
    }
  }

  void cancel_read() override {
    std::lock_guard lk(m_);
    ++cancel_gen_;
    for (OVERLAPPED* ov : reads_) ::CancelIoEx(h_.get(), ov);
  }

  void set_baud(int baud) override { configure(baud); }

  void set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    read_timeout_ms_ = to_ms(t);
  }

  void close() override {
    std::unique_lock lk(m_);
    if (!closing_.exchange(true)) {
      // Ends every pending read and write of the port, whoever started it.
      ::CancelIoEx(h_.get(), nullptr);
    }
    cv_.wait(lk, [&] { return users_ == 0; });
    h_.reset();
  }

 private:
  enum class Io { done, timeout, cancelled, closed, failed };

  // Keeps the handle open while a call uses it.
  class Use {
   public:
    explicit Use(WinSerialPort& p) : p_(p) {
      std::lock_guard lk(p_.m_);
      if (p_.closing_.load()) throw SerialError("port is not open: " + p_.path_);
      ++p_.users_;
    }
    ~Use() {
      std::lock_guard lk(p_.m_);
      if (--p_.users_ == 0) p_.cv_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    WinSerialPort& p_;
  };

  // Starts one overlapped read or write and waits for it until `deadline`. A read (with a
  // cancel generation) also ends when cancel_read() is called after it began.
  template <class Start>
  Io transfer(Start start, std::optional<Clock::time_point> deadline,
              std::optional<std::uint64_t> read_gen, DWORD* count) {
    *count = 0;
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
      last_error_ = ::GetLastError();
      return Io::failed;
    }
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    {
      std::lock_guard lk(m_);
      if (closing_.load()) return Io::closed;
      if (read_gen && *read_gen != cancel_gen_.load()) return Io::cancelled;
      if (read_gen) reads_.insert(&ov);
    }
    struct Unlist {
      WinSerialPort& p;
      OVERLAPPED* ov;
      bool on;
      ~Unlist() {
        if (!on) return;
        std::lock_guard lk(p.m_);
        p.reads_.erase(ov);
      }
    } unlist{*this, &ov, read_gen.has_value()};

    bool timed_out = false;
    if (!start(&ov)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) {
        last_error_ = err;
        return closing_.load() ? Io::closed : Io::failed;
      }
      DWORD wait_ms = INFINITE;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
      }
      if (::WaitForSingleObject(ov.hEvent, wait_ms) == WAIT_TIMEOUT) {
        timed_out = true;
        ::CancelIoEx(h_.get(), &ov);
      }
    }
    // Collects the result, also of a cancelled transfer (which may still have moved bytes).
    if (!::GetOverlappedResult(h_.get(), &ov, count, TRUE)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_OPERATION_ABORTED) {
        last_error_ = err;
        return closing_.load() ? Io::closed : Io::failed;
      }
    }
    if (closing_.load()) return Io::closed;
    if (timed_out) return Io::timeout;
    if (read_gen && *read_gen != cancel_gen_.load()) return Io::cancelled;
    return Io::done;
  }

  [[noreturn]] static void fail(const std::string& what) {
    const DWORD err = ::GetLastError();
    throw SerialError(what + ": " + error_text(err), errno_of(err));
  }

  const std::string path_;
  Handle h_;
  std::atomic<long long> read_timeout_ms_;
  std::atomic<long long> write_timeout_ms_;
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> cancel_gen_{0};
  // The error of the last failed transfer on the calling thread's transfer (read it at once).
  thread_local static DWORD last_error_;

  std::mutex m_;  // guards users_ and reads_
  std::condition_variable cv_;
  int users_ = 0;
  std::set<OVERLAPPED*> reads_;
};

thread_local DWORD WinSerialPort::last_error_ = 0;

}  // namespace

bool serial_baud_settable(int baud) {
  // The USB serial drivers take any positive rate.
  return baud > 0;
}

std::string port_permission_advice(const std::string& path) {
  return "Windows lets one program at a time open " + path +
         ": close the program that has it open (a serial terminal, the Arduino IDE, Orvane "
         "Control), then unplug the device and plug it in again.";
}

std::unique_ptr<SerialPort> open_real_serial_port(const std::string& path,
                                                  const SerialSettings& s) {
  if (auto pair = win::open_pair_slave(path, s)) return pair;
  Handle h(::CreateFileW(device_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    std::string what = "could not open port " + path + ": " + error_text(err);
    if (err == ERROR_ACCESS_DENIED) what += ". " + port_permission_advice(path);
    throw SerialError(what, errno_of(err));
  }
  auto port = std::make_unique<WinSerialPort>(path, std::move(h), s);
  port->configure(s.baud);
  port->prepare();
  return port;
}

}  // namespace orvane
