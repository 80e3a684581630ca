#pragma once
// Firmware file names that differ per operating system. The system is a parameter so that the
// rules of every platform can be exercised on any host.
#include <string>

#include "platform/platform_info.h"

namespace orvane {

// Passthrough image used when a firmware set names none ("passthroughESP32-115200-win.bin" on
// Windows, "passthroughESP32-115200.bin" elsewhere).
std::string passthrough_default_name(Os os = host_info().os);

// Key of a manifest's "files" object that names this system's passthrough image.
std::string passthrough_manifest_key(Os os = host_info().os);

}  // namespace orvane
