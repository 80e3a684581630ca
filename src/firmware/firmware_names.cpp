#include "firmware/firmware_names.h"

namespace orvane {

// Windows needs its own build of the passthrough image (different USB serial handling), so
// the package ships it under a name of its own.
std::string passthrough_default_name(Os os) {
  return os == Os::Windows ? "passthroughESP32-115200-win.bin" : "passthroughESP32-115200.bin";
}

std::string passthrough_manifest_key(Os os) {
  return os == Os::Windows ? "passthroughWin" : "passthrough";
}

}  // namespace orvane
