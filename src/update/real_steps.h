#pragma once
// The step operations on a real device: the 1200-baud touch and port discovery, our `bossac`
// flasher, the in-process ESP32 flasher, the Bluetooth and the name protocols.
#include <chrono>

#include "update/esp32_flash.h"
#include "update/nrf_flasher.h"
#include "update/ports.h"
#include "update/serial_flash.h"
#include "update/tool_runner.h"
#include "update/update_sequence.h"

namespace orvane {

// How the real operations run; the defaults are the device's own times.
struct RealStepOptions {
  BootTiming boot;  // bootloader entry
  // Finding the device again under a new identity.
  std::chrono::milliseconds port_timeout = PORT_WAIT_TIMEOUT;
  std::chrono::milliseconds port_poll = PORT_POLL;
  BossacOptions bossac;  // `tool`: the SAMD flasher to run
  Esp32Options esp32;
  NrfOptions nrf;
  SerialFlashOptions serial_flash;
};

// Each operation calls the function of the same name with these options. Tests derive from it to
// stand in for some operations.
class RealUpdateSteps : public UpdateSteps {
 public:
  explicit RealUpdateSteps(RealStepOptions options = {});

  std::string trigger_bootloader(const StepContext& io, const std::string& port,
                                 const LogFn& log) override;
  // The device is looked for by its identities alone: the port it left is gone.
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
  const RealStepOptions o_;
};

}  // namespace orvane
