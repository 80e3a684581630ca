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
void sim_bossac(const std::string& label, const LogFn& log, int pages = SIM_BOSSAC_PAGES,
                std::chrono::milliseconds pause = std::chrono::milliseconds{0});
// The ESP32 flasher's banner, chip line and "Writing at" progress lines.
void sim_esp32(const std::string& label, const LogFn& log,
               std::chrono::milliseconds pause = std::chrono::milliseconds{0});

// The simulated steps: bootloader entry logs its wait lines and keeps the current port, port
// resolution keeps it with no line, the SAMD and ESP32 steps are the two functions above, the
// Bluetooth and name steps those of sim_steps_nrf_serial.h. `pause` spaces out the lines.
class SimUpdateSteps final : public UpdateSteps {
 public:
  explicit SimUpdateSteps(std::chrono::milliseconds pause = std::chrono::milliseconds{0});

  std::string trigger_bootloader(const StepContext& io, const std::string& port,
                                 const LogFn& log) override;
  std::string resolve_port(const StepContext& io, const std::string& port,
                           const PortTargets& targets, const LogFn& log,
                           const std::string& label) override;
  void bossac(const StepContext& io, const std::string& port, const std::string& image,
              const std::string& label, const LogFn& log) override;
  void esp32_flash(const StepContext& io, const std::string& port, const std::string& image,
                   const std::string& label, const LogFn& log) override;
  void flash_nrf(const StepContext& io, const std::string& port, const std::string& nrffirm,
                 const std::string& nrfsoft, const LogFn& log) override;
  void flash_serial(const StepContext& io, const std::string& device_sn,
                    const std::string& device_name, const LogFn& log) override;

 private:
  const std::chrono::milliseconds pause_;
};

}  // namespace orvane
