#include <cstdio>

#include "platform/serial_port.h"
#include "platform/unplug_sim.h"

namespace orvane {

// Every listing and every port of the program passes the unplug injection (inert unless enabled).
std::vector<PortInfo> list_serial_ports() {
  return unplug_sim().list();
}

std::unique_ptr<SerialPort> open_serial_port(const std::string& path, const SerialSettings& s) {
  return unplug_sim().guard(open_real_serial_port(path, s));
}

std::string usb_id_text(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", value);
  return buf;
}

}  // namespace orvane
