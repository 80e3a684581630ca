#pragma once
// What the command line's run tests share: a device's identification answers, and the short
// waits and quiet defaults of a run in a test.
#include <chrono>
#include <string>

#include "headless/headless.h"
#include "support/scripted_peer.h"

namespace orvane::test {

// A 17-field identification line.
inline std::string vktn(const std::string& sn, const std::string& fw) {
  return sn + "|KIT|WIFI|0.0.0.0|" + fw + "|1|Net|pw|STWF|1.2.3.4|255.0.0.0|1.2.3.1|0|0|0|0|1";
}

// A standard device that answers the identification.
inline void answer_as(ScriptedPeer& dev, const std::string& sn, const std::string& fw) {
  dev.on_line("#?", vktn(sn, fw) + "\n");
  dev.on_line("WIV", "WIFI-V:2.0.0\n");
  dev.on_line("BLV", "BLE-V:2.0.4\n");
}

// Every wait of a run shortened, no companion app, no online report, no pause in the sequence.
inline void fast_run(HeadlessDeps& deps, std::chrono::milliseconds device_wait) {
  using std::chrono::milliseconds;
  deps.timing.device_wait = device_wait;
  deps.timing.settle = milliseconds(100);
  deps.timing.identify_timeout = milliseconds(20000);
  deps.timing.verdict_settle = milliseconds(1000);
  deps.timing.lost_grace = milliseconds(300);
  deps.timing.bus_poll = milliseconds(20);
  deps.timing.watcher_poll = milliseconds(50);
  deps.identifier_timing.poll_interval = milliseconds(100);
  deps.identifier_timing.wifi_poll_interval = milliseconds(100);
  deps.identifier_timing.ble_poll_interval = milliseconds(100);
  deps.launch_timing.post_update = milliseconds(10);
  deps.orvane_control_running = [] { return false; };
  deps.check_online = CheckOnlineFn{};
  deps.sequence_sleep = [](milliseconds) {};
}

}  // namespace orvane::test
