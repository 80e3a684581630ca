#pragma once
// `orvane-updater --headless`: the command line on the same core as the window. The device is
// found by the same watcher, identified by the same identification, and updated through the
// same launcher (its gate, port holder, failure limit and file checks) and sequence; the
// session log is the window's.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/switches.h"
#include "app/update_launch.h"
#include "device/identifier.h"
#include "headless/bus.h"
#include "headless/options.h"
#include "headless/printer.h"

namespace orvane {

struct HeadlessTiming {
  // How long identify and update wait for a device (or for the one named) to be on the bus.
  std::chrono::milliseconds device_wait{10'000};
  // Announcements of the device must have stopped this long before it is used: a stuck device
  // pushed into its bootloader comes back under another port.
  std::chrono::milliseconds settle{1'500};
  // Longest identification, from the connect to the verdict.
  std::chrono::milliseconds identify_timeout{60'000};
  // After the first verdict, the wait for the identification to end (a Lite device reports a
  // second, final verdict right after the first).
  std::chrono::milliseconds verdict_settle{2'000};
  // After a failed update, how long a device of ours may take to show on the bus again before
  // the device counts as lost.
  std::chrono::milliseconds lost_grace{5'000};
  std::chrono::milliseconds bus_poll{100};
  std::chrono::milliseconds watcher_poll{1'000};
};

// What a run takes from the process; tests hand their own.
struct HeadlessDeps {
  Switches switches;
  std::filesystem::path user_data;  // the session log is logs/updater.log under it
  HeadlessTiming timing;
  bool stdout_terminal = false;
  bool stdin_terminal = false;
  HeadlessPrinter::Sink out;  // standard output
  LogFn err;                  // the command's messages (standard error)
  // One answer line from standard input; none at its end.
  std::function<std::optional<std::string>()> read_answer;
  // The devices on the bus (default: the serial layer's ports, or the simulated device).
  std::function<std::vector<BusDevice>()> list_devices;
  // Defaults (when null): the window's.
  SequenceFn run_sequence;
  std::function<bool()> orvane_control_running;
  std::optional<CheckOnlineFn> check_online;
  LaunchTiming launch_timing;
  IdentifierTiming identifier_timing;
};

int run_headless(const HeadlessOptions& options, const HeadlessDeps& deps);

// The entry from main(): `argv[1]` is "--headless". Sets up the streams and the unplug
// injection, runs the command and returns its exit status.
int headless_main(int argc, char** argv);

}  // namespace orvane
