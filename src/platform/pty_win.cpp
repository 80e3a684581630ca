// Port pairs on Windows, which has no pseudo-terminals: two byte queues in the process. The
// slave path names the pair in a registry of the process, where the serial layer finds it; the
// program's code opens and uses it as any serial port (the simulated device and the tests'
// scripted peers). Other processes cannot see it.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/port_pair_win.h"
#include "platform/pty.h"

namespace orvane {

// One pair's two directions. Its lock guards everything.
struct PairState {
  std::mutex m;
  std::condition_variable cv;
  std::string to_slave;
  std::string to_master;
  bool closed = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Bytes one direction holds before a writer waits, as a terminal's buffer would.
constexpr std::size_t PAIR_CAPACITY = 64 * 1024;

// Appends all of `data` to `queue`, waiting for room while the reader takes its bytes; false
// when the pair closes, `stop` says so or `until` passes first (part may have been written).
bool put(std::unique_lock<std::mutex>& lk, PairState& s, std::string& queue, std::string_view data,
         std::optional<Clock::time_point> until, const std::function<bool()>& stop) {
  while (!data.empty()) {
    auto room = [&] { return queue.size() < PAIR_CAPACITY || s.closed || stop(); };
    const bool ok = until ? s.cv.wait_until(lk, *until, room) : (s.cv.wait(lk, room), true);
    if (!ok || s.closed || stop()) return false;
    const std::size_t n = std::min(data.size(), PAIR_CAPACITY - queue.size());
    queue.append(data.substr(0, n));
    data.remove_prefix(n);
    s.cv.notify_all();
  }
  return true;
}

std::mutex g_registry_m;
std::map<std::string, std::weak_ptr<PairState>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<PairState>>();  // never destroyed
  return *r;
}

// Takes up to `max` bytes from `queue`, waiting until some are there, `until` passes (none: no
// limit), or `stop` says so. Called with the pair's lock held.
std::string take(std::unique_lock<std::mutex>& lk, PairState& s, std::string& queue,
                 std::size_t max, std::optional<Clock::time_point> until,
                 const std::function<bool()>& stop) {
  auto ready = [&] { return !queue.empty() || s.closed || stop(); };
  if (until)
    s.cv.wait_until(lk, *until, ready);
  else
    s.cv.wait(lk, ready);
  const std::size_t n = std::min(max, queue.size());
  std::string out = queue.substr(0, n);
  queue.erase(0, n);
  if (n > 0) s.cv.notify_all();  // room for a waiting writer
  return out;
}

class PairSlave final : public SerialPort {
 public:
  PairSlave(std::string path, std::shared_ptr<PairState> s, const SerialSettings& settings)
      : path_(std::move(path)), s_(std::move(s)) {
    set_read_timeout(settings.read_timeout);
    write_timeout_ms_ =
        settings.write_timeout ? std::max<long long>(0, settings.write_timeout->count()) : -1;
  }

  const std::string& path() const override { return path_; }
  bool is_open() const override { return !closed_.load(); }

  std::size_t bytes_waiting() override {
    std::lock_guard lk(s_->m);
    check_locked("query");
    return s_->to_slave.size();
  }

  std::string read(std::size_t max) override {
    std::unique_lock lk(s_->m);
    check_locked("read");
    const std::uint64_t gen = cancel_gen_;
    const long long ms = read_timeout_ms_.load();
    std::optional<Clock::time_point> until;
    if (ms >= 0) until = Clock::now() + std::chrono::milliseconds(ms);
    std::string out;
    while (out.size() < max) {
      out += take(lk, *s_, s_->to_slave, max - out.size(), until,
                  [&] { return cancel_gen_ != gen || closed_.load(); });
      if (closed_.load()) {
        if (!out.empty()) return out;
        throw SerialError("port closed during read: " + path_);
      }
      if (s_->closed && s_->to_slave.empty()) {
        if (!out.empty()) return out;
        throw SerialError("device disconnected: " + path_, EIO);
      }
      if (cancel_gen_ != gen || (until && Clock::now() >= *until)) break;
    }
    return out;
  }

  void write(std::string_view data) override {
    std::unique_lock lk(s_->m);
    check_locked("write");
    const long long ms = write_timeout_ms_.load();
    std::optional<Clock::time_point> until;
    if (ms >= 0) until = Clock::now() + std::chrono::milliseconds(ms);
    if (put(lk, *s_, s_->to_master, data, until, [&] { return closed_.load(); })) return;
    if (closed_.load()) throw SerialError("port closed during write: " + path_);
    if (s_->closed) throw SerialError("write failed on " + path_ + ": device disconnected", EIO);
    throw SerialError("write timeout on " + path_);
  }

  void cancel_read() override {
    {
      std::lock_guard lk(s_->m);
      ++cancel_gen_;
    }
    s_->cv.notify_all();
  }

  // A pair has no line speed.
  void set_baud(int baud) override {
    if (baud <= 0) throw SerialError("unsupported baud rate " + std::to_string(baud), EINVAL);
  }

  void set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    read_timeout_ms_ = t ? std::max<long long>(0, t->count()) : -1;
  }

  void close() override {
    {
      std::lock_guard lk(s_->m);
      closed_ = true;
    }
    s_->cv.notify_all();
  }

 private:
  void check_locked(const char* what) {
    if (closed_.load()) throw SerialError("port is not open: " + path_);
    if (s_->closed)
      throw SerialError(std::string(what) + " failed on " + path_ + ": device disconnected", EIO);
  }

  const std::string path_;
  std::shared_ptr<PairState> s_;
  std::atomic<bool> closed_{false};
  std::atomic<long long> read_timeout_ms_{-1};
  std::atomic<long long> write_timeout_ms_{-1};
  std::uint64_t cancel_gen_ = 0;  // under the pair's lock
};

}  // namespace

struct PtyPair::Impl {
  std::shared_ptr<PairState> s = std::make_shared<PairState>();
};

PtyPair::PtyPair() : impl_(std::make_unique<Impl>()) {
  static std::atomic<unsigned> serial{0};
  slave_path_ = "\\\\.\\orvane-pair-" + std::to_string(serial.fetch_add(1) + 1);
  std::lock_guard lk(g_registry_m);
  registry()[slave_path_] = impl_->s;
}

PtyPair::~PtyPair() {
  close();
  std::lock_guard lk(g_registry_m);
  registry().erase(slave_path_);
}

std::optional<std::string> PtyPair::read(std::size_t max, std::chrono::milliseconds timeout) {
  PairState& s = *impl_->s;
  std::unique_lock lk(s.m);
  if (s.closed) return std::nullopt;
  std::string out = take(lk, s, s.to_master, max, Clock::now() + timeout, [] { return false; });
  if (out.empty() && s.closed) return std::nullopt;
  return out;
}

bool PtyPair::write(std::string_view data, std::optional<std::chrono::milliseconds> timeout) {
  PairState& s = *impl_->s;
  std::unique_lock lk(s.m);
  std::optional<Clock::time_point> until;
  if (timeout) until = Clock::now() + *timeout;
  return put(lk, s, s.to_slave, data, until, [] { return false; });
}

void PtyPair::close() {
  PairState& s = *impl_->s;
  {
    std::lock_guard lk(s.m);
    s.closed = true;
  }
  s.cv.notify_all();
}

namespace win {

std::unique_ptr<SerialPort> open_pair_slave(const std::string& path, const SerialSettings& s) {
  std::shared_ptr<PairState> state;
  {
    std::lock_guard lk(g_registry_m);
    auto it = registry().find(path);
    if (it == registry().end()) return nullptr;
    state = it->second.lock();
  }
  if (!state) return nullptr;
  {
    std::lock_guard lk(state->m);
    if (state->closed) throw SerialError("could not open port " + path + ": device gone", ENXIO);
    state->to_slave.clear();  // input from before the open belongs to an earlier session
  }
  auto port = std::make_unique<PairSlave>(path, std::move(state), s);
  port->set_baud(s.baud);
  return port;
}

}  // namespace win
}  // namespace orvane
