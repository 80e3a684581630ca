#pragma once
// `orvane-updater --headless`: the command line, a front-end on a Session as the window is. The
// device is found by the same watcher, identified by the same identification, and updated
// through the same launcher (its gate, port holder, failure limit and file checks) and sequence;
// the session log is the window's.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/identifier.h"
#include "firmware/firmware_source.h"
#include "headless/bus.h"
#include "headless/options.h"
#include "headless/printer.h"
#include "platform/signals.h"
#include "session/switches.h"
#include "session/update_launch.h"
#include "update/update_sequence.h"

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
  // update --all, station: a device whose run ended has left once no port of its place has been
  // on the bus this long (longer than a reset takes, shorter than a person swaps a device).
  std::chrono::milliseconds gone{2'000};
  std::chrono::milliseconds bus_poll{100};
  std::chrono::milliseconds watcher_poll{1'000};
};

// Hands the process's interrupts (Ctrl-C, SIGTERM) to the command that runs. Calls come from
// one thread at a time (the interrupt listener's, or a test's).
class InterruptRouter {
 public:
  using Handler = std::function<void(Interrupt)>;
  // The running command's handler; an empty one when it ends. Waits for a call in progress, so
  // once this returns the previous handler is never called again.
  void set(Handler handler);
  // False when no command takes interrupts: the caller then ends the process.
  bool deliver(Interrupt interrupt);

 private:
  std::mutex m_;
  Handler handler_;
};

// What a run takes from the process; tests hand their own.
struct HeadlessDeps {
  Switches switches;
  std::filesystem::path user_data;   // the session log is logs/updater.log under it
  std::filesystem::path firmwares;   // the firmware folder (empty: the program's)
  FirmwareSource* source = nullptr;  // the firmware channels (null: the update server's)
  HeadlessTiming timing;
  bool stdout_terminal = false;
  bool stdin_terminal = false;
  HeadlessPrinter::Sink out;  // standard output
  // True once standard output is gone (its reader closed the pipe): the result is then told on
  // standard error too.
  std::function<bool()> out_closed;
  LogFn err;  // the command's messages (standard error)
  // One answer line from standard input; none at its end.
  std::function<std::optional<std::string>()> read_answer;
  // The machine's serial ports (default: the serial layer's listing); not read with ORVANE_SIM,
  // whose one device is the simulated one.
  std::function<std::vector<PortInfo>()> list_ports;
  // Interrupts reach the run through it (none: they are not handled).
  InterruptRouter* interrupts = nullptr;
  // Ends the process at once with a status (default: std::_Exit). An interrupt before anything
  // is written to the device, or a second one during the update, ends the run this way.
  std::function<void(int status)> exit_now;
  // Defaults (when unset): the window's.
  std::shared_ptr<UpdateSteps> steps;
  SleepFn sequence_sleep;  // every pause of the update sequence
  std::function<bool()> orvane_control_running;
  std::optional<CheckOnlineFn> check_online;
  LaunchTiming launch_timing;
  IdentifierTiming identifier_timing;
};

int run_headless(const HeadlessOptions& options, const HeadlessDeps& deps);

// The entry from main(): `argv[1]` is "--headless". Sets up the streams, the interrupts and the
// unplug injection, runs the command and returns its exit status.
int headless_main(int argc, char** argv);

}  // namespace orvane
