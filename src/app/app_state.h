#pragma once
// Process-wide flags shared by the page commands, the boot and the dialogs. One instance lives
// in main and is handed out by reference.
#include <atomic>

#include "common/gate.h"

namespace orvane {

struct AppState {
  // The page completed its handshake (bridge_ready); one-way.
  Gate ui_ready;
  // The user has been told that Orvane Control runs; the boot does not warn again.
  std::atomic<bool> _oc_warned{false};
  // No firmware download is running; closed until the boot ends.
  Gate _firmwares_ready;
};

}  // namespace orvane
