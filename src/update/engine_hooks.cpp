/*
 * Routes each named fault-injection point to a handler kept in one synchronized process-wide slot,
 * or to the unplug injection while that slot is empty.
 */
#include "update/engine_hooks.h"

#include "common/synced.h"
#include "platform/unplug_sim.h"

namespace orvane {

namespace {
// A function-local static, so the slot is built on first use.
Synced<std::function<void(const std::string&)>>& trigger_slot() {
  static Synced<std::function<void(const std::string&)>> slot;
  return slot;
}
}  // namespace

void trigger_when(const std::string& label) {
  auto handler = trigger_slot().get();
  if (handler) {
    handler(label);
  } else {
    unplug_trigger_when(label);
  }
}
void set_trigger_handler(std::function<void(const std::string&)> handler) {
  trigger_slot().set(std::move(handler));
}

}  // namespace orvane
