#pragma once
// The device state shared by the watcher (real or simulated), the identification, the update
// launch and the entry. Each field is atomic on its own; no code relies on two fields changing
// together.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "common/synced.h"

namespace orvane {

class DeviceState {
 public:
  virtual ~DeviceState() = default;

  Synced<std::optional<std::string>> detected_port;  // the port last announced; none = no device
  Synced<std::optional<std::string>> detected_pid;   // four hex digits of the announced port
  std::atomic<bool> vktnlite{false};
  std::atomic<int> skipmode{0};  // 0 all steps, 1 no WiFi steps, 2 no WiFi and no Bluetooth
  std::atomic<bool> is_updating{false};
  Synced<std::function<void()>> on_physical_disconnect;
};

// What the rest of the program needs of a watcher: DeviceWatcher and SimWatcher both are one.
class Watcher : public DeviceState {
 public:
  virtual void start() = 0;
  virtual void stop() = 0;
};

}  // namespace orvane
