#pragma once
// The `bossac`-compatible SAMD flasher as a function: its three command lines (--help,
// -p PORT -i, -p PORT -e -w -v -R FILE), the output the update engine and the page read, and its
// exit codes (0 success, 2 verify failed, 1 anything else). The executable is a thin wrapper.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/serial_port.h"
#include "samba/samba_client.h"

namespace orvane::samba {

inline constexpr const char* FLASHER_VERSION = "1.0.0";
// Lengthens nothing: scales every limit of the flasher down, for tests (a number in (0, 1]).
inline constexpr const char* TIME_SCALE_ENV = "ORVANE_BOSSAC_TIME_SCALE";

struct FlasherCommand {
  enum class Kind { help, info, flash } kind = Kind::help;
  std::string port;
  std::string image;
};
// The command, or the reason the arguments were refused.
std::variant<FlasherCommand, std::string> parse_flasher_args(const std::vector<std::string>& args);

// "[====    ] 13% (64/469 pages)": both figures rounded down, so 100% shows only at the end.
std::string progress_bar(std::uint32_t done, std::uint32_t total);

struct FlasherEnv {
  std::function<void(std::string_view)> out;  // standard output, written as the work goes
  std::function<void(std::string_view)> err;
  std::function<std::unique_ptr<SerialPort>(const std::string&, const SerialSettings&)> open =
      open_serial_port;
  SambaLimits limits;
  std::chrono::milliseconds info_limit{5000};    // the whole -i run
  std::chrono::milliseconds flash_limit{90000};  // the whole flash run
  // Every limit multiplied by `factor` in (0, 1].
  void scale(double factor);
};

int run_flasher(const std::vector<std::string>& args, const FlasherEnv& env);

}  // namespace orvane::samba
