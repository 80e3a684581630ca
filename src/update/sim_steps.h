#pragma once
// What the flashing steps of the engine log in simulation mode instead of touching a device:
// the same line forms as the real tools, so the page's progress bars move as in a real update.
#include <chrono>
#include <string>

#include "common/types.h"
#include "update/engine_hooks.h"

namespace orvane {

inline constexpr int SIM_BOSSAC_PAGES = 228;

// The SAMD flasher's erase, write and verify phases with redrawn progress bars. `pause` is
// waited after each progress line (none by default: the lines come at once).
void _sim_bossac(const std::string& label, const LogFn& log, int pages = SIM_BOSSAC_PAGES,
                 std::chrono::milliseconds pause = std::chrono::milliseconds{0});
// The ESP32 flasher's banner, chip line and "Writing at" progress lines.
void _sim_esp32(const std::string& label, const LogFn& log,
                std::chrono::milliseconds pause = std::chrono::milliseconds{0});

// Fills every entry of a stub table: the SAMD and ESP32 steps with the two functions above, the
// Bluetooth and name steps with those of sim_steps_nrf_serial.h.
void add_engine_sim_stubs(SimStubs& stubs,
                          std::chrono::milliseconds pause = std::chrono::milliseconds{0});

}  // namespace orvane
