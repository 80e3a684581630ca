#pragma once
// Where a serial port's USB device sits on the USB tree, read from a sysfs tree: the name of the
// USB device's folder ("1-1.2": bus 1, hub port 1, then its port 2). That name follows the hub
// ports, not the order of plugging, and does not change while the device re-enumerates.
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

// The location of the USB device behind `port_path` under `sys_root` ("/sys" on Linux), or
// nothing when the port is not a USB device or the tree does not tell (other systems).
std::optional<std::string> sysfs_usb_location(const std::filesystem::path& sys_root,
                                              const std::filesystem::path& port_path);

}  // namespace orvane
