#pragma once
// Flags of one session shared by the launcher, the firmware picker, and the window's page
// commands, boot and dialogs. Each Session owns one and hands it out by reference.
#include <atomic>

#include "common/gate.h"

namespace orvane {

struct AppState {
  // The page completed its handshake (bridge_ready); one-way.
  Gate ui_ready;
  // The page now loaded has completed its handshake: cleared when its renderer process dies,
  // set again by the handshake of the reloaded page. In-page dialogs need it.
  std::atomic<bool> page_alive{false};
  // The user has been told that Orvane Control runs; the boot does not warn again.
  std::atomic<bool> oc_warned{false};
  // No firmware download is running; closed until the boot ends.
  Gate firmwares_ready;
};

}  // namespace orvane
