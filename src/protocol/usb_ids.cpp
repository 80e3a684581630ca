/*
 * A port that lacks a product id never matches any identity.
 */
#include "protocol/usb_ids.h"

namespace orvane {

bool usb_id_matches(const PortInfo& port, const UsbId& id) {
  if (!port.pid || *port.pid != id.pid) return false;
  return !id.vid || (port.vid && *port.vid == *id.vid);
}

}  // namespace orvane
