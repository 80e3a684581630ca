#pragma once
// The command line: one flag, --debug, and --help. Anything else is refused with a usage
// message and status 2. (--headless, first, runs the command line without a window instead:
// headless/headless.h.)
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

inline constexpr int CLI_USAGE_ERROR = 2;

struct CommandLine {
  bool debug = false;
  // Set when the program must end at once with this status (help shown: 0; refused: 2).
  std::optional<int> exit_code;
};

CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err);
CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out,
                               std::ostream& err);

}  // namespace orvane
