#include "headless/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "common/text.h"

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
         "\n"
         "PORT may be left out when one device is on the bus (it waits up to 10 s for one).\n"
         "--json writes one JSON object per line: every event, every log line, the result.\n"
         "\n"
         "exit status:\n"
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

std::string command_name(HeadlessCommand command) {
  switch (command) {
    case HeadlessCommand::List:
      return "list";
    case HeadlessCommand::Identify:
      return "identify";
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
  version->excludes(folder);
  update->add_option("--sn", o.sn);
  update->add_flag("--factory-reset", o.factory_reset);
  update->add_flag("--yes,-y", o.yes);

  HeadlessArgs result;
  // CLI11 wants the arguments last one first.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  auto has = [&](std::initializer_list<const char*> words) {
    return std::find_if(args.begin(), args.end(), [&](const std::string& a) {
             return std::find(words.begin(), words.end(), a) != words.end();
           }) != args.end();
  };
  if (has({"--help", "-h"})) {
    out << headless_usage();
    return result;
  }
  result.json = has({"--json"});
  auto usage_error = [&](const std::string& what) {
    err << "orvane-updater --headless: " << what << "\n\n" << headless_usage();
    result.exit_code = EXIT_USAGE;
    return result;
  };
  // The command is the first word that is not an option (the options before it take no value).
  const auto word = std::find_if(args.begin(), args.end(),
                                 [](const std::string& a) { return !a.starts_with("-"); });
  if (word == args.end()) return usage_error("no command given (list, identify or update)");
  if (*word != "list" && *word != "identify" && *word != "update")
    return usage_error("unknown command '" + *word +
                       "' (the commands are list, identify and update)");
  result.command = *word;
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  if (list->parsed()) {
    o.command = HeadlessCommand::List;
  } else if (identify->parsed()) {
    o.command = HeadlessCommand::Identify;
  } else {
    o.command = HeadlessCommand::Update;
  }
  result.options = o;
  return result;
}

int update_exit_code(const UpdateOutcome& outcome) {
  if (outcome.refused) return EXIT_REFUSED;
  if (!outcome.failed) return EXIT_OK;
  return outcome.device_on_bus ? EXIT_FAILED : EXIT_DEVICE_LOST;
}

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
