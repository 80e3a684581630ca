#pragma once
// Telling several devices on one bus apart while each goes through its USB modes.
//
// A device leaves the bus and comes back under another identity (application, bootloader,
// passthrough) and, often, another port path, so neither the path nor the order in which ports
// appear says whose a port is. What stays is where the device is plugged in (its USB location,
// the hub port path) and, where it has one, the USB serial string of its chip. A device is
// followed by the place of the port it was first seen on; every later listing is split between
// the devices followed, and a port that cannot be given to exactly one of them is given to none:
// nobody touches a device it is not sure of.
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace orvane {

struct UsbPlace {
  std::optional<std::string> location;
  std::optional<std::string> serial;  // the USB serial string, not the device's own number
};

UsbPlace place_of(const PortInfo& port);
// "1-1.2", "1-1.2 (USB serial X)", "USB serial X", or "no USB location" for lines.
std::string place_text(const UsbPlace& place);

enum class PlaceMatch {
  same,      // the port is the device's
  other,     // another device's
  conflict,  // one of location and serial says it is the device's, the other says it is not
  unknown,   // the two share nothing to compare
};

// The location decides where both have one (a hub port holds one device at a time); the
// serial, where both have one, must then agree. Without locations the serial alone decides.
PlaceMatch match_place(const UsbPlace& device, const PortInfo& port);

// A port of ours that no device may take, and why.
struct UntoldPort {
  PortInfo port;
  std::string reason;
};

struct BusSplit {
  // Per device followed (in the order given), the ports that are surely its own.
  std::vector<std::vector<PortInfo>> owned;
  // Ports of ours that belong to no device followed and can be told apart from each other: new
  // devices, to be followed by their place.
  std::vector<PortInfo> fresh;
  std::vector<UntoldPort> untold;
};

// Splits the ports of ours in `listing` (by their USB ids; other ports are left out) between the
// devices followed.
BusSplit split_bus(const std::vector<PortInfo>& listing, const std::vector<UsbPlace>& devices);

}  // namespace orvane
