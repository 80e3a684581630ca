// The real step operations, kept apart from the sequence so that the sequence can be linked and
// exercised without the flashers.
#include "update/real_steps.h"

#include <utility>

namespace orvane {

// The options are moved in and kept const, so every operation of one instance runs with the same
// timings and tool settings.
RealUpdateSteps::RealUpdateSteps(RealStepOptions options) : o_(std::move(options)) {}

std::string RealUpdateSteps::trigger_bootloader(const StepContext& io, const std::string& port,
                                                const LogFn& log) {
  // The call is qualified with orvane:: because the bare name would resolve to this member itself.
  return orvane::trigger_bootloader(io, port, log, o_.boot);
}

// The port argument is ignored, and o_.port_timeout and o_.port_poll replace the free function's
// defaults.
std::string RealUpdateSteps::resolve_port(const StepContext& io, const std::string& /*port*/,
                                          const PortTargets& targets, const LogFn& log,
                                          const std::string& label) {
  return orvane::resolve_port(io, targets, log, label, o_.port_timeout, o_.port_poll);
}

void RealUpdateSteps::bossac(const StepContext& io, const std::string& port,
                             const std::string& image, const std::string& label, const LogFn& log) {
  orvane::bossac(io, port, image, label, log, o_.bossac);
}

void RealUpdateSteps::esp32_flash(const StepContext& io, const std::string& port,
                                  const std::string& image, const std::string& label,
                                  const LogFn& log) {
  orvane::esp32_flash(io, port, image, label, log, o_.esp32);
}

void RealUpdateSteps::flash_nrf(const StepContext& io, const std::string& port,
                                const std::string& nrffirm, const std::string& nrfsoft,
                                const LogFn& log) {
  // The two image paths arrive as strings and become std::filesystem::path for the free function;
  // the order is firmware first, then softdevice.
  orvane::flash_nrf(io, port, nrffirm, nrfsoft, log, o_.nrf);
}

void RealUpdateSteps::flash_serial(const StepContext& io, const std::string& device_sn,
                                   const std::string& device_name, const LogFn& log) {
  orvane::flash_serial(io, device_sn, device_name, log, o_.serial_flash);
}

}  // namespace orvane
