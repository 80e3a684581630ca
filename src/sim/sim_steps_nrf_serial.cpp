/*
 * Logs the lines the real Bluetooth step and name-and-serial step print, through PacedLog, which
 * sleeps the pause between lines but never before the first or after the last.
 */
#include "sim/sim_steps_nrf_serial.h"

#include <thread>

namespace orvane {
namespace {

// Logs a line, then waits `pause` before the next one.
struct PacedLog {
  const LogFn& log;
  std::chrono::milliseconds pause;
  bool first = true;
  void operator()(const std::string& line) {
    // A zero or negative pause never sleeps.
    if (!first && pause.count() > 0) std::this_thread::sleep_for(pause);
    first = false;
    log(line);
  }
};

}  // namespace

void sim_nrf(const LogFn& log, std::chrono::milliseconds pause) {
  PacedLog out{log, pause};
  out("[INFO] Starting Bluetooth Update..");
  out("[INFO] Programming Bluetooth Chip..");
  // The soft block reports 0 to 50% and the firm block 50 to 100% in steps of 10, so 50% appears
  // twice.
  for (const auto& [block, base] : {std::pair<const char*, int>{"soft", 0}, {"firm", 50}}) {
    out(std::string("[NRFFLASH] Sending block \"") + block + "\" at 0x0");
    for (int i = 0; i <= 50; i += 10) {
      out(std::string("[PROGRESS][") + block + "] " + std::to_string(base + i) + "%");
    }
  }
  out("[NRFFLASH] Flash process completed.");
}

void sim_serial(const std::string& device_sn, const std::string& device_name, const LogFn& log,
                std::chrono::milliseconds pause) {
  PacedLog out{log, pause};
  out("[SERIALFLASH]: write " + device_name + ", " + device_sn + "...");
  out("[SERIALFLASH] Sending Name " + device_name + "...");
  out("[SERIALFLASH] Sending Serial " + device_sn + "...");
  out("[SERIALFLASH] Flash process completed.");
}

}  // namespace orvane
