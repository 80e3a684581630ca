#pragma once
// The simulated steps of an update: what each step logs in simulation mode instead of touching a
// device, in the same line forms as the real tools, so the page's progress bars move as in a real
// update. Nothing opens a port or starts a program.
#include <chrono>
#include <string>

#include "common/types.h"
#include "update/update_sequence.h"

namespace orvane {

inline constexpr int SIM_BOSSAC_PAGES = 228;

// The SAMD flasher's erase, write and verify phases with redrawn progress bars. `pause` is
// waited after each progress line (none by default: the lines come at once).
void _sim_bossac(const std::string& label, const LogFn& log, int pages = SIM_BOSSAC_PAGES,
                 std::chrono::milliseconds pause = std::chrono::milliseconds{0});
// The ESP32 flasher's banner, chip line and "Writing at" progress lines.
void _sim_esp32(const std::string& label, const LogFn& log,
                std::chrono::milliseconds pause = std::chrono::milliseconds{0});

// The simulated step table: bootloader entry logs its wait lines and keeps the current port,
// port resolution keeps it with no line, the SAMD and ESP32 steps are the two functions above,
// the Bluetooth and name steps those of sim_steps_nrf_serial.h. `pause` spaces out the lines.
UpdateSteps sim_update_steps(std::chrono::milliseconds pause = std::chrono::milliseconds{0});

}  // namespace orvane
