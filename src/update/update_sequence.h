#pragma once
// The five-step update: passthrough image onto the SAMD, WiFi module through the passthrough,
// SAMD application, Bluetooth images, then name and serial number. Decides the skips, finds the
// port again before each step, retries the SAMD steps, turns "[ERROR]" lines into a failure of
// the running step and ends with one closing line that the page reads.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/types.h"
#include "firmware/firmware_sets.h"
#include "update/ports.h"
#include "update/step_context.h"

namespace orvane {

// The outside flasher an update runs (the ESP32 flasher runs in process).
struct UpdateTools {
  std::filesystem::path bossac;
};

// The step operations: the real ones (real_update_steps), the simulated ones (src/sim), or
// scripted ones in tests. Each works through the I/O of the context it is handed.
struct UpdateSteps {
  // Returns the port to use next.
  std::function<std::string(const StepContext& io, const std::string& port, const LogFn& log)>
      trigger_bootloader;
  std::function<std::string(const StepContext& io, const std::string& port,
                            const PortTargets& targets, const LogFn& log, const std::string& label)>
      resolve_port;
  std::function<void(const StepContext& io, const std::string& port, const std::string& image,
                     const std::string& label, const LogFn& log)>
      bossac;
  std::function<void(const StepContext& io, const std::string& port, const std::string& image,
                     const std::string& label, const LogFn& log)>
      esp32_flash;
  std::function<void(const StepContext& io, const std::string& port, const std::string& nrffirm,
                     const std::string& nrfsoft, const LogFn& log)>
      flash_nrf;
  std::function<void(const StepContext& io, const std::string& device_sn,
                     const std::string& device_name, const LogFn& log)>
      flash_serial;
};

// The real operations, with the given flashers.
UpdateSteps real_update_steps(const UpdateTools& tools);

inline constexpr std::chrono::milliseconds RETRY_PAUSE{2000};

struct SequenceTiming {
  SleepFn sleep = real_sleep;  // every pause of the sequence goes through it
};

// Runs `steps` through the I/O of `io`. Returns true when the update failed or was stopped. A
// step failure never escapes as an exception. Once `stop` is set the sequence ends before its
// next step or retry: never inside a step, where a write cut short could leave the device
// unusable.
bool run_update_sequence(const std::string& port, const std::string& device_sn,
                         const std::string& device_name, const FirmwareSet& fw, int skipmode,
                         const LogFn& log, const EmitFn& emit, const UpdateSteps& steps,
                         const StepContext& io, const SequenceTiming& timing = {},
                         const std::atomic<bool>* stop = nullptr);

}  // namespace orvane
