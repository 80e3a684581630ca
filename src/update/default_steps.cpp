// The real step operations, kept apart from the sequence so that the sequence can be linked and
// exercised without the flashers.
#include "update/esp32_flash.h"
#include "update/nrf_flasher.h"
#include "update/serial_flash.h"
#include "update/tool_runner.h"
#include "update/update_sequence.h"

namespace orvane {

// Builds the step table for the sequence, each entry forwarding its arguments unchanged to the
// flasher function of the same name, so the sequence only ever calls through these entries.
UpdateSteps default_update_steps(const UpdateTools& tools) {
  UpdateSteps s;
  s.trigger_bootloader = [](const std::string& port, const LogFn& log) {
    return trigger_bootloader(port, log);
  };
  s.resolve_port = [](const std::string& port, const PortTargets& targets, const LogFn& log,
                      const std::string& label) { return resolve_port(port, targets, log, label); };
  // The bossac tool from `tools` is copied into the lambda by value, so the returned steps still
  // hold it after `tools` is gone. It is put into fresh BossacOptions on every call, and every
  // other option keeps its default.
  s.bossac = [tool = tools.bossac](const std::string& port, const std::string& image,
                                   const std::string& label, const LogFn& log) {
    BossacOptions options;
    options.tool = tool;
    bossac(port, image, label, log, options);
  };
  s.esp32_flash = [](const std::string& port, const std::string& image, const std::string& label,
                     const LogFn& log) { esp32_flash(port, image, label, log); };
  s.flash_nrf = [](const std::string& port, const std::string& nrffirm, const std::string& nrfsoft,
                   const LogFn& log) { flash_nrf(port, nrffirm, nrfsoft, log); };
  s.flash_serial = [](const std::string& sn, const std::string& name, const LogFn& log) {
    flash_serial(sn, name, log);
  };
  return s;
}

bool run_update_sequence(const std::string& port, const std::string& device_sn,
                         const std::string& device_name, const FirmwareSet& fw, int skipmode,
                         const LogFn& log, const EmitFn& emit, const UpdateTools& tools) {
  // A fresh step table is built from `tools` on each call, and the call then goes to the overload
  // that takes the steps directly.
  return run_update_sequence(port, device_sn, device_name, fw, skipmode, log, emit,
                             default_update_steps(tools));
}

}  // namespace orvane
