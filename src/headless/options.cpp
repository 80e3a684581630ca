/*
 * Parses the headless command line and maps run results to exit statuses and outcome words; it
 * also reads the --sn-file table and normalises serial numbers. parse_headless_args answers --help
 * itself, picks out the command word before CLI11 runs so a missing or unknown command gets its
 * own message, then lets CLI11 check the options and their exclusions. update_exit_code turns one
 * update's outcome into a status, and station_exit_code folds the statuses of many devices into
 * one by the precedence the usage text prints.
 */
#include "headless/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "session/update_launch.h"

namespace orvane {

std::string headless_usage() {
  return "usage: orvane-updater --headless [--json] <command> [options]\n"
         "\n"
         "commands:\n"
         "  list                      the devices on the bus with their mode\n"
         "  identify [PORT]           identify the device: serial number, name, firmware,\n"
         "                            WiFi and BLE versions, and whether it needs an update\n"
         "  update [PORT] [--version V | --folder DIR] [--sn SN] [--factory-reset] [--yes]\n"
         "                            identify the device, then update it with the latest\n"
         "                            firmware, release V, or the files of DIR; a device in\n"
         "                            stuck or boot mode needs the serial number of its label\n"
         "                            (--sn); asks before it starts unless --yes\n"
         "  update --all [--version V | --folder DIR] [--sn-file FILE] [--yes]\n"
         "                            update every device on the bus at once, each on its own;\n"
         "                            ends when all have ended\n"
         "  station [--version V | --folder DIR] [--sn-file FILE]\n"
         "                            update every device plugged in, until Ctrl-C or SIGTERM;\n"
         "                            a device is taken again once it has left the bus\n"
         "\n"
         "PORT may be left out when one device is on the bus (it waits up to 10 s for one).\n"
         "--json writes one JSON object per line: every event, every log line, the result.\n"
         "--sn-file FILE gives the serial numbers of devices in stuck or boot mode by location:\n"
         "one \"<location> <serial number>\" a line (# starts a comment); without one such a\n"
         "device is skipped.\n"
         "\n"
         "exit status (update --all and station: 0 when every device succeeded or was up to date,\n"
         "5 when any was lost, else 4 when any failed, 7 when interrupted, 3 when all were "
         "refused\n"
         "or skipped):\n"
         "  0  success\n"
         "  2  usage error\n"
         "  3  refused (the update's checks, the failure limit, a declined confirmation)\n"
         "  4  failed (the device is still on the bus)\n"
         "  5  device lost during the update or the identification\n"
         "  6  no device found\n"
         "  7  interrupted (Ctrl-C, SIGTERM, SIGHUP): the update stopped between two steps; the\n"
         "     device's state and the command that finishes the update are printed\n"
         "  130, 143  a second Ctrl-C or SIGTERM stopped the update at once (unsafe)\n";
}

// Every value other than the three named ones, Update included, is named "update".
std::string command_name(HeadlessCommand command) {
  switch (command) {
    case HeadlessCommand::List:
      return "list";
    case HeadlessCommand::Identify:
      return "identify";
    case HeadlessCommand::Station:
      return "station";
    default:
      return "update";
  }
}

HeadlessArgs parse_headless_args(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) {
  HeadlessOptions o;
  CLI::App app{"Orvane Updater command line", "orvane-updater --headless"};
  // "/x" is no option on Windows either: it is a port path or a folder (/dev/ttyACM0, /tmp/fw).
  app.allow_windows_style_options(false);
  app.set_help_flag();  // our own usage text answers --help at any level
  bool help = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--json", o.json);
  // Options the subcommand does not know are passed up to the app, so --json is accepted after the
  // command as well as before it.
  app.fallthrough();
  app.require_subcommand(1);

  auto* list = app.add_subcommand("list");
  list->set_help_flag();

  auto* identify = app.add_subcommand("identify");
  identify->set_help_flag();
  identify->add_option("port", o.port);

  auto* update = app.add_subcommand("update");
  update->set_help_flag();
  update->add_option("port", o.port);
  auto* version = update->add_option("--version", o.version);
  auto* folder = update->add_option("--folder", o.folder);
  // --version and --folder are mutually exclusive; --all cannot take --sn, and --sn-file is
  // accepted only together with --all.
  version->excludes(folder);
  auto* sn = update->add_option("--sn", o.sn);
  update->add_flag("--factory-reset", o.factory_reset);
  update->add_flag("--yes,-y", o.yes);
  auto* all = update->add_flag("--all", o.all);
  auto* sn_file = update->add_option("--sn-file", o.sn_file);
  all->excludes(sn);
  sn_file->needs(all);

  auto* station = app.add_subcommand("station");
  station->set_help_flag();
  auto* station_version = station->add_option("--version", o.version);
  // The station takes no port, no --sn and no --yes; only the firmware choice and the serial
  // table.
  station_version->excludes(station->add_option("--folder", o.folder));
  station->add_option("--sn-file", o.sn_file);

  HeadlessArgs result;
  // CLI11 wants the arguments last one first.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  // Scans the raw words for exact matches, so --help is seen anywhere, even where CLI11 would have
  // taken it as an option's value.
  auto has = [&](std::initializer_list<const char*> words) {
    return std::find_if(args.begin(), args.end(), [&](const std::string& a) {
             return std::find(words.begin(), words.end(), a) != words.end();
           }) != args.end();
  };
  if (has({"--help", "-h"})) {
    out << headless_usage();
    return result;
  }
  // Recorded before parsing so that a usage error can still be answered with a JSON result line.
  result.json = has({"--json"});
  auto usage_error = [&](const std::string& what) {
    err << "orvane-updater --headless: " << what << "\n\n" << headless_usage();
    result.exit_code = EXIT_USAGE;
    return result;
  };
  // The command is the first word that is not an option (the options before it take no value).
  const auto word = std::find_if(args.begin(), args.end(),
                                 [](const std::string& a) { return !a.starts_with("-"); });
  if (word == args.end())
    return usage_error("no command given (list, identify, update or station)");
  if (*word != "list" && *word != "identify" && *word != "update" && *word != "station")
    return usage_error("unknown command '" + *word +
                       "' (the commands are list, identify, update and station)");
  result.command = *word;
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  // Exactly one subcommand is required, so when none of the other three parsed, update did.
  if (list->parsed()) {
    o.command = HeadlessCommand::List;
  } else if (identify->parsed()) {
    o.command = HeadlessCommand::Identify;
  } else if (station->parsed()) {
    o.command = HeadlessCommand::Station;
  } else {
    o.command = HeadlessCommand::Update;
  }
  // Every device is taken where it is: no port to name.
  if (o.all && o.port) return usage_error("update --all takes no PORT");
  result.options = o;
  return result;
}

// Refusal wins over failure; a failed update is lost rather than failed when the device is no
// longer on the bus.
int update_exit_code(const UpdateOutcome& outcome) {
  if (outcome.refused) return EXIT_REFUSED;
  if (!outcome.failed) return EXIT_OK;
  return outcome.device_on_bus ? EXIT_FAILED : EXIT_DEVICE_LOST;
}

// Precedence: lost or no device first, then any other non-zero status except usage, refused and
// the interrupt statuses, then interrupted, then refused or usage, else success. For example {0,
// 3, 7} gives 7, and {4, 7} gives 4.
int station_exit_code(const std::vector<int>& device_codes) {
  auto any = [&](std::initializer_list<int> codes) {
    return std::any_of(device_codes.begin(), device_codes.end(), [&](int c) {
      return std::find(codes.begin(), codes.end(), c) != codes.end();
    });
  };
  // A device gone before its identification is lost as much as one gone during its update.
  if (any({EXIT_DEVICE_LOST, EXIT_NO_DEVICE})) return EXIT_DEVICE_LOST;
  // Collects failures such as EXIT_FAILED; EXIT_NO_DEVICE cannot reach this point because the
  // check above has already returned.
  const bool other = std::any_of(device_codes.begin(), device_codes.end(), [](int c) {
    return c != EXIT_OK && c != EXIT_USAGE && c != EXIT_REFUSED && c != EXIT_INTERRUPTED &&
           c != 130 && c != 143;
  });
  if (other) return EXIT_FAILED;
  if (any({EXIT_INTERRUPTED, 130, 143})) return EXIT_INTERRUPTED;
  if (any({EXIT_REFUSED, EXIT_USAGE})) return EXIT_REFUSED;
  return EXIT_OK;
}

// Statuses with no word of their own, such as 130 and 143, read as "failed".
std::string station_outcome(int exit_code) {
  switch (exit_code) {
    case EXIT_OK:
      return "completed";
    case EXIT_USAGE:
      return "usage";
    case EXIT_REFUSED:
      return "refused";
    case EXIT_DEVICE_LOST:
      return "device-lost";
    case EXIT_NO_DEVICE:
      return "no-device";
    case EXIT_INTERRUPTED:
      return "interrupted";
    default:
      return "failed";
  }
}

// The first bad line or repeated location stops the reading and sets error; the serials read
// before it stay in the result.
SnFile read_sn_file(const std::filesystem::path& file) {
  SnFile result;
  std::ifstream in(file);
  if (!in) {
    result.error = "--sn-file: cannot read " + file.string();
    return result;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::istringstream words(line);
    std::string location, serial, extra;
    // A third word lands in extra, which makes the line invalid.
    words >> location >> serial >> extra;
    // Blank lines and lines whose first word starts with # are skipped; leading spaces do not
    // matter, since >> skips them.
    if (location.empty() || location.starts_with("#")) continue;
    const std::string sn = normalise_serial(serial);
    // The prefix names the file and line, e.g. "sn.txt:3: " for the third line.
    const auto where = file.string() + ":" + std::to_string(number) + ": ";
    if (serial.empty() || !extra.empty() || !valid_serial_number(sn)) {
      result.error = "--sn-file " + where +
                     "expected \"<location> <serial number>\" (VKTN-0123), not \"" + trim(line) +
                     "\"";
      return result;
    }
    // emplace leaves an existing location unchanged and reports false, which is how a repeated
    // location is found.
    if (!result.serials.emplace(location, sn).second) {
      result.error = "--sn-file " + where + "location " + location + " is given twice";
      return result;
    }
  }
  return result;
}

// Exactly four digits gain the prefix ("0123" becomes "VKTN-0123"); a prefix in any case is
// rewritten upper case ("vktn-0123" becomes "VKTN-0123"); anything else, such as "123", is
// returned trimmed but otherwise unchanged.
std::string normalise_serial(const std::string& raw) {
  const std::string text = trim(raw);
  if (text.size() == 4 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "VKTN-" + text;
  }
  if (text.size() >= 5 && ascii_lower(text.substr(0, 5)) == "vktn-")
    return "VKTN-" + text.substr(5);
  return text;
}

}  // namespace orvane
