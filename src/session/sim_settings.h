#pragma once
// The simulated device of a simulation run, from its switches (unset or empty: the default).
#include <string>

#include "common/env.h"

namespace orvane {

struct SimDeviceSettings {
  std::string firmware = "1.5.30";  // ORVANE_SIM_FW
  bool lite = false;                // ORVANE_SIM_DEVICE == "lite"
  std::string mode = "normal";      // ORVANE_SIM_MODE
};

inline SimDeviceSettings sim_device_settings_from_env() {
  SimDeviceSettings s;
  s.firmware = env_or("ORVANE_SIM_FW", s.firmware);
  s.lite = env_get("ORVANE_SIM_DEVICE") == "lite";
  s.mode = env_or("ORVANE_SIM_MODE", s.mode);
  return s;
}

}  // namespace orvane
