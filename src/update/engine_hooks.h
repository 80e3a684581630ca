#pragma once
// Process-wide hooks of the update engine: the simulation stubs that replace the real flashing
// steps, and the fault-injection point called at named moments of an update.
#include <functional>
#include <memory>
#include <string>

#include "common/types.h"

namespace orvane {

struct SimStubs {
  std::function<void(const std::string& port, const std::string& firmware, const std::string& label,
                     const LogFn& log)>
      bossac;
  std::function<void(const std::string& port, const std::string& firmware, const std::string& label,
                     const LogFn& log)>
      esp32;
  std::function<void(const std::string& port, const std::string& nrffirm,
                     const std::string& nrfsoft, const LogFn& log)>
      nrf;
  std::function<void(const std::string& device_sn, const std::string& device_name,
                     const LogFn& log)>
      serial;
};

// Installs the simulation (SIM on) or removes it (null). While installed, bootloader entry and
// port resolution return the current port unchanged and the steps hand their work to the stubs.
void set_sim_stubs(std::shared_ptr<const SimStubs> stubs);
std::shared_ptr<const SimStubs> sim_stubs();

// Fault-injection point ("STEP-1".."STEP-5", "WAIT_BOOT", "WAIT_PASSTHRU", "WAIT_APP").
// Does nothing unless an injection installed a handler.
void trigger_when(const std::string& label);
void set_trigger_handler(std::function<void(const std::string&)> handler);

}  // namespace orvane
