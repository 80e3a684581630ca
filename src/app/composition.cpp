#include "app/composition.h"

#include "app/paths.h"
#include "app/sim_settings.h"
#include "device/device_watcher.h"
#include "sim/sim_steps.h"

namespace orvane {

WatcherParts make_watcher(const Switches& switches, const StepContext& io, const EmitFn& emit,
                          const LogFn& log, std::function<std::string()> target_version,
                          std::chrono::milliseconds poll_interval, const ConsoleFn& console) {
  WatcherParts parts;
  if (switches.sim) {
    auto sim_watcher = std::make_unique<SimWatcher>(emit, log, std::move(target_version),
                                                    SimWatcherTiming{poll_interval}, console);
    const SimDeviceSettings sim = sim_device_settings_from_env();
    parts.sim_device = std::make_shared<SimDevice>("VKTN-9001", "SIM9001", sim.firmware, "2.0.0",
                                                   "2.0.4", sim.lite, std::nullopt, console);
    sim_watcher->set_device(parts.sim_device, sim.mode);
    parts.watcher = std::move(sim_watcher);
  } else {
    DeviceWatcherTiming timing;
    timing.poll_interval = poll_interval;
    parts.watcher = std::make_unique<DeviceWatcher>(emit, log, io.serial, timing);
  }
  return parts;
}

UpdateSteps make_update_steps(const Switches& switches) {
  return switches.sim ? sim_update_steps() : real_update_steps(UpdateTools{bossac_path()});
}

SequenceFn make_run_sequence(const Switches& switches, const StepContext& io) {
  return [steps = make_update_steps(switches), &io](
             const std::string& port, const std::string& sn, const std::string& name,
             const FirmwareSet& fw, int skipmode, const LogFn& log, const EmitFn& emit) {
    return run_update_sequence(port, sn, name, fw, skipmode, log, emit, steps, io);
  };
}

}  // namespace orvane
