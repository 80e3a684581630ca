#include <cstdio>

#include "platform/serial_port.h"

namespace orvane {

SerialLayer& serial_layer() {
  static SerialLayer layer;
  return layer;
}

std::string usb_id_text(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", value);
  return buf;
}

}  // namespace orvane
