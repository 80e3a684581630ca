/*
 * A zero or negative hold skips the wait, the port is closed right after it, and errors from open
 * or close reach the caller.
 */
#include "protocol/boot_touch.h"

#include <thread>

namespace orvane {

void touch_1200_baud(const SerialLayer& layer, const std::string& path,
                     std::chrono::milliseconds hold) {
  SerialSettings settings;
  settings.baud = BOOT_TOUCH_BAUD;
  auto port = layer.open(path, settings);
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  port->close();
}

}  // namespace orvane
