#include "headless/bus.h"

#include "protocol/usb_ids.h"

namespace orvane {

std::optional<BusDevice> classify_port(const PortInfo& port) {
  if (!port.vid || !port.pid) return std::nullopt;  // not a USB device: never ours
  // The watcher's order: the first identity a port matches gives its mode.
  for (const UsbIdentity& u : USB_IDENTITIES) {
    if (usb_id_matches(port, u.id))
      return BusDevice{port.path, u.mode, u.lite, *port.vid, *port.pid, port.location};
  }
  return std::nullopt;
}

std::vector<BusDevice> bus_devices(const std::vector<PortInfo>& ports) {
  std::vector<BusDevice> out;
  for (const auto& p : ports)
    if (auto d = classify_port(p)) out.push_back(std::move(*d));
  return out;
}

}  // namespace orvane
