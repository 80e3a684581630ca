#pragma once
// The event channel to the page, the line router and the test automation riding on events.
// One instance per process (created in main); modules receive its emit/log/run_js as functions.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/session_log.h"
#include "common/gate.h"
#include "common/types.h"
#include "platform/page_host.h"

namespace orvane {

// Process switches read from the environment (see read_switches()).
struct Switches {
  std::string app_version = "3.3.0";  // ORVANE_APP_VERSION
  int autostart_target = 0;           // from ORVANE_STRESS_N / ORVANE_AUTOSTART
  bool tee = false;                   // echo every log line to standard output
  std::string sim_sn = "1234";        // ORVANE_SIM_SN
  std::string autodialog;             // ORVANE_AUTODIALOG when "ok" or "cancel", else ""
  bool sim = false;                   // ORVANE_SIM
  bool skip_download = false;         // ORVANE_SKIP_DOWNLOAD == "1"
  bool transparent = false;           // ORVANE_TRANSPARENT == "1"
};

// Reads the switches from the current environment. ORVANE_STRESS_N must be a whole number
// (surrounding blanks allowed); any other text counts as 0 and prints one console note.
// A negative N leaves the automation off but still turns the echo to standard output on.
Switches read_switches();

struct EventChannelTiming {
  // Delay between arming the automation and its Start Update click.
  std::chrono::milliseconds autostart_delay{1500};
  // Console lines reach the page in batches: at most one batch script per frame, so a burst of
  // lines costs the page a few scripts instead of one per line.
  std::chrono::milliseconds log_frame{16};
  // Bounds of one batch script; a longer backlog goes out over the next frames.
  std::size_t log_batch_lines = 2000;
  std::size_t log_batch_bytes = 512 * 1024;
};

class EventChannel {
 public:
  using Timing = EventChannelTiming;

  explicit EventChannel(Switches sw, Timing timing = {});
  // Delivers the console lines still waiting, cancels pending automation timers and detaches
  // the page; functions handed out by emit_fn()/log_fn()/run_js_fn() stay callable but no
  // longer reach the page.
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // The window; null while there is none. Not owned; must outlive the channel or be reset
  // to null first.
  void set_page(PageHost* page);

  // Every script (an event, a raw script) first delivers the console lines logged before it, so
  // the page sees lines and events in the order they were sent.
  void emit(const std::string& event, const JsonArgs& args = {});
  void run_js(const std::string& code);
  // Queues the line for the page's console; the queue is delivered within a frame.
  void log_line(const std::string& line);

  // Opens logs/updater.log under user_data; safe to call more than once. On failure prints
  // "(session log init failed: ... )" and runs without a session log.
  void init_session_log(const std::filesystem::path& user_data_dir, SessionLog::Limits limits = {});
  bool has_session_log() const;

  // One-way: delivers the console lines already logged, then nothing more reaches the page.
  void shut_down();
  bool shutting_down() const;

  // The end of every update: counts it, disarms the automation, logs the stress tail line.
  void note_update_done();
  int updates_done() const;
  // An automatic Start Update click is pending or running.
  bool armed() const;

  const Switches& switches() const;

  EmitFn emit_fn();
  LogFn log_fn();
  RunJsFn run_js_fn();

 private:
  void arm_autostart(const std::optional<std::string>& fill_sn);
  struct Impl;
  // Shared with detached timer threads so they never touch a destroyed channel.
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
