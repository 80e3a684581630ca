#pragma once
// The command line of `orvane-updater --headless`: its commands, options and exit statuses.
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

// Exit statuses of the command line (listed in its usage text and the README).
enum HeadlessExit : int {
  EXIT_OK = 0,
  EXIT_USAGE = 2,
  EXIT_REFUSED = 3,      // an update refused by its checks, or a declined confirmation
  EXIT_FAILED = 4,       // the update (or identification) failed, the device still on the bus
  EXIT_DEVICE_LOST = 5,  // the device left the bus during the update or the identification
  EXIT_NO_DEVICE = 6,
  EXIT_INTERRUPTED = 7,  // Ctrl-C or SIGTERM: the update stopped between two steps
};
// A second interrupt stops the run at once, with the status a shell gives a process the signal
// ended (interrupt_exit_status: 130 for Ctrl-C, 143 for SIGTERM).

enum class HeadlessCommand { List, Identify, Update, Station };

struct HeadlessOptions {
  HeadlessCommand command = HeadlessCommand::List;
  bool json = false;
  std::optional<std::string> port;
  std::optional<std::string> version;           // update: that release, fetched when missing
  std::optional<std::filesystem::path> folder;  // update: a debug firmware folder
  std::optional<std::string> sn;                // update: a stuck or bootloader device's label
  bool factory_reset = false;
  bool yes = false;  // no confirmation
  bool all = false;  // update: every device on the bus, each in its own session
  // update --all, station: the serial numbers of devices in stuck or boot mode, by location.
  std::optional<std::filesystem::path> sn_file;
};

// Either options to run, or a status to end with at once (help: 0, usage error: 2; the text is
// already written to `out` or `err`).
struct HeadlessArgs {
  std::optional<HeadlessOptions> options;
  int exit_code = EXIT_OK;
  // For the result line of a usage error: whether --json was among the words, and the command
  // named, "" when none was.
  bool json = false;
  std::string command;
};

// The name of a command ("list", "identify", "update", "station").
std::string command_name(HeadlessCommand command);

// `args` are the words after "--headless".
HeadlessArgs parse_headless_args(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err);

std::string headless_usage();

// The exit status of an update once it ended: refused, or its result and whether a device of
// ours was on the bus after a failure.
struct UpdateOutcome {
  bool refused = false;
  bool failed = false;
  bool device_on_bus = true;
};
int update_exit_code(const UpdateOutcome& outcome);

// The `--sn-file` of update --all and station: "<location> <serial number>" a line; blank lines
// and lines starting with '#' are skipped. The serial numbers by location, or the error naming
// the file and the line.
struct SnFile {
  std::map<std::string, std::string> serials;
  std::string error;
};
SnFile read_sn_file(const std::filesystem::path& file);

// The exit status of update --all and station from each device's: 5 when any was lost, else 4
// when any failed, else 7 when any was interrupted, else 3 when any was refused or skipped, else
// 0 (every device succeeded or was up to date).
int station_exit_code(const std::vector<int>& device_codes);
// The command's outcome for its status ("completed", "device-lost", ...).
std::string station_outcome(int exit_code);

// The serial number as the page writes it: "1234" and "vktn-1234" become "VKTN-1234".
std::string normalise_serial(const std::string& raw);

}  // namespace orvane
