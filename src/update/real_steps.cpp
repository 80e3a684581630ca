// The real step operations, kept apart from the sequence so that the sequence can be linked and
// exercised without the flashers.
#include "update/esp32_flash.h"
#include "update/nrf_flasher.h"
#include "update/serial_flash.h"
#include "update/tool_runner.h"
#include "update/update_sequence.h"

namespace orvane {

UpdateSteps real_update_steps(const UpdateTools& tools) {
  UpdateSteps s;
  s.trigger_bootloader = [](const StepContext& io, const std::string& port, const LogFn& log) {
    return trigger_bootloader(io, port, log);
  };
  s.resolve_port = [](const StepContext& io, const std::string& /*port*/,
                      const PortTargets& targets, const LogFn& log,
                      const std::string& label) { return resolve_port(io, targets, log, label); };
  s.bossac = [tool = tools.bossac](const StepContext& io, const std::string& port,
                                   const std::string& image, const std::string& label,
                                   const LogFn& log) {
    BossacOptions options;
    options.tool = tool;
    bossac(io, port, image, label, log, options);
  };
  s.esp32_flash = [](const StepContext& io, const std::string& port, const std::string& image,
                     const std::string& label,
                     const LogFn& log) { esp32_flash(io, port, image, label, log); };
  s.flash_nrf = [](const StepContext& io, const std::string& port, const std::string& nrffirm,
                   const std::string& nrfsoft,
                   const LogFn& log) { flash_nrf(io, port, nrffirm, nrfsoft, log); };
  s.flash_serial = [](const StepContext& io, const std::string& sn, const std::string& name,
                      const LogFn& log) { flash_serial(io, sn, name, log); };
  return s;
}

}  // namespace orvane
