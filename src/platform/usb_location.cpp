#include "platform/usb_location.h"

#include <system_error>

namespace orvane {

std::optional<std::string> sysfs_usb_location(const std::filesystem::path& sys_root,
                                              const std::filesystem::path& port_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The port may be named through a link (/dev/serial/by-id/...): the tty is what it points at.
  fs::path tty = fs::canonical(port_path, ec);
  if (ec) tty = port_path;
  const fs::path link = sys_root / "class" / "tty" / tty.filename() / "device";
  fs::path dir = fs::canonical(link, ec);
  if (ec) return std::nullopt;  // not a tty of this tree, or no device behind it
  const fs::path root = fs::canonical(sys_root, ec);
  if (ec) return std::nullopt;
  // Up from the interface (ACM) or the converter's port (ttyUSB) to the USB device itself, the
  // first folder that has a bus number and a device path; a few levels at most.
  for (int up = 0; up < 4 && !dir.empty() && dir != root && dir != dir.root_path(); ++up) {
    if (fs::exists(dir / "busnum", ec) && fs::exists(dir / "devpath", ec)) {
      const std::string name = dir.filename().string();
      // A root hub ("usb1") is not a device's place.
      if (name.empty() || name.rfind("usb", 0) == 0) return std::nullopt;
      return name;
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace orvane
