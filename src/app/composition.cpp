/*
 * Builds the watcher and the update steps for either a simulated or a real run, chosen by
 * `switches.sim`. In a simulated run a SimDevice is created from the environment's settings and
 * shared between the returned parts and the SimWatcher. Otherwise the DeviceWatcher reads the
 * serial ports through `io.serial`. Whichever steps are chosen, they are wrapped in an
 * UpdateSequence that reaches the device through `io`.
 */
#include "app/composition.h"

#include "app/paths.h"
#include "app/sim_settings.h"
#include "device/device_watcher.h"
#include "sim/sim_steps.h"
#include "update/real_steps.h"

namespace orvane {

WatcherParts make_watcher(const Switches& switches, const StepContext& io, const EmitFn& emit,
                          const LogFn& log, std::function<std::string()> target_version,
                          std::chrono::milliseconds poll_interval) {
  WatcherParts parts;
  if (switches.sim) {
    auto sim_watcher = std::make_unique<SimWatcher>(emit, log, std::move(target_version),
                                                    SimWatcherTiming{poll_interval});
    const SimDeviceSettings sim = sim_device_settings_from_env();
    // The simulated device keeps a fixed identity; only its firmware and lite flag come from the
    // environment.
    parts.sim_device = std::make_shared<SimDevice>("VKTN-9001", "SIM9001", sim.firmware, "2.0.0",
                                                   "2.0.4", sim.lite);
    sim_watcher->set_device(parts.sim_device, sim.mode);
    parts.watcher = std::move(sim_watcher);
  } else {
    DeviceWatcherTiming timing;
    timing.poll_interval = poll_interval;
    parts.watcher = std::make_unique<DeviceWatcher>(emit, log, io.serial, timing);
  }
  return parts;
}

std::shared_ptr<UpdateSteps> make_update_steps(const Switches& switches) {
  if (switches.sim) return std::make_shared<SimUpdateSteps>();
  RealStepOptions options;
  // The real steps flash through the bossac tool at the packaged path.
  options.bossac.tool = bossac_path();
  return std::make_shared<RealUpdateSteps>(options);
}

std::shared_ptr<UpdateRunner> make_run_sequence(const Switches& switches, const StepContext& io) {
  return std::make_shared<UpdateSequence>(make_update_steps(switches), io);
}

}  // namespace orvane
