#pragma once
// Pieces the two composition roots (the window's and the command line's) build the same way:
// the watcher (the simulated device and its watcher with ORVANE_SIM) and the update sequence the
// launcher runs (its steps real or simulated).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/switches.h"
#include "app/update_launch.h"
#include "device/device_state.h"
#include "sim/simulator.h"
#include "update/step_context.h"
#include "update/update_sequence.h"

namespace orvane {

struct WatcherParts {
  std::shared_ptr<SimDevice> sim_device;  // with ORVANE_SIM only
  std::unique_ptr<Watcher> watcher;
};

// `target_version` is the version an update would write (the simulated device takes it on once
// updated); `poll_interval` is the watcher's tick.
WatcherParts make_watcher(const Switches& switches, const StepContext& io, const EmitFn& emit,
                          const LogFn& log, std::function<std::string()> target_version,
                          std::chrono::milliseconds poll_interval = std::chrono::seconds(1));

// The update's steps: with ORVANE_SIM every hardware step is its simulated counterpart.
std::shared_ptr<UpdateSteps> make_update_steps(const Switches& switches);

// The launcher's update sequence on those steps. The steps reach the device through `io`, which
// must outlive the sequence.
std::shared_ptr<UpdateRunner> make_run_sequence(const Switches& switches, const StepContext& io);

}  // namespace orvane
