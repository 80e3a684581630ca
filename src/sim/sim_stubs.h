#pragma once
// The stub table that makes every hardware step of an update a simulated one.
#include <memory>

#include "update/engine_hooks.h"

namespace orvane {

std::shared_ptr<const SimStubs> make_sim_stubs();

}  // namespace orvane
