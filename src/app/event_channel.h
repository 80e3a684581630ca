#pragma once
// The event channel to the page, the line router and the test automation riding on events.
// One instance per process (created in main); modules receive its emit/log/run_js as functions.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/gate.h"
#include "common/types.h"
#include "platform/page_host.h"

namespace orvane {

class SessionLog;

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

// Reads the switches from the current environment.
Switches read_switches();

class EventChannel {
 public:
  struct Timing {
    std::chrono::milliseconds autostart_delay{1500};
  };

  explicit EventChannel(Switches sw, Timing timing = {});
  ~EventChannel();

  // The window; null while there is none. Not owned.
  void set_page(PageHost* page);

  void emit(const std::string& event, const JsonArgs& args = {});
  void run_js(const std::string& code);
  void log_line(const std::string& line);

  // Opens logs/updater.log under user_data; safe to call more than once.
  void init_session_log(const std::filesystem::path& user_data_dir);

  // One-way: from here on nothing reaches the page.
  void shut_down();
  bool shutting_down() const;

  // The end of every update: counts it, disarms the automation, logs the stress tail line.
  void note_update_done();
  int updates_done() const;

  const Switches& switches() const;

  EmitFn emit_fn();
  LogFn log_fn();
  RunJsFn run_js_fn();

 private:
  void arm_autostart(const std::optional<std::string>& fill_sn);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
