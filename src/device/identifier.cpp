// The identification session: port, reader, "#?" poll, module polls, close and open failures.
#include "device/identifier.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/detached_thread.h"
#include "common/text.h"
#include "device/identifier_impl.h"
#include "protocol/line_splitter.h"

namespace orvane {
namespace {

void report_thread_failure(const ConsoleFn& console, const char* what) {
  console_note(console,
               std::string("[identifier] unexpected failure in a session thread: ") + what);
}

}  // namespace

bool is_stuck_sn(const std::string& sn) {
  return std::any_of(std::begin(STUCK_SNS), std::end(STUCK_SNS),
                     [&](const char* p) { return sn == p; });
}

// ---- Identifier -------------------------------------------------------------------------------

Identifier::Identifier(EmitFn emit, LogFn log, DeviceState& watcher,
                       std::function<std::string()> current_firmware_path, SerialLayer& serial,
                       HolderSystem holder_system, CheckOnlineFn check_online, Timing timing,
                       ConsoleFn console)
    : impl_(std::make_shared<Impl>(std::move(emit), std::move(log), watcher,
                                   std::move(current_firmware_path), std::move(check_online),
                                   serial, timing, holder_system, std::move(console))) {}

Identifier::~Identifier() {
  impl_->shutdown();
}

void Identifier::connect(const std::string& port_path) {
  const auto gen = impl_->ask_connect();
  impl_->spawn([impl = impl_.get(), port_path, gen] { impl->connect_procedure(port_path, gen); });
}

void Identifier::stop() {
  if (auto s = impl_->cancel_connects()) impl_->close(*s, /*manual=*/true);
}

void Identifier::abort_connect(const std::string& reason) {
  impl_->abort_session(impl_->cancel_connects(), reason);
}

void Identifier::clear_identity() {
  impl_->set_identity("", "");
}

std::string Identifier::device_id() const {
  std::lock_guard lk(impl_->identity_m);
  return impl_->device_id;
}

std::string Identifier::device_name() const {
  std::lock_guard lk(impl_->identity_m);
  return impl_->device_name;
}

bool Identifier::wait_idle(std::chrono::milliseconds timeout) const {
  return impl_->wait_idle(timeout);
}

// ---- threads ----------------------------------------------------------------------------------

Identifier::Impl::ThreadHold::~ThreadHold() {
  // Notified under the lock: a waiting destructor may free the condition right after.
  std::lock_guard lk(impl.threads_m);
  --impl.active;
  impl.threads_cv.notify_all();
}

std::shared_ptr<Identifier::Impl::ThreadHold> Identifier::Impl::hold_thread() {
  {
    std::lock_guard lk(threads_m);
    if (shutting_down) return nullptr;
    ++active;
  }
  return std::make_shared<ThreadHold>(*this);
}

bool Identifier::Impl::spawn(std::function<void()> fn) {
  auto hold = hold_thread();
  if (!hold) return false;
  // Detached: connect and poll threads never keep the process alive (closing the window ends it
  // under them); an owner that destroys the Identifier waits for them through their holds.
  start_detached([self = shared_from_this(), hold, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      report_thread_failure(self->console, e.what());
    } catch (...) {
      report_thread_failure(self->console, "unknown error");
    }
    fn = nullptr;  // drop the session it held before counting this thread out
    hold.reset();
  });
  return true;
}

void Identifier::Impl::shutdown() {
  {
    std::lock_guard lk(threads_m);
    shutting_down = true;
  }
  if (auto s = session.get()) close(*s, false);
  {
    std::unique_lock lk(threads_m);
    threads_cv.wait(lk, [&] { return active == 0; });
  }
  // A connect that was opening the port meanwhile installed it without starting its threads.
  if (auto s = session.get()) close(*s, false);
}

bool Identifier::Impl::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(threads_m);
  return threads_cv.wait_for(lk, timeout, [&] { return active == 0; });
}

// ---- connect ----------------------------------------------------------------------------------

void Identifier::Impl::set_identity(const std::string& id, const std::string& name) {
  std::lock_guard lk(identity_m);
  device_id = id;
  device_name = name;
}

std::uint64_t Identifier::Impl::ask_connect() {
  std::lock_guard lk(gen_m);
  return ++connects_asked;
}

std::shared_ptr<IdSession> Identifier::Impl::cancel_connects() {
  std::lock_guard lk(gen_m);
  cancelled_through = connects_asked;
  return session.get();
}

void Identifier::Impl::connect_procedure(const std::string& path, std::uint64_t gen) {
  std::lock_guard connect_lock(connect_m);
  {
    std::lock_guard lk(threads_m);
    if (shutting_down) return;
  }
  {
    // Stopped before this thread got here: it must not touch a session a later connect made.
    std::lock_guard lk(gen_m);
    if (gen <= cancelled_through) return;
  }

  const auto previous = session.get();
  if (previous) {
    auto port = previous->current_port();
    if (port && port->is_open() && previous->port_path == path && !previous->stop.is_set()) {
      log("[INFO] Already connected on " + path + " — ignoring duplicate connect.");
      return;
    }
    // One session at a time: the previous one ends before the new port is opened.
    close(*previous, false);
  }

  auto s = std::make_shared<IdSession>(path);
  {
    std::lock_guard lk(gen_m);
    if (gen <= cancelled_through) return;  // stopped meanwhile: the port stays shut
    session.set(s);
  }
  set_identity("", "");
  log("[INFO] Opening port..");

  SerialSettings settings;
  settings.baud = 115200;
  settings.read_timeout = timing.read_timeout;
  settings.write_timeout = timing.write_timeout;
  std::shared_ptr<SerialPort> port;
  try {
    port = serial.open(path, settings);
  } catch (const std::exception& e) {
    open_failure(e.what());
    return;
  }

  {
    std::lock_guard lk(s->io_m);
    if (!s->stop.is_set()) s->port = port;
  }
  if (s->stop.is_set()) {
    // Stopped while the port was opening: nobody else will ever close this one.
    port->close();
    return;
  }

  log("[INFO] Port " + path + " opened.");
  log("[INFO] Connecting... please wait.");
  watcher.skipmode.store(0);
  if (!start_reader(s, port)) return;
  spawn([this, s] { ask_identity(s); });
}

bool Identifier::Impl::start_reader(const std::shared_ptr<IdSession>& s,
                                    const std::shared_ptr<SerialPort>& port) {
  // Shutting down: the shutdown's last close shuts the port.
  auto hold = hold_thread();
  if (!hold) return false;
  auto reader = std::make_unique<ListenerThread>(
      [this, s, hold, splitter = LineSplitter{}](const Gate&) mutable {
        try {
          return read_once(s, splitter);
        } catch (const std::exception& e) {
          report_thread_failure(console, e.what());
        } catch (...) {
          report_thread_failure(console, "unknown error");
        }
        return false;
      },
      [port] { port->cancel_read(); });
  {
    std::lock_guard lk(s->io_m);
    if (s->port) s->reader = std::move(reader);
  }
  if (!reader) return true;
  // Closed meanwhile: that close found no reader to stop.
  reader->stop();
  reader->join_for(timing.close_wait);
  return false;
}

void Identifier::Impl::open_failure(const std::string& error) {
  log("[ERROR] Failed to open port: " + error);
  const std::string lower = ascii_lower(error);
  if (lower.find("busy") != std::string::npos) {
    log("❌ Could not connect to the device. Make sure Orvane Control is not running as this "
        "could create a conflict, then try again.");
  } else if (lower.find("denied") != std::string::npos ||
             lower.find("permissionerror(13") != std::string::npos) {
    bool due = false;
    {
      std::lock_guard lk(hint_m);
      const auto now = std::chrono::steady_clock::now();
      if (!last_hint || now - *last_hint > timing.hint_interval) {
        last_hint = now;
        due = true;
      }
    }
    if (due) {
      std::string who;
      if (holders.os == Os::Windows) {
        try {
          if (auto name = windows_serial_holder_hint(timing.holder_limits, holders)) {
            who = " (likely " + *name + ")";
          }
        } catch (const std::exception&) {
          // no name then
        }
      }
      log("⚠️ The device port is currently held by another program" + who +
          ". It usually frees itself within a few seconds.");
      log("→ Wait a moment and click Connect again. If it persists: unplug and replug the USB "
          "cable (or try another USB port), close serial apps (Orvane Control, Arduino IDE...), "
          "or restart this app.");
    }
  }
  identification_ended();
}

void Identifier::Impl::identification_ended() {
  emit(Event::IdentificationEnded, {});
}

// ---- reader -----------------------------------------------------------------------------------

bool Identifier::Impl::read_once(const std::shared_ptr<IdSession>& s, LineSplitter& splitter) {
  if (s->stop.is_set()) return false;
  auto port = s->current_port();
  if (!port) return false;
  std::string data;
  try {
    const std::size_t waiting = port->bytes_waiting();
    data = port->read(waiting > 0 ? waiting : 1);
  } catch (const std::exception&) {
    return false;  // closed, cancelled or gone: the session is over for this reader
  }
  // A device that never ends its line cannot grow memory: the splitter caps it.
  splitter.feed(data, [&](std::string_view raw) { reader_line(s, raw); });
  return true;
}

void Identifier::Impl::reader_line(const std::shared_ptr<IdSession>& s, std::string_view raw) {
  const std::size_t max_line = LineSplitter::Options{}.max_line;
  if (raw.size() > max_line) {
    // The splitter kept the head and noted the rest; only the head is device text.
    log("[WARN] The device sent a line longer than " + std::to_string(max_line) +
        " bytes: only its first " + std::to_string(max_line) + " bytes are read.");
    raw = raw.substr(0, max_line);
  }
  const std::string line = trim(valid_utf8(raw));
  if (line.empty()) return;
  try {
    handle_line(s, line);
  } catch (const std::exception& e) {
    // The line itself is not written: it may carry the WiFi credentials.
    console_note(console,
                 std::string("[identifier] error while handling a device line: ") + e.what());
  } catch (...) {
    console_note(console, "[identifier] error while handling a device line");
  }
}

// ---- polls ------------------------------------------------------------------------------------

bool Identifier::Impl::write(IdSession& s, std::string_view data, std::string& error) {
  auto port = s.current_port();
  if (!port) {
    error = "port is not open: " + s.port_path;
    return false;
  }
  try {
    port->write(data);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void Identifier::Impl::ask_identity(const std::shared_ptr<IdSession>& s) {
  int tries = 0;
  int failures = 0;
  while (!s->stop.is_set()) {
    const auto wait = failures > 0 ? timing.retry_after_failure : timing.poll_interval;
    if (s->stop.wait_for(wait) || s->got_reply.load()) return;
    ++tries;
    std::string error;
    if (write(*s, "#?\n", error)) {
      failures = 0;
    } else {
      ++failures;
      if (failures == 1) log("[ERROR] Write error: " + error);
      if (failures >= timing.write_fail_stuck) {
        stuck_verdict(s);
        return;
      }
    }
    if (tries >= timing.max_tries) {
      stuck_verdict(s);
      return;
    }
  }
}

void Identifier::Impl::stuck_verdict(const std::shared_ptr<IdSession>& s) {
  bool companion = false;
  try {
    companion = orvane_control_running(timing.holder_limits, holders);
  } catch (const std::exception&) {
    companion = false;
  }
  if (companion) {
    // The silence comes from the companion app holding the port, not from a stuck device.
    abort_session(s,
                  "❌ Could not talk to the device: Orvane Control is running and holds the port.");
    log("→ Quit Orvane Control, then click Connect again.");
    return;
  }
  log("[ERROR] Device not recognized, possibly in stuck mode.");
  emit(Event::DeviceFound, {s->port_path, "stuck"});
  if (check_online) {
    check_online("STUCK", "STUCK", "STUCK", watcher.detected_pid.get(), watcher.vktnlite.load());
  }
}

void Identifier::Impl::module_poll(const std::shared_ptr<IdSession>& s, bool wifi) {
  const auto interval = wifi ? timing.wifi_poll_interval : timing.ble_poll_interval;
  const std::atomic<bool>& received = wifi ? s->got_wifi : s->got_ble;
  int tries = 0;
  while (!s->stop.is_set()) {
    if (s->stop.wait_for(interval)) return;
    ++tries;
    bool end = false;
    if (!received.load()) {
      std::string error;
      if (!write(*s, wifi ? "WIV\n" : "BLV\n", error)) log("[ERROR] Write failed: " + error);
    } else {
      end = true;
    }
    if (tries >= timing.module_stuck_tick) {
      log(wifi ? "[ERROR] WIFI chip not recognized, possibly in stuck mode."
               : "[ERROR] BLE chip not recognized, possibly in stuck mode.");
      emit(Event::DeviceFound, {s->port_path, "stuck"});
      if (!wifi) watcher.skipmode.store(0);
      end = true;
    }
    if (end) return;
  }
}

// ---- close ------------------------------------------------------------------------------------

void Identifier::Impl::close(IdSession& s, bool manual) {
  s.stop.set();
  std::shared_ptr<SerialPort> port;
  std::unique_ptr<ListenerThread> reader;
  {
    std::lock_guard lk(s.io_m);
    port = std::exchange(s.port, nullptr);
    reader = std::move(s.reader);
  }
  if (!port) return;
  // Stop, cancel, wait, close: the port is never released under a read in flight. On the
  // reader's own thread nothing is cancelled or waited for: it is not inside a read.
  if (reader) {
    reader->stop();
    reader->join_for(timing.close_wait);
  }
  try {
    if (port->is_open()) {
      port->close();
      if (manual) log("[INFO] Port closed manually.");
    }
  } catch (const std::exception& e) {
    console_note(console, std::string("[identifier] close error: ") + e.what());
  }
}

void Identifier::Impl::abort_session(const std::shared_ptr<IdSession>& s,
                                     const std::string& reason) {
  if (s) s->stop.set();
  if (!reason.empty()) log(reason);
  if (s) close(*s, false);
  identification_ended();
}

}  // namespace orvane
