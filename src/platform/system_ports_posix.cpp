// The machine's serial ports through Qt's port enumeration (udev/sysfs on Linux, IOKit on macOS).
// It needs no QCoreApplication nor event loop and may be called from any thread: calls are
// serialised, because libudev lazily fills process-wide state (its hash seed) without a lock,
// and two first listings at once race on it.
#include <QSerialPortInfo>
#include <mutex>

#include "platform/system_ports.h"
#include "platform/usb_location.h"

namespace orvane {

std::vector<PortInfo> list_system_ports() {
  static std::mutex listing;
  std::lock_guard lk(listing);
  std::vector<PortInfo> ports;
  const auto infos = QSerialPortInfo::availablePorts();
  ports.reserve(static_cast<std::size_t>(infos.size()));
  for (const auto& info : infos) {
    PortInfo p;
    p.path = info.systemLocation().toStdString();
    if (info.hasVendorIdentifier()) p.vid = usb_id_text(info.vendorIdentifier());
    if (info.hasProductIdentifier()) p.pid = usb_id_text(info.productIdentifier());
    if (!info.serialNumber().isEmpty()) p.serial_number = info.serialNumber().toStdString();
    if (!info.description().isEmpty()) p.description = info.description().toStdString();
    // Linux tells it through sysfs; elsewhere there is no such tree and the port has none.
    if (p.vid) p.location = sysfs_usb_location("/sys", p.path);
    ports.push_back(std::move(p));
  }
  return ports;
}

}  // namespace orvane
