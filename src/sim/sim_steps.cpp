/*
 * Produces each hardware step's log lines without a device: the SAMD flasher's erase, write and
 * verify phases, the ESP32 flasher's progress, and SimUpdateSteps methods that forward to these
 * and to the Bluetooth and name step functions. The bootloader and port steps hand back the port
 * they were given, so the sequence carries on with the same path.
 */
#include "sim/sim_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/sim_steps_nrf_serial.h"
#include "update/ports.h"

namespace orvane {

void sim_bossac(const std::string& label, const LogFn& log, int pages,
                std::chrono::milliseconds pause) {
  // At least one page, so the percentage below never divides by zero.
  pages = std::max(1, pages);
  const std::string p = "[" + label + "] ";
  // 64 bytes per page: 228 pages give 14592.
  const std::string bytes = std::to_string(pages * 64);
  // Roughly twelve lines per phase: 228 pages give step 19, so done runs 0, 19, 38 up to 228 in 13
  // lines.
  const int step = std::max(1, pages / 12);
  const auto progress = [&] {
    // done is clamped to pages, so the last line always reads 100% even when step does not divide
    // pages, and the loop ends right after that line.
    for (int done = 0;; done = std::min(done + step, pages)) {
      // Half-way values go to the even neighbour, as the tool's own rounding does.
      const int pct = static_cast<int>(std::nearbyint(static_cast<double>(done) / pages * 100.0));
      // Integer bar length, padded to 30: 50% gives 15 '=' then 15 blanks.
      std::string bar(static_cast<std::size_t>(pct * 30 / 100), '=');
      bar.resize(30, ' ');
      log(p + "[" + bar + "] " + std::to_string(pct) + "% (" + std::to_string(done) + "/" +
          std::to_string(pages) + " pages)");
      real_sleep(pause);
      if (done >= pages) break;
    }
    log(p + "Done in 0.5 seconds");
  };
  log(p + "Erase flash");
  log(p + "Write " + bytes + " bytes to flash (" + std::to_string(pages) + " pages)");
  progress();
  log(p + "Verify " + bytes + " bytes of flash");
  progress();
  log(p + "Verify successful");
  log(p + "Exited with code 0");
}

void sim_esp32(const std::string& label, const LogFn& log, std::chrono::milliseconds pause) {
  const std::string p = "[" + label + "] ";
  log(p + "esptool.py v4.11.0");
  log(p + "Chip is ESP32-D0WD-V3 (SIM)");
  for (int pct = 0; pct <= 100; pct += 20) {
    char addr[8];
    // The percentage as four hex digits after "0x000": 20 gives 0x0000014.
    std::snprintf(addr, sizeof addr, "%04x", static_cast<unsigned>(pct));
    log(p + "Writing at 0x000" + addr + "... (" + std::to_string(pct) + " %)");
    real_sleep(pause);
  }
  log(p + "Hash of data verified.");
  log(p + "Exited with code 0");
}

SimUpdateSteps::SimUpdateSteps(std::chrono::milliseconds pause) : pause_(pause) {}

std::string SimUpdateSteps::trigger_bootloader(const StepContext&, const std::string& port,
                                               const LogFn& log) {
  log("[BOOT] Triggering bootloader...");
  log("[BOOT] Waiting for Bootloader...");
  // The three wait lines come at once, with no pause.
  for (const char* dots : {".", "..", "..."}) log(std::string("[WAIT] Waiting") + dots);
  return port;
}

std::string SimUpdateSteps::resolve_port(const StepContext&, const std::string& port,
                                         const PortTargets&, const LogFn&, const std::string&) {
  return port;
}

void SimUpdateSteps::bossac(const StepContext&, const std::string&, const std::string&,
                            const std::string& label, const LogFn& log) {
  sim_bossac(label, log, SIM_BOSSAC_PAGES, pause_);
}

void SimUpdateSteps::esp32_flash(const StepContext&, const std::string&, const std::string&,
                                 const std::string& label, const LogFn& log) {
  sim_esp32(label, log, pause_);
}

void SimUpdateSteps::flash_nrf(const StepContext&, const std::string&, const std::string&,
                               const std::string&, const LogFn& log) {
  sim_nrf(log, pause_);
}

void SimUpdateSteps::flash_serial(const StepContext&, const std::string& device_sn,
                                  const std::string& device_name, const LogFn& log) {
  sim_serial(device_sn, device_name, log, pause_);
}

}  // namespace orvane
