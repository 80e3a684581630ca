#include "sim/sim_stubs.h"

#include "update/sim_steps.h"
#include "update/sim_steps_nrf_serial.h"

namespace orvane {

std::shared_ptr<const SimStubs> make_sim_stubs() {
  auto stubs = std::make_shared<SimStubs>();
  add_engine_sim_stubs(*stubs);
  stubs->nrf = [](const std::string&, const std::string&, const std::string&, const LogFn& log) {
    _sim_nrf(log);
  };
  stubs->serial = [](const std::string& sn, const std::string& name, const LogFn& log) {
    _sim_serial(sn, name, log);
  };
  return stubs;
}

}  // namespace orvane
