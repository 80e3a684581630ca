/*
 * Gives each of our ports to at most one followed device, by USB location and USB serial string.
 * match_place compares one device's place with one port. split_bus runs it for each port of ours
 * against every device, then compares the leftover ports with each other. place_text supplies the
 * wording of every untold reason.
 */
#include "device/usb_place.h"

#include "protocol/usb_ids.h"

namespace orvane {
namespace {

bool is_our_port(const PortInfo& port) {
  for (const UsbIdentity& u : USB_IDENTITIES)
    if (usb_id_matches(port, u.id)) return true;
  return false;
}

bool has_place(const UsbPlace& p) {
  return p.location || p.serial;
}

}  // namespace

UsbPlace place_of(const PortInfo& port) {
  return {port.location, port.serial_number};
}

std::string place_text(const UsbPlace& place) {
  if (place.location && place.serial)
    return *place.location + " (USB serial " + *place.serial + ")";
  if (place.location) return *place.location;
  if (place.serial) return "USB serial " + *place.serial;
  return "no USB location";
}

PlaceMatch match_place(const UsbPlace& device, const PortInfo& port) {
  const bool serials = device.serial && port.serial_number;
  const bool same_serial = serials && *device.serial == *port.serial_number;
  if (device.location && port.location) {
    if (*device.location == *port.location)
      return serials && !same_serial ? PlaceMatch::conflict : PlaceMatch::same;
    // Different hub ports but equal serials contradict each other.
    return same_serial ? PlaceMatch::conflict : PlaceMatch::other;
  }
  // If only one side has a location, or neither does, the serial alone decides.
  if (serials) return same_serial ? PlaceMatch::same : PlaceMatch::other;
  return PlaceMatch::unknown;
}

BusSplit split_bus(const std::vector<PortInfo>& listing, const std::vector<UsbPlace>& devices) {
  BusSplit split;
  // There is one list per device, indexed like `devices`, so a device with no port in this listing
  // keeps an empty entry.
  split.owned.resize(devices.size());
  std::vector<PortInfo> unclaimed;
  for (const PortInfo& port : listing) {
    if (!is_our_port(port)) continue;
    std::vector<std::size_t> claims;
    std::optional<std::size_t> doubt;  // a device that may be this port's, for all we can tell
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto m = match_place(devices[i], port);
      if (m == PlaceMatch::same) claims.push_back(i);
      // Only the first doubtful device is kept; the reason names it.
      if ((m == PlaceMatch::conflict || m == PlaceMatch::unknown) && !doubt) doubt = i;
    }
    // A single claim still fails when any device is in doubt.
    if (claims.size() == 1 && !doubt) {
      split.owned[claims.front()].push_back(port);
    } else if (claims.size() > 1) {
      // The reason names only the first two claiming devices.
      split.untold.push_back({port, "it matches more than one device (" +
                                        place_text(devices[claims[0]]) + ", " +
                                        place_text(devices[claims[1]]) + ")"});
    } else if (doubt) {
      split.untold.push_back({port, "it cannot be told apart from the device at " +
                                        place_text(devices[*doubt]) + " (" +
                                        place_text(place_of(port)) + ")"});
    } else if (!has_place(place_of(port))) {
      split.untold.push_back(
          {port, "it has neither a USB location nor a USB serial to follow it by"});
    } else {
      unclaimed.push_back(port);
    }
  }
  // New devices must be told apart from each other too: never the first of two alike.
  for (std::size_t i = 0; i < unclaimed.size(); ++i) {
    std::optional<std::size_t> alike;
    for (std::size_t j = 0; j < unclaimed.size() && !alike; ++j)
      if (j != i && match_place(place_of(unclaimed[i]), unclaimed[j]) != PlaceMatch::other)
        alike = j;
    if (alike) {
      split.untold.push_back({unclaimed[i], "it cannot be told apart from the device on " +
                                                unclaimed[*alike].path + " (" +
                                                place_text(place_of(unclaimed[i])) + ")"});
    } else {
      split.fresh.push_back(unclaimed[i]);
    }
  }
  return split;
}

}  // namespace orvane
