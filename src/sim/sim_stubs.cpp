/*
 * Creates an empty stub table and fills it with the engine's simulated steps.
 */
#include "sim/sim_stubs.h"

#include "update/sim_steps.h"

namespace orvane {

std::shared_ptr<const SimStubs> make_sim_stubs() {
  auto stubs = std::make_shared<SimStubs>();
  add_engine_sim_stubs(*stubs);
  return stubs;
}

}  // namespace orvane
