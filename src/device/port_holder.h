#pragma once
// Who holds a serial port, and whether the companion app Orvane Control runs. Every failure of
// the underlying system commands gives the harmless answer (free / not running).
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "platform/platform_info.h"
#include "platform/process_runner.h"
#include "platform/step_context.h"

namespace orvane {

struct HolderLimits {
  // The Windows process list ("tasklist").
  std::chrono::milliseconds tasklist_timeout{5000};
  // The port-user query ("lsof") and the process-name query ("pgrep") elsewhere.
  std::chrono::milliseconds query_timeout{2000};
};

// What the companion-app checks ask of the machine: the runner of the system commands, which
// rules apply, and where the note of a skipped detection goes (null: standard output).
struct HolderSystem {
  ProcessRunner& processes;
  Os os = host_info().os;
  ConsoleFn console = nullptr;
};

// The companion-app detection could not tell (tool missing, time limit, error status).
class HolderCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Known serial programs on Windows: lowercase executable name and its label, in order of
// preference.
inline const std::vector<std::pair<std::string, std::string>> WIN_SERIAL_APPS = {
    {"orvanecontrol.app.exe", "Orvane Control"},
    {"orvanecontrol.exe", "Orvane Control"},
    {"arduino.exe", "Arduino IDE"},
    {"arduino ide.exe", "Arduino IDE"},
    {"putty.exe", "PuTTY"},
    {"ttermpro.exe", "Tera Term"},
};
inline const std::vector<std::string> COMPANION_WIN_EXES = {"orvanecontrol.app.exe",
                                                            "orvanecontrol.exe"};
inline const std::vector<std::string> COMPANION_PROCESS_NAMES = {"OrvaneControl", "Orvane Control"};
inline constexpr const char* FALLBACK_HOLDER = "another process";

// Name of the program holding the port, or nothing when it is free or absent. The port-user
// query runs through the context's runner; on Windows the port is opened and closed through its
// serial layer.
std::optional<std::string> find_port_holder(const StepContext& io, const std::string& port_path,
                                            HolderLimits limits = {}, Os os = host_info().os);
// Windows: label of the first known serial program that runs, or nothing.
std::optional<std::string> windows_serial_holder_hint(HolderLimits limits,
                                                      const HolderSystem& system);
// True when the companion app runs. A detection that fails counts as "not running", after the
// note "(orvane control detection skipped: <error> )" on system.console.
bool orvane_control_running(HolderLimits limits, const HolderSystem& system);
// The detection itself: throws HolderCheckError when it cannot tell.
bool detect_orvane_control(HolderLimits limits, const HolderSystem& system);
// Runs a companion-app detection; any failure of it gives false after the note above on
// `console` (null: standard output). The one place that says how a failed detection counts.
bool companion_check(const std::function<bool()>& detect, const ConsoleFn& console);

// Output readers behind the checks (pure, so every system's rules can be tested anywhere).

// The first command name of `lsof -FcRn` output that belongs to a process other than `self_pid`
// and its children.
std::optional<std::string> lsof_holder(std::string_view lsof_output, long self_pid);
// The label of the first WIN_SERIAL_APPS row whose quoted executable is in the tasklist CSV.
std::optional<std::string> serial_app_in_tasklist(std::string_view tasklist_csv);
// True when a companion executable, quoted, is in the tasklist CSV.
bool companion_in_tasklist(std::string_view tasklist_csv);

}  // namespace orvane
