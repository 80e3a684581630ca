#include "platform/unplug_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/detached_thread.h"
#include "common/env.h"
#include "common/text.h"

namespace orvane {

struct UnplugSim::State {
  std::function<std::vector<PortInfo>()> real_list;
  std::atomic<bool> installed{false};
  // Set once, with release, after the target was stored; read with acquire by every listing and
  // every read and write.
  std::atomic<bool> unplugged{false};

  mutable std::mutex m;  // guards the fields below
  mutable std::condition_variable cv;
  Options options;
  std::optional<std::string> target;  // chosen once, never changed
  int running = 0;                    // unplug threads not finished
};

namespace {

using State = UnplugSim::State;
using Clock = std::chrono::steady_clock;

std::optional<std::string> target_of(const State& s) {
  std::lock_guard lk(s.m);
  return s.target;
}

bool hides(const State& s, const std::string& path) {
  if (!s.installed.load(std::memory_order_acquire)) return false;
  if (!s.unplugged.load(std::memory_order_acquire)) return false;
  std::lock_guard lk(s.m);
  return s.target && *s.target == path;
}

std::vector<PortInfo> filtered(const State& s) {
  auto ports = s.real_list();
  if (!s.installed.load(std::memory_order_acquire) ||
      !s.unplugged.load(std::memory_order_acquire)) {
    return ports;
  }
  const auto target = target_of(s);
  if (target) std::erase_if(ports, [&](const PortInfo& p) { return p.path == *target; });
  return ports;
}

void sleep_delay(std::chrono::duration<double> d) {
  // In slices: a huge delay must not overflow the clock's tick count.
  constexpr std::chrono::duration<double> SLICE = std::chrono::hours(1);
  while (d.count() > 0) {
    const auto step = std::min(d, SLICE);
    std::this_thread::sleep_for(step);
    d -= step;
  }
}

UnplugSim::Options with_defaults(UnplugSim::Options o) {
  if (!o.pause) o.pause = sleep_delay;
  if (!o.console) o.console = standard_output_console;
  return o;
}

// The first listed port that has a USB vendor id, looked for until the limit runs out.
void search_target(State& s, const UnplugSim::Options& o) {
  const auto deadline = Clock::now() + o.search_limit;
  bool failure_told = false;
  for (;;) {
    try {
      for (const auto& p : filtered(s)) {
        if (!p.vid) continue;
        std::lock_guard lk(s.m);
        if (!s.target) s.target = p.path;
        return;
      }
    } catch (const std::exception& e) {
      if (!failure_told) o.console(std::string("(unplug target search: ") + e.what() + " )");
      failure_told = true;
    }
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(o.search_poll, deadline - now));
  }
}

void unplug_after(const std::shared_ptr<State>& s, const UnplugSim::Options& o, double delay,
                  const std::string& label) {
  try {
    if (!target_of(*s)) search_target(*s, o);
    o.pause(std::chrono::duration<double>(delay));
    const auto target = target_of(*s);
    // Between empty lines, in one call: no other note comes between them.
    o.console("\n>>> UNPLUG_SIM: simulating USB unplug now (" + label +
              ", device=" + target.value_or("(none)") + ")\n");
  } catch (const std::exception& e) {
    // Only the message or the wait can fail here; the unplug itself still happens.
    try {
      o.console(std::string("(unplug message skipped: ") + e.what() + " )");
    } catch (...) {
      // A console that cannot write has nowhere to say so.
    }
  }
  {
    std::lock_guard lk(s->m);
    s->unplugged.store(true, std::memory_order_release);
    --s->running;
  }
  s->cv.notify_all();
}

// Reads and writes of a port the program opened, failing as on a vanished device once the
// unplug fired on this port's path.
class CheckedPort final : public SerialPort {
 public:
  CheckedPort(std::unique_ptr<SerialPort> port, std::shared_ptr<const State> s)
      : port_(std::move(port)), s_(std::move(s)) {}

  const std::string& path() const override { return port_->path(); }
  bool is_open() const override { return port_->is_open(); }
  std::size_t bytes_waiting() override { return port_->bytes_waiting(); }
  std::string read(std::size_t max) override {
    check("read");
    return port_->read(max);
  }
  void write(std::string_view data) override {
    check("write");
    port_->write(data);
  }
  void cancel_read() override { port_->cancel_read(); }
  void set_baud(int baud) override { port_->set_baud(baud); }
  void set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    port_->set_read_timeout(t);
  }
  void close() override { port_->close(); }

 private:
  void check(const char* what) const {
    if (hides(*s_, port_->path())) {
      throw SerialError(
          std::string(what) + " failed on " + port_->path() + ": [Errno 6] Device not configured",
          ENXIO);
    }
  }

  std::unique_ptr<SerialPort> port_;
  std::shared_ptr<const State> s_;
};

}  // namespace

double unplug_delay_seconds(const std::optional<std::string>& text) {
  if (!text) return UNPLUG_DEFAULT_DELAY_S;
  std::string_view v = trim_view(*text);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Read in the C locale whatever the process's; not with std::from_chars, which some standard
  // libraries (Apple's) lack for floating-point numbers.
  double d = 0;
  std::istringstream in{std::string(v)};
  in.imbue(std::locale::classic());
  in >> d;
  const bool whole = !in.fail() && in.peek() == std::char_traits<char>::eof();
  if (v.empty() || !whole || !std::isfinite(d) || d < 0) {
    throw std::invalid_argument(std::string("[UNPLUG_SIM] ") + UNPLUG_AFTER_ENV + "='" + *text +
                                "' is not a number of seconds");
  }
  return d;
}

std::string unplug_delay_text(double seconds) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
  std::string s = ec == std::errc{} ? std::string(buf, end) : std::to_string(seconds);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

UnplugSim::UnplugSim(std::function<std::vector<PortInfo>()> real_list, Options options)
    : s_(std::make_shared<State>()) {
  s_->real_list = std::move(real_list);
  s_->options = with_defaults(std::move(options));
}

void UnplugSim::set_options(Options options) {
  std::lock_guard lk(s_->m);
  s_->options = with_defaults(std::move(options));
}

void UnplugSim::set_console(ConsoleFn console) {
  std::lock_guard lk(s_->m);
  s_->options.console = console ? std::move(console) : standard_output_console;
}

void UnplugSim::enable(const std::optional<std::string>& at) {
  if (!at) return;
  s_->installed.store(true, std::memory_order_release);
  Options o;
  {
    std::lock_guard lk(s_->m);
    o = s_->options;
  }
  o.console(">>> UNPLUG_SIM: enabled (" + std::string(UNPLUG_AT_ENV) + "=" + *at + ")");
}

bool UnplugSim::installed() const {
  return s_->installed.load(std::memory_order_acquire);
}

void UnplugSim::trigger(const std::string& label, const std::optional<std::string>& at,
                        const std::optional<std::string>& after_s) {
  if (!at || *at != label) return;
  if (s_->unplugged.load(std::memory_order_acquire)) return;
  const double delay = unplug_delay_seconds(after_s);
  Options o;
  {
    std::lock_guard lk(s_->m);
    o = s_->options;
    ++s_->running;
  }
  try {
    o.console(">>> UNPLUG_SIM: armed for " + label + " (+" + unplug_delay_text(delay) + "s)");
    // Detached: the unplug thread never keeps the process alive (an update may end, and the
    // process with it, before its delay runs out); it owns a share of the state.
    start_detached([s = s_, o, delay, label] { unplug_after(s, o, delay, label); });
  } catch (...) {
    {
      std::lock_guard lk(s_->m);
      --s_->running;
    }
    s_->cv.notify_all();
    throw;
  }
}

std::vector<PortInfo> UnplugSim::list() const {
  return filtered(*s_);
}

bool UnplugSim::hides(const std::string& path) const {
  return orvane::hides(*s_, path);
}

std::unique_ptr<SerialPort> UnplugSim::guard(std::unique_ptr<SerialPort> port) const {
  if (!installed()) return port;
  return std::make_unique<CheckedPort>(std::move(port), s_);
}

bool UnplugSim::unplugged() const {
  return s_->unplugged.load(std::memory_order_acquire);
}

std::optional<std::string> UnplugSim::target() const {
  return target_of(*s_);
}

bool UnplugSim::wait_unplugged(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->m);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->unplugged.load(); });
}

bool UnplugSim::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->m);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->running == 0; });
}

UnplugSim& unplug_sim() {
  // Never destroyed: detached unplug threads and late readers may use it up to the process's end.
  static UnplugSim* const sim = new UnplugSim(list_real_serial_ports);
  return *sim;
}

void enable_if_requested(const ConsoleFn& console) {
  const auto at = env_get(UNPLUG_AT_ENV);
  if (at && console) unplug_sim().set_console(console);
  unplug_sim().enable(at);
}

void unplug_trigger_when(const std::string& label) {
  unplug_sim().trigger(label, env_get(UNPLUG_AT_ENV), env_get(UNPLUG_AFTER_ENV));
}

}  // namespace orvane
