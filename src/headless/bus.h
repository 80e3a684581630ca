#pragma once
// The devices of ours on the bus, told apart by the USB ids of their ports with the watcher's
// rules (tried in the watcher's order).
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace orvane {

struct BusDevice {
  std::string port;
  std::string mode;  // "normal", "stuck" or "boot", as the watcher announces it
  bool lite = false;
  std::string vid;
  std::string pid;
  std::optional<std::string> location = std::nullopt;  // its USB location, where known
};

std::optional<BusDevice> classify_port(const PortInfo& port);
std::vector<BusDevice> bus_devices(const std::vector<PortInfo>& ports);

}  // namespace orvane
