#pragma once
// Process switches read from the environment.
#include <string>

#include "common/types.h"

namespace orvane {

struct Switches {
  std::string app_version = "3.3.0";  // ORVANE_APP_VERSION
  int autostart_target = 0;           // from ORVANE_STRESS_N / ORVANE_AUTOSTART
  bool tee = false;                   // echo every log line to standard output
  std::string sim_sn = "1234";        // ORVANE_SIM_SN
  std::string autodialog;             // ORVANE_AUTODIALOG when "ok" or "cancel", else ""
  bool sim = false;                   // ORVANE_SIM
  bool skip_download = false;         // ORVANE_SKIP_DOWNLOAD == "1"
  bool transparent = false;           // ORVANE_TRANSPARENT == "1"
};

// Reads the switches from the current environment. ORVANE_STRESS_N must be a whole number
// (surrounding blanks allowed); any other text counts as 0 and gives one note on `console`.
// A negative N leaves the automation off but still turns the echo to standard output on.
Switches read_switches(const ConsoleFn& console = {});

}  // namespace orvane
