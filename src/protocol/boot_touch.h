#pragma once
// The 1200-baud touch that restarts a SAMD into its bootloader.
#include <chrono>
#include <string>

#include "platform/serial_port.h"

namespace orvane {

inline constexpr int BOOT_TOUCH_BAUD = 1200;
inline constexpr std::chrono::milliseconds BOOT_TOUCH_HOLD{100};

// Opens `path` at 1200 baud (the layer's defaults otherwise), keeps it open for `hold`, closes it:
// a SAMD then restarts into its bootloader. Throws what the open or the close threw.
void touch_1200_baud(const SerialLayer& layer, const std::string& path,
                     std::chrono::milliseconds hold = BOOT_TOUCH_HOLD);

}  // namespace orvane
