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

// Installs the simulation (SIM on) or removes it (null). While installed, port resolution
// returns the current port unchanged with no line, bootloader entry logs its simulated wait lines
// and returns the current port, and the flashing steps hand their work to the stubs (an empty
// stub does nothing). Nothing touches a port or starts a flasher.
void set_sim_stubs(std::shared_ptr<const SimStubs> stubs);
std::shared_ptr<const SimStubs> sim_stubs();

// Fault-injection point ("STEP-1".."STEP-5", "WAIT_BOOT", "WAIT_PASSTHRU", "WAIT_APP"): the
// unplug injection's hook (platform/unplug_sim.h), which does nothing unless ORVANE_UNPLUG_AT
// names this point. It throws when the injection's delay is malformed, which fails the step that
// reached the point.
void trigger_when(const std::string& label);
// Replaces the hook (tests); null restores the unplug injection's.
void set_trigger_handler(std::function<void(const std::string&)> handler);

}  // namespace orvane
