#pragma once
// One USB bus shared by the sessions of several devices (`update --all`, `station`).
//
// How it fits together:
// - Every device gets a Session of its own (watcher, identification, launcher, update sequence,
//   session log lines prefixed with its location). The 1200-baud touch of the watcher and of the
//   bootloader entry, the port holder check and the launcher's failure limit all live in that
//   session, so they act on its device alone, and one device's failure or unplug ends only its
//   session.
// - A session sees the bus through its view (SessionOptions::list_ports = view(id)): only the
//   ports that are surely its device's. The update engine, which takes the first listed port of
//   an identity, therefore finds its own device after each re-enumeration and never another.
// - A device is followed by the place of the port it was first seen on (device/usb_place.h):
//   its USB location (sysfs on Linux, the "location" of an emulated bus file) and its USB serial
//   string where it has one; never by path or by order of appearance. Each view splits one fresh
//   listing between every device followed, so a port two devices could claim goes to neither.
// - scan() gives the ports of ours that nobody follows: new devices to start a session for, and
//   the ones that cannot be told apart, which are not touched and are reported with the reason.
#include <functional>
#include <mutex>
#include <vector>

#include "device/usb_place.h"
#include "platform/serial_port.h"

namespace orvane {

class StationBus {
 public:
  using ListFn = std::function<std::vector<PortInfo>()>;
  using DeviceId = unsigned;

  explicit StationBus(ListFn list) : list_(std::move(list)) {}

  // Starts following the device on `port` (a fresh port of scan()).
  DeviceId follow(const PortInfo& port);
  // Its session ended: its place is free for the next device plugged in there.
  void forget(DeviceId id);
  UsbPlace place(DeviceId id) const;

  // The ports surely of device `id` on the bus now; nothing once it is forgotten. Throws what the
  // listing throws.
  std::vector<PortInfo> ports_of(DeviceId id) const;
  // A listing function for the device's session.
  ListFn view(DeviceId id) const {
    return [this, id] { return ports_of(id); };
  }
  // The bus now, split between the devices followed.
  BusSplit scan() const;

 private:
  struct Followed {
    DeviceId id;
    UsbPlace place;
  };
  BusSplit split(std::vector<DeviceId>& ids) const;

  const ListFn list_;
  mutable std::mutex m_;
  std::vector<Followed> followed_;
  DeviceId next_ = 1;
};

}  // namespace orvane
