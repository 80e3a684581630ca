// The machine's serial ports through Qt's port enumeration (udev/sysfs on Linux, IOKit on macOS,
// SetupAPI on Windows). It needs no QCoreApplication nor event loop, and each call builds its
// own objects, so it may be called from any thread.
#include <QSerialPortInfo>

#include "platform/serial_port.h"

namespace orvane {

std::vector<PortInfo> list_serial_ports() {
  std::vector<PortInfo> ports;
  const auto infos = QSerialPortInfo::availablePorts();
  ports.reserve(static_cast<std::size_t>(infos.size()));
  for (const auto& info : infos) {
    PortInfo p;
    p.path = info.systemLocation().toStdString();
    if (info.hasVendorIdentifier()) p.vid = usb_id_text(info.vendorIdentifier());
    if (info.hasProductIdentifier()) p.pid = usb_id_text(info.productIdentifier());
    ports.push_back(std::move(p));
  }
  return ports;
}

}  // namespace orvane
