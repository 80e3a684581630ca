#pragma once
// The fault-injection point of the update engine, called at named moments of an update: the one
// process-wide hook the engine keeps (the injection cannot be handed down to every step).
#include <functional>
#include <string>

namespace orvane {

// Fault-injection point ("STEP-1".."STEP-5", "WAIT_BOOT", "WAIT_PASSTHRU", "WAIT_APP"): the
// unplug injection's hook (platform/unplug_sim.h), which does nothing unless ORVANE_UNPLUG_AT
// names this point. It throws when the injection's delay is malformed, which fails the step that
// reached the point.
void trigger_when(const std::string& label);
// Replaces the hook (tests); null restores the unplug injection's.
void set_trigger_handler(std::function<void(const std::string&)> handler);

}  // namespace orvane
