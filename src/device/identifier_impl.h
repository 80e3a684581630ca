#pragma once
// Inside of the Identifier, shared by the session code (identifier.cpp) and the verdict
// (identification_verdict.cpp). Every thread of the object holds the Impl through a shared_ptr
// and the session it works for through another, so a thread of an ended session only ever
// touches that session's own fields.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/gate.h"
#include "common/listener_thread.h"
#include "common/synced.h"
#include "device/identifier.h"
#include "protocol/line_splitter.h"

namespace orvane {

struct IdSession {
  explicit IdSession(std::string path) : port_path(std::move(path)) {}

  const std::string port_path;
  Gate stop;  // never cleared: a thread that waits on it after the end returns at once
  std::atomic<bool> got_reply{false};
  std::atomic<bool> got_wifi{false};
  std::atomic<bool> got_ble{false};
  std::atomic<bool> ble_unreadable{false};
  bool finished = false;  // under Impl::decision_m
  Synced<std::string> device_id;
  Synced<std::string> firmware;

  // The port and the reader are taken out together, by one closer. The reader is only installed
  // beside a port.
  std::mutex io_m;
  std::shared_ptr<SerialPort> port;
  std::unique_ptr<ListenerThread> reader;

  std::shared_ptr<SerialPort> current_port() {
    std::lock_guard lk(io_m);
    return port;
  }
};

struct Identifier::Impl : std::enable_shared_from_this<Identifier::Impl> {
  Impl(EmitFn emit, LogFn log, DeviceState& watcher, std::function<std::string()> firmware_path,
       CheckOnlineFn check_online, SerialLayer& serial, Timing timing, HolderSystem holders,
       ConsoleFn console)
      : emit(std::move(emit)),
        log(std::move(log)),
        console(std::move(console)),
        watcher(watcher),
        firmware_path(std::move(firmware_path)),
        check_online(std::move(check_online)),
        serial(serial),
        timing(timing),
        holders(with_console(std::move(holders), this->console)) {}

  static HolderSystem with_console(HolderSystem h, const ConsoleFn& console) {
    if (!h.console) h.console = console;
    return h;
  }

  const EmitFn emit;
  const LogFn log;
  const ConsoleFn console;
  DeviceState& watcher;
  const std::function<std::string()> firmware_path;
  const CheckOnlineFn check_online;
  SerialLayer& serial;
  const Timing timing;
  const HolderSystem holders;

  std::mutex connect_m;   // one connect procedure at a time
  std::mutex decision_m;  // the verdict is taken once per session
  Synced<std::shared_ptr<IdSession>> session;

  // A stop cancels the connects asked for before it, even those whose thread has not installed
  // a session yet. Installing a session and cancelling are one step each under gen_m, so a stop
  // either finds the new session or the connect sees the cancellation.
  std::mutex gen_m;
  std::uint64_t connects_asked = 0;     // under gen_m
  std::uint64_t cancelled_through = 0;  // under gen_m: connects up to this number are void

  mutable std::mutex identity_m;
  std::string device_id;
  std::string device_name;

  std::mutex hint_m;
  std::optional<std::chrono::steady_clock::time_point> last_hint;

  // Threads of this object still running; the destructor waits until there are none.
  mutable std::mutex threads_m;
  mutable std::condition_variable threads_cv;
  int active = 0;
  bool shutting_down = false;  // under threads_m: no new thread once set

  // Counts a thread of this object in `active` for as long as it is held.
  struct ThreadHold {
    explicit ThreadHold(Impl& i) : impl(i) {}
    ~ThreadHold();
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;
    Impl& impl;
  };
  // Null once shutting down: no new thread then.
  std::shared_ptr<ThreadHold> hold_thread();
  // Runs `fn` on a new thread counted in `active`; false when shutting down.
  bool spawn(std::function<void()> fn);
  void shutdown();
  bool wait_idle(std::chrono::milliseconds timeout) const;

  // Session (identifier.cpp).
  std::uint64_t ask_connect();
  // Voids the connects asked so far and returns the current session, if any.
  std::shared_ptr<IdSession> cancel_connects();
  void connect_procedure(const std::string& path, std::uint64_t gen);
  void open_failure(const std::string& error);
  // Starts the session's reader on `port`; false when shutting down or closed meanwhile.
  bool start_reader(const std::shared_ptr<IdSession>& s, const std::shared_ptr<SerialPort>& port);
  // One read of the session's port and the lines it completes; false ends the reader.
  bool read_once(const std::shared_ptr<IdSession>& s, LineSplitter& splitter);
  void reader_line(const std::shared_ptr<IdSession>& s, std::string_view raw);
  void ask_identity(const std::shared_ptr<IdSession>& s);
  void stuck_verdict(const std::shared_ptr<IdSession>& s);
  void module_poll(const std::shared_ptr<IdSession>& s, bool wifi);
  void close(IdSession& s, bool manual);
  void abort_session(const std::shared_ptr<IdSession>& s, const std::string& reason);
  // No session runs or starts: connecting is up to the user again.
  void identification_ended();
  // Writes to the session's port; on failure returns false with the reason in `error`.
  bool write(IdSession& s, std::string_view data, std::string& error);
  void set_identity(const std::string& id, const std::string& name);

  // Verdict (identification_verdict.cpp).
  void handle_line(const std::shared_ptr<IdSession>& s, const std::string& line);
  void maybe_finish(IdSession& s);
};

}  // namespace orvane
