#pragma once
// The page's commands (the Api class) and the table the bridge dispatches them through: a
// method name and a JSON array of arguments in, a JSON answer out. Qt-free; the window's
// bridge only forwards.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/dialogs.h"
#include "app/native_integration.h"
#include "common/one_shot_timer.h"
#include "common/types.h"
#include "device/device_state.h"
#include "device/identification_control.h"
#include "firmware/picker.h"
#include "platform/window_control.h"
#include "session/app_state.h"
#include "session/companion.h"
#include "session/update_launch.h"

namespace orvane {

inline const std::string UPTODATE_MSG = "✅ The device is already up-to-date!";
inline const std::string QUIT_DURING_UPDATE_MSG =
    "⚠️ An update is in progress. Quitting now can interrupt the flash and leave the device in "
    "an unstable state (possible SWD reflash needed). Quit anyway?";
inline const std::string OC_OPEN_TITLE = "Orvane Control Is Open";
inline const std::string OC_CONNECT_BLOCKED_MSG =
    "Orvane Control is running.\n\nIt holds the serial port of your VKT-N, so this updater "
    "cannot talk to the device. The connection has been stopped.\n\nQuit Orvane Control, then "
    "click Connect again.";
inline constexpr std::chrono::milliseconds EXIT_DELAY{200};
inline constexpr std::size_t AUTODIALOG_ECHO_CHARS = 50;

struct ApiDeps {
  EmitFn emit;
  LogFn log;
  ConsoleFn console;  // console notes (standard output)
  AppState* state = nullptr;
  Dialogs* dialogs = nullptr;
  FirmwareCommands* firmware = nullptr;
  // Null until the device code provides them: commands then do what they can without.
  Watcher* watcher = nullptr;
  IdentificationControl* identifier = nullptr;
  // The launcher behind Start Update (null: the command does nothing).
  UpdateControl* updates = nullptr;
  std::function<void()> shut_down;  // the event channel's one-way closing flag
  // The application window (null: the window commands do nothing).
  WindowControl* window = nullptr;
  std::optional<std::filesystem::path> icon;  // LOGO_PNG
  std::string autodialog;                     // "ok", "cancel" or "" (dialogs shown)
  // Whether Orvane Control runs; may throw when the detection fails.
  std::function<bool()> orvane_control_running;
  std::function<void(const std::string& log_content, const std::string& serial)> send_log;
  // Ends the process (default: status 0 after EXIT_DELAY, no clean-up, no thread waited for).
  std::function<void()> exit_process;
};

// Whether Orvane Control runs; a failing detection counts as "not running" after a note.
bool check_orvane_control(const std::function<bool()>& detect, const ConsoleFn& console);

// The first `n` characters (not bytes) of a UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t n);

class Api {
 public:
  explicit Api(ApiDeps deps);

  bool bridge_ready();
  bool dialog_result(const std::string& dialog_id, int button_index);
  void close_window();
  void minimize_window();
  void start_window_move();
  void connect_port(const std::string& port);
  void start_update(const std::string& port, const std::string& update_mode,
                    const std::string& sn_stuckboot, bool factory_reset = false);
  void stop_connect();
  void send_log_to_server(const std::string& log_content);
  bool firmware_ui_enabled();
  Json firmware_options(bool include_dev = false);
  bool select_firmware_version(const std::optional<std::string>& version);
  bool select_firmware_beta(const std::string& name);
  std::string firmware_notice();
  bool select_firmware_debug_folder();
  bool show_confirm_dialog(const std::string& message);
  bool show_notice_dialog(const std::string& message);
  bool show_ok_dialog(const std::string& message);

 private:
  bool ask(const std::string& title, const std::string& message,
           const std::vector<std::string>& buttons, const std::string& kind);
  void note(const std::string& line) const;
  NativeWindow native_window() const;

  ApiDeps d_;
  // A close is being asked or carried out: a second request meanwhile is ignored.
  std::atomic<bool> closing_{false};
  OneShotTimer exit_timer_;  // the default exit_process
};

// A page call that cannot be served: unknown method or unusable arguments.
class ApiCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one page command: `args` is the JSON array of its arguments. Returns the command's
// value (null for none); throws ApiCallError for an unknown method or bad arguments.
Json dispatch_api_call(Api& api, const std::string& method, const Json& args);

// The bridge's whole job for one call: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string bridge_call(Api& api, const std::string& method, const std::string& args_json);

}  // namespace orvane
