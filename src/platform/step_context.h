#pragma once
// The I/O the core works through: the serial layer for listing and opening ports, the process
// runner for the outside tools. The composition root hands the real ones, tests fakes.
#include <functional>

#include "platform/process_runner.h"
#include "platform/serial_port.h"

namespace orvane {

struct StepContext {
  SerialLayer& serial;
  ProcessRunner& processes;
  // How far the running step is (0-100), for a step whose flasher counts it itself; the update
  // sequence sets it for its steps. Called on the step's own thread.
  std::function<void(int percent)> progress = {};
};

}  // namespace orvane
