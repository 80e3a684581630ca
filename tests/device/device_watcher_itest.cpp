// The 1200-baud touch of a stuck device on a real pseudo-terminal (the listing is scripted: a
// pseudo-terminal has no USB ids).
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "device/device_watcher.h"
#include "device/event_recorder.h"
#include "platform/pty.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The first tick finds the one listed entry in its stuck identity and touches it by opening the
// real pseudo-terminal. The bauds vector then holds exactly one entry, 1200, and skipmode drops
// from 1 to 0. No failure line is logged, because a pseudo-terminal accepts the open.
TEST(WatcherTouch, StuckDeviceIsTouchedAt1200BaudThenComesBackInBootMode) {
  PtyPair stuck;
  test::EventRecorder rec;
  std::mutex m;
  std::vector<PortInfo> listing = {{stuck.slave_path(), "239a", "800b"}};
  std::vector<int> bauds;
  SerialLayer layer;
  // Both lambdas capture the test's locals by reference. m guards listing and bauds, so the test
  // can swap the listing between ticks.
  layer.list = [&] {
    std::lock_guard lk(m);
    return listing;
  };
  layer.open = [&](const std::string& path, const SerialSettings& s) {
    auto port = open_serial_port(path, s);  // the real thing
    std::lock_guard lk(m);
    bauds.push_back(s.baud);
    return port;
  };
  DeviceWatcher watcher(rec.emit(), rec.log(), layer, {1000ms, 20ms});
  watcher.skipmode = 1;
  watcher.tick();
  EXPECT_EQ(bauds, std::vector<int>{1200});
  EXPECT_EQ(watcher.skipmode.load(), 0);
  EXPECT_EQ(rec.count_prefix("log:❌"), 0u);

  {
    std::lock_guard lk(m);
    listing = {{stuck.slave_path(), "239a", "000b"}};
  }
  watcher.tick();  // same path: not announced again
  {
    std::lock_guard lk(m);
    listing = {};
  }
  // The empty listing makes the watcher drop the path and send device-lost. Only after that does
  // the new boot pseudo-terminal count as a fresh device and get announced.
  watcher.tick();
  PtyPair boot;
  {
    std::lock_guard lk(m);
    listing = {{boot.slave_path(), "239a", "000b"}};
  }
  watcher.tick();
  EXPECT_EQ(rec.events(),
            (std::vector<std::string>{
                "device-found [" + nlohmann::json(stuck.slave_path()).dump() + ",\"stuck\"]",
                "device-lost",
                "device-found [" + nlohmann::json(boot.slave_path()).dump() + ",\"boot\"]",
            }));
}

// Nothing exists at the listed path, so the real open throws. The watcher turns that failure into
// the French line, which must be the last recorded item.
TEST(WatcherTouch, PortThatCannotBeOpenedGivesTheFrenchLine) {
  test::EventRecorder rec;
  SerialLayer layer;
  layer.list = [] { return std::vector<PortInfo>{{"/dev/orvane-no-such-port", "239a", "800b"}}; };
  DeviceWatcher watcher(rec.emit(), rec.log(), layer, {1000ms, 20ms});
  watcher.tick();
  EXPECT_EQ(rec.items().back(), "log:❌ Erreur : impossible de passer en Boot Mode automatiquement");
}

}  // namespace
}  // namespace orvane
