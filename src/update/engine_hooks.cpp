#include "update/engine_hooks.h"

#include "common/synced.h"
#include "platform/unplug_sim.h"

namespace orvane {

namespace {
Synced<std::shared_ptr<const SimStubs>>& stubs_slot() {
  static Synced<std::shared_ptr<const SimStubs>> slot;
  return slot;
}
Synced<std::function<void(const std::string&)>>& trigger_slot() {
  static Synced<std::function<void(const std::string&)>> slot;
  return slot;
}
}  // namespace

void set_sim_stubs(std::shared_ptr<const SimStubs> stubs) {
  stubs_slot().set(std::move(stubs));
}
std::shared_ptr<const SimStubs> sim_stubs() {
  return stubs_slot().get();
}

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
