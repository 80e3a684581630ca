#pragma once
// One run of the core: the watcher, the identification, the firmware selection and picker, the
// update launcher, the event hub and the session log, built in one place and in one order. A
// front-end (the window, the command line) creates a Session and attaches itself to it: it adds
// its observers to the hub, starts the watcher when it is ready, and drives the identification
// and the launcher. Nothing here is process-wide: sessions may live side by side.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "device/identifier.h"
#include "firmware/firmware_source.h"
#include "firmware/picker.h"
#include "firmware/selection.h"
#include "platform/process_runner.h"
#include "platform/serial_port.h"
#include "platform/step_context.h"
#include "server/server_context.h"
#include "session/app_state.h"
#include "session/composition.h"
#include "session/event_hub.h"
#include "session/server_firmware_source.h"
#include "session/switches.h"
#include "session/update_launch.h"

namespace orvane {

struct SessionOptions {
  Switches switches;
  bool tee = false;                 // every log line echoed to standard output as "[UI] <line>"
  std::filesystem::path user_data;  // the session log is logs/updater.log under it
  // A session log shared with other sessions (EventHub::open_session_log), whose lines this
  // session prefixes with `log_prefix`; a null one when it could not be opened; none: the
  // session opens its own.
  std::optional<std::shared_ptr<SessionLog>> session_log;
  std::string log_prefix;
  std::filesystem::path firmwares;   // the firmware folder (empty: the program's)
  LogFn console;                     // console notes of the core (null: standard output)
  FirmwareSource* source = nullptr;  // the firmware channels (null: the update server's)
  // The machine's serial ports as every part of the session sees them (null: the system's).
  std::function<std::vector<PortInfo>()> list_ports;
  std::chrono::milliseconds watcher_poll{1000};
  std::optional<CheckOnlineFn> check_online;  // none: the update server's report
  IdentifierTiming identifier_timing;
  LaunchTiming launch_timing;
  // The update the launcher runs, built once on the session's I/O (null: the update sequence on
  // the steps the switches choose).
  std::function<std::shared_ptr<UpdateRunner>(const StepContext& io)> make_update;
  // The firmware picker's hooks into the front-end (PickerDeps).
  std::function<std::optional<std::filesystem::path>()> choose_folder;
  std::function<bool()> window_exists;
  std::function<void(std::function<void()>)> picker_spawn;  // null: the picker's own threads
};

class Session {
 public:
  // Builds every part and opens the session log; nothing runs until the front-end starts the
  // watcher.
  explicit Session(SessionOptions options);
  // Stops the watcher and waits for a running update to end.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  EventHub& hub() { return hub_; }
  AppState& state() { return state_; }
  const Switches& switches() const { return switches_; }
  // ORVANE_FW_DIR, read once.
  const std::optional<std::filesystem::path>& fw_dir_override() const { return fw_dir_override_; }
  const ServerContext& server() const { return server_; }
  const StepContext& io() const { return io_; }

  Watcher& watcher() { return *parts_.watcher; }
  // The simulated device (ORVANE_SIM), or null.
  const std::shared_ptr<SimDevice>& sim_device() const { return parts_.sim_device; }
  Identifier& identifier() { return identifier_; }
  FirmwareSelection& selection() { return selection_; }
  FirmwarePicker& picker() { return picker_; }
  UpdateLauncher& launcher() { return launcher_; }

  // Whether the companion app runs, through the session's process runner; throws when the
  // detection cannot tell (companion_check() says how such a failure counts).
  bool detect_companion();

 private:
  LaunchDeps launch_deps();
  PickerDeps picker_deps(const SessionOptions& o);

  const Switches switches_;
  // The core's I/O: every port and child process of the watcher, the identification and the
  // update steps goes through these two.
  SerialLayer serial_;
  RealProcessRunner processes_;
  const StepContext io_{serial_, processes_};
  EventHub hub_;
  AppState state_;
  const std::optional<std::filesystem::path> fw_dir_override_;
  FirmwareSelection selection_;
  const ServerContext server_;
  ServerFirmwareSource server_source_;
  WatcherParts parts_;
  Identifier identifier_;
  std::shared_ptr<UpdateRunner> update_;
  UpdateLauncher launcher_;
  FirmwarePicker picker_;
};

}  // namespace orvane
