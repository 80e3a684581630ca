#pragma once
// The five-step update: passthrough image onto the SAMD, WiFi module through the passthrough,
// SAMD application, Bluetooth images, then name and serial number. Decides the skips, finds the
// port again before each step, retries the SAMD steps, turns "[ERROR]" lines into a failure of
// the running step and ends with one closing line that the page reads.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/types.h"
#include "firmware/firmware_sets.h"
#include "update/ports.h"
#include "update/step_context.h"

namespace orvane {

// The operations the steps are made of, each working through the I/O it is handed. One class
// per kind: RealUpdateSteps (update/real_steps.h) on a device, SimUpdateSteps (sim/sim_steps.h)
// in simulation, ScriptedSteps in tests. The real and simulated ones hold only their settings,
// so one object can serve several updates at once.
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;

  // Sends the SAMD into its bootloader from `port`; returns the bootloader's port.
  virtual std::string trigger_bootloader(const StepContext& io, const std::string& port,
                                         const LogFn& log) = 0;
  // Finds the device again under one of `targets` once it left `port`; returns its new port.
  virtual std::string resolve_port(const StepContext& io, const std::string& port,
                                   const PortTargets& targets, const LogFn& log,
                                   const std::string& label) = 0;
  // Writes and verifies a SAMD image through the bootloader on `port`.
  virtual void bossac(const StepContext& io, const std::string& port, const std::string& image,
                      const std::string& label, const LogFn& log) = 0;
  // Writes the WiFi module's image through the passthrough on `port`.
  virtual void esp32_flash(const StepContext& io, const std::string& port, const std::string& image,
                           const std::string& label, const LogFn& log) = 0;
  // Writes the Bluetooth chip's two images through the application on `port`.
  virtual void flash_nrf(const StepContext& io, const std::string& port, const std::string& nrffirm,
                         const std::string& nrfsoft, const LogFn& log) = 0;
  // Writes the name and serial number; finds the application's port itself.
  virtual void flash_serial(const StepContext& io, const std::string& device_sn,
                            const std::string& device_name, const LogFn& log) = 0;
};

inline constexpr std::chrono::milliseconds RETRY_PAUSE{2000};

struct SequenceTiming {
  SleepFn sleep = real_sleep;  // every pause of the sequence goes through it
};

// Runs the steps through the I/O of `io`. Returns true when the update failed or was stopped. A
// step failure never escapes as an exception. Once `stop` is set the sequence ends before its
// next step or retry: never inside a step, where a write cut short could leave the device
// unusable.
bool run_update_sequence(const std::string& port, const std::string& device_sn,
                         const std::string& device_name, const FirmwareSet& fw, int skipmode,
                         const LogFn& log, const EmitFn& emit, UpdateSteps& steps,
                         const StepContext& io, const SequenceTiming& timing = {},
                         const std::atomic<bool>* stop = nullptr);

// What the launcher runs once its checks passed: the update of one device. True when it failed
// or was stopped; a failure never escapes as an exception.
class UpdateRunner {
 public:
  virtual ~UpdateRunner() = default;
  virtual bool run(const std::string& port, const std::string& device_sn,
                   const std::string& device_name, const FirmwareSet& fw, int skipmode,
                   const LogFn& log, const EmitFn& emit) = 0;
};

// The update sequence on its steps and the I/O they work through (which must outlive it). A set
// `stop` (when given; it must outlive the sequence) ends a run at its next safe point.
class UpdateSequence final : public UpdateRunner {
 public:
  UpdateSequence(std::shared_ptr<UpdateSteps> steps, const StepContext& io,
                 SequenceTiming timing = {}, const std::atomic<bool>* stop = nullptr);
  bool run(const std::string& port, const std::string& device_sn, const std::string& device_name,
           const FirmwareSet& fw, int skipmode, const LogFn& log, const EmitFn& emit) override;

 private:
  const std::shared_ptr<UpdateSteps> steps_;
  const StepContext io_;
  const SequenceTiming timing_;
  const std::atomic<bool>* const stop_;
};

}  // namespace orvane
