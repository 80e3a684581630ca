#pragma once
// The I/O the core works through: the serial layer for listing and opening ports, the process
// runner for the outside tools. The composition root hands the real ones, tests fakes.
#include "platform/process_runner.h"
#include "platform/serial_port.h"

namespace orvane {

struct StepContext {
  SerialLayer& serial;
  ProcessRunner& processes;
};

}  // namespace orvane
