/*
 * Keeps the devices followed, each an id with the place of its first port, under one mutex. Every
 * query copies ids and places, lists the bus outside the lock, then splits it with split_bus.
 */
#include "headless/station_bus.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

StationBus::DeviceId StationBus::follow(const PortInfo& port) {
  std::lock_guard lk(m_);
  followed_.push_back({next_, place_of(port)});
  // Ids count up from 1, one per call, even for a place followed before.
  return next_++;
}

void StationBus::forget(DeviceId id) {
  std::lock_guard lk(m_);
  std::erase_if(followed_, [id](const Followed& f) { return f.id == id; });
}

UsbPlace StationBus::place(DeviceId id) const {
  std::lock_guard lk(m_);
  for (const auto& f : followed_)
    if (f.id == id) return f.place;
  throw std::out_of_range("no device followed under this id");
}

BusSplit StationBus::split(std::vector<DeviceId>& ids) const {
  std::vector<UsbPlace> places;
  {
    std::lock_guard lk(m_);
    for (const auto& f : followed_) {
      ids.push_back(f.id);
      places.push_back(f.place);
    }
  }
  // The listing is read outside the lock: it can take a while, and every view lists at once.
  return split_bus(list_(), places);
}

std::vector<PortInfo> StationBus::ports_of(DeviceId id) const {
  std::vector<DeviceId> ids;
  BusSplit s = split(ids);
  const auto it = std::find(ids.begin(), ids.end(), id);
  // A forgotten or unknown id gets an empty list, not an error.
  if (it == ids.end()) return {};
  // owned comes back in the order of places, which was filled beside ids, so the id's position
  // picks its share.
  return std::move(s.owned[static_cast<std::size_t>(it - ids.begin())]);
}

BusSplit StationBus::scan() const {
  std::vector<DeviceId> ids;
  return split(ids);
}

}  // namespace orvane
