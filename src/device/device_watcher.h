#pragma once
// The USB device watcher: lists the serial ports once a second, recognises a VKT-N by the USB
// ids of its port in one of five modes, announces it to the page and notices when it is gone.
// It also holds the shared device state (DeviceState).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "device/device_state.h"
#include "device/polling_thread.h"
#include "platform/serial_port.h"
#include "protocol/boot_touch.h"

namespace orvane {

struct DeviceWatcherTiming {
  std::chrono::milliseconds poll_interval{1000};  // POLL_INTERVAL
  // How long the 1200-baud touch keeps the port open.
  std::chrono::milliseconds touch_hold = BOOT_TOUCH_HOLD;
};

class DeviceWatcher : public Watcher {
 public:
  using Timing = DeviceWatcherTiming;
  static constexpr std::chrono::milliseconds POLL_INTERVAL{1000};

  DeviceWatcher(EmitFn emit, LogFn log, SerialLayer& serial, Timing timing = {});
  // Stops polling and waits for the thread to end.
  ~DeviceWatcher() override;
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Starts the "device-watcher" thread unless it already runs. Never blocks on a running tick.
  void start() override;
  // Ends polling and forgets the announced port. Waits for a tick in progress, so no
  // announcement follows and the port stays forgotten.
  void stop() override;

  // One pass of the polling loop; errors propagate (the loop drops them).
  void tick();

 private:
  struct Rule;
  static const std::vector<Rule>& rules();
  void guarded_tick();
  bool touch_1200(const std::string& path);

  EmitFn emit_;
  LogFn log_;
  SerialLayer& serial_;
  Timing timing_;
  PollingThread poller_;
};

}  // namespace orvane
