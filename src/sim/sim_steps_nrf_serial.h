#pragma once
// Simulation stand-ins for the Bluetooth step and the name and serial-number step: the lines a
// real run logs, with no device. `pause` spaces the lines out (none by default).
#include <chrono>
#include <string>

#include "common/types.h"

namespace orvane {

void sim_nrf(const LogFn& log, std::chrono::milliseconds pause = std::chrono::milliseconds{0});
void sim_serial(const std::string& device_sn, const std::string& device_name, const LogFn& log,
                std::chrono::milliseconds pause = std::chrono::milliseconds{0});

}  // namespace orvane
