#pragma once
// The one sink of the core's events and log lines, whatever the front-end: every line goes to
// the session log (and, with the echo on, to standard output), then every line and event to
// each observer in the order they were added (the page adapter, the automation, the command
// line's printer).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "session/session_log.h"

namespace orvane {

class EventObserver {
 public:
  virtual ~EventObserver() = default;
  virtual void on_event(Event event, const JsonArgs& args) = 0;
  virtual void on_log(const std::string& line) = 0;
};

class EventHub {
 public:
  // `app_version` heads the session log; `tee` echoes every line to standard output as
  // "[UI] <line>".
  EventHub(std::string app_version, bool tee);
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Observers are held until the hub goes; functions handed out keep the hub's state alive.
  void add(std::shared_ptr<EventObserver> observer);

  void emit(Event event, const JsonArgs& args = {});
  void log_line(const std::string& line);

  // Opens logs/updater.log under user_data; safe to call more than once. On failure prints
  // "(session log init failed: ... )" and runs without a session log.
  void init_session_log(const std::filesystem::path& user_data_dir, SessionLog::Limits limits = {});
  bool has_session_log() const;
  // Several sessions side by side (one per device) write one session log, opened once by
  // open_session_log(): this hub's lines go to `log` (none when null), each prefixed with
  // `prefix`.
  void share_session_log(std::shared_ptr<SessionLog> log, std::string prefix);
  // logs/updater.log under user_data, headed by a session start line; null (with the note
  // "(session log init failed: ... )" on standard output) when it cannot be opened.
  static std::shared_ptr<SessionLog> open_session_log(const std::filesystem::path& user_data_dir,
                                                      const std::string& app_version,
                                                      SessionLog::Limits limits = {});

  EmitFn emit_fn();
  LogFn log_fn();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
