#pragma once
// Who holds a serial port, and whether the companion app Orvane Control runs. Every failure of
// the underlying system commands gives the harmless answer (free / not running).
#include <chrono>
#include <optional>
#include <string>

namespace orvane {

struct HolderLimits {
  std::chrono::milliseconds command_timeout{3000};
};

// Name of the program holding the port, or nothing when it is free or absent.
std::optional<std::string> _port_holder(const std::string& port_path, HolderLimits limits = {});
// Windows: label of the first known serial program that runs, or nothing.
std::optional<std::string> _windows_serial_holder_hint(HolderLimits limits = {});
// True when the companion app runs.
bool orvane_control_running(HolderLimits limits = {});

}  // namespace orvane
