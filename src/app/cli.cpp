#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace orvane {

CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  CommandLine result;
  CLI::App app{"Orvane Updater", args.empty() ? "orvane-updater" : args.front()};
  // "/x" is no option on Windows either: it is a port path or a folder (/dev/ttyACM0, /tmp/fw).
  app.allow_windows_style_options(false);
  app.add_flag("--debug", result.debug, "ouvre l'inspecteur web")->disable_flag_override();
  app.footer("Without a window: " + app.get_name() + " --headless --help");
  // CLI11 wants the arguments after the program name, last one first.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    out << app.help();
    result.exit_code = 0;
  } catch (const CLI::ParseError& e) {
    err << app.get_name() << ": " << e.what() << "\n"
        << "usage: " << app.get_name() << " [--debug] [--help]\n"
        << "       " << app.get_name() << " --headless <command> ... (--headless --help)\n";
    result.exit_code = CLI_USAGE_ERROR;
  }
  return result;
}

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out,
                               std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args, out, err);
}

}  // namespace orvane
