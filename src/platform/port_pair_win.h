#pragma once
// The slave ends of this process's port pairs (pty_win.cpp), which the serial layer opens like
// any port. Internal to the Windows platform files.
#include <memory>
#include <string>

#include "platform/serial_port.h"

namespace orvane::win {

// The slave end of the live pair named `path`, configured as `s`; null when no pair has that
// name.
std::unique_ptr<SerialPort> open_pair_slave(const std::string& path, const SerialSettings& s);

}  // namespace orvane::win
