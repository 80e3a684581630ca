#pragma once
// The boot routine: runs once on its own thread when the GUI loop is up. Waits for the page's
// handshake, starts device detection, checks that the machine is online, warns about the
// companion app, asks for a newer application in parallel and brings the firmware folder up to
// date. Whatever happens it ends by opening the firmware gate.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "platform/window_control.h"
#include "session/app_state.h"

namespace orvane {

inline const std::string OC_START_WARNING =
    "Orvane Control is running.\n\nIt holds the serial port of your VKT-N, which will prevent "
    "this updater from connecting to the device or completing an update.\n\nPlease quit Orvane "
    "Control before continuing.";
inline const std::string OFFLINE_TITLE = "No Internet Connection";
inline const std::string OFFLINE_MESSAGE =
    "An internet connection is required to use this application. Please check your network "
    "settings and try again.";
inline const std::string APP_UPDATE_TITLE = "Update Available";
inline const std::string PASSTHROUGH_WIN_NAME = "passthroughESP32-115200-win.bin";

struct StartupTiming {
  std::chrono::milliseconds bridge_wait{10'000};
};

// The file operations of the Windows passthrough copy; the application passes the system's,
// tests a fake one.
struct PassthroughFs {
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
};

struct BootDeps {
  AppState* state = nullptr;
  LogFn log;      // log_line
  LogFn console;  // standard output when empty
  // Returns once the firmware indexes read at start are in: a device's verdict is taken against
  // the latest version they name.
  std::function<void()> wait_for_prefetch;
  std::function<void()> start_watcher;
  bool sim = false;
  std::optional<std::filesystem::path> fw_dir_override;  // ORVANE_FW_DIR
  std::string autodialog;                                // "ok", "cancel" or "" (shown)
  bool skip_download = false;                            // ORVANE_SKIP_DOWNLOAD=1

  std::function<bool()> check_internet;
  // Blocking dialogs of the boot thread.
  std::function<void(const std::string& title, const std::string& message)> error_box;
  // True when the first button was chosen; `with_icon` asks for the application icon.
  std::function<bool(const std::string& title, const std::string& message,
                     const std::vector<std::string>& buttons, const std::string& kind,
                     bool with_icon)>
      message_box;
  // The application window: closed when the machine is offline, and the browser opened for
  // an application update.
  WindowControl* window = nullptr;
  // Whether Orvane Control runs; may throw when the detection fails.
  std::function<bool()> orvane_control_running;
  // The server's answer to the application update check, or none.
  std::function<std::optional<Json>()> check_app_update;
  // refresh_catalog_and_latest with the given log.
  std::function<void(const LogFn& log)> refresh_firmware;

  // Windows, packaged application: the passthrough image copied from the bundle.
  bool copy_passthrough = false;
  std::filesystem::path firmwares_dir;
  std::filesystem::path bundle_firmwares_dir;
  PassthroughFs fs;

  // Runs the application update check (default: a detached thread).
  std::function<void(std::function<void()>)> spawn;
};

// The whole boot; never throws, and opens state->firmwares_ready before it returns.
void startup(const BootDeps& d, StartupTiming timing = {});

// The application update check, on the thread it is called on.
void check_app_update_boot(const BootDeps& d);

// An http or https address with a host: the only kind the update check hands to the browser.
bool is_web_address(std::string_view url);

// The Windows passthrough image copied into the firmware folder when it is missing there.
void copy_passthrough_win(const PassthroughFs& fs, const std::filesystem::path& firmwares_dir,
                          const std::filesystem::path& bundle_firmwares_dir, const LogFn& log);

}  // namespace orvane
