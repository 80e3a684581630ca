#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "sim/simulator.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;

// Reads whole lines from the program's side of the pair.
class Console {
 public:
  explicit Console(const std::string& path) {
    SerialSettings s;
    s.read_timeout = std::chrono::milliseconds(50);
    port_ = open_serial_port(path, s);
  }
  void send(const std::string& line) { port_->write(line + "\n"); }
  // The next line, or "" when nothing came within the limit.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      buf_ += port_->read(256);
    }
    return "";
  }

 private:
  std::unique_ptr<SerialPort> port_;
  std::string buf_;
};

TEST(SimDevice, AnswersTheConsoleCommands) {
  SimDevice dev("VKTN-9001", "SIM9001", "1.5.30");
  Console c(dev.slave_path());
  c.send("#?");
  EXPECT_EQ(c.line(), "[HW SERIAL]:#?");
  EXPECT_EQ(c.line(),
            "VKTN-9001|SIM9001|WIFI|0.0.0.0|1.5.30|1|simnet|simsecret|STWF|"
            "192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|1");
  c.send("WIV");
  EXPECT_EQ(c.line(), "WIFI-V:2.0.0|");
  c.send("  BLV \r");
  EXPECT_EQ(c.line(), "BLE-V:2.0.4|");
  c.send("$NMyName");
  EXPECT_EQ(c.line(), "new nameble=MyName");
  c.send("$SVKTN-0042");
  EXPECT_EQ(c.line(), "new namestring=VKTN-0042");

  dev.set_firmware("1.5.41");
  c.send("#?");
  EXPECT_EQ(c.line(), "[HW SERIAL]:#?");
  EXPECT_THAT(c.line(), ::testing::HasSubstr("|1.5.41|"));
}

TEST(SimDevice, LiteReportsItselfAndIgnoresModuleQueries) {
  SimDevice dev("VKTN-9001", "SIM9001", "1.5.30", "2.0.0", "2.0.4", true);
  Console c(dev.slave_path());
  c.send("WIV");
  c.send("BLV");
  c.send("unknown");
  c.send("#?");
  EXPECT_EQ(c.line(), "[HW SERIAL]:#?");
  const std::string id = c.line();
  EXPECT_EQ(id.substr(id.size() - 2), "|2");
}

struct Recorder {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  EmitFn emit() {
    return [this](const std::string& e, const JsonArgs& args) {
      std::lock_guard lk(m);
      events.push_back(e + Json(args).dump());
    };
  }
  LogFn log() {
    return [this](const std::string& l) {
      std::lock_guard lk(m);
      lines.push_back(l);
    };
  }
};

TEST(SimWatcher, AnnouncesEachModeWithItsIdentity) {
  struct Case {
    bool lite;
    std::string mode;
    std::string pid;
    int skipmode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {false, "normal", "f085", 0, "✅ VKT-N Detected -> Click Connect Button"},
      {true, "normal", "f085", 2, "✅ VKT-N Lite Detected -> Click Connect Button"},
      {false, "stuck", "800b", 0, "✅ VKT-N Detected in Stuck Mode -> Click Start Update Button"},
      {true, "stuck", "800b", 2, "✅ VKT-N Detected in Stuck Mode -> Click Start Update Button"},
      {true, "boot", "000b", 2, "✅ VKT-N Lite Detected in Boot Mode -> Click Start Update Button"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.lite ? " lite" : ""));
    Recorder rec;
    SimWatcher w(rec.emit(), rec.log(), [] { return std::string("1.5.41"); });
    auto dev =
        std::make_shared<SimDevice>("VKTN-9001", "SIM9001", "1.5.30", "2.0.0", "2.0.4", c.lite);
    w.set_device(dev, c.mode);
    w.tick();
    w.tick();  // announced once only
    EXPECT_EQ(w.detected_port.get(), dev->slave_path());
    EXPECT_EQ(w.detected_pid.get(), c.pid);
    EXPECT_EQ(w.skipmode.load(), c.skipmode);
    EXPECT_EQ(w.vktnlite.load(), c.lite);
    EXPECT_THAT(rec.lines, ElementsAre(c.line));
    EXPECT_THAT(rec.events,
                ElementsAre("device-found[\"" + dev->slave_path() + "\",\"" + c.mode + "\"]"));
  }
}

TEST(SimWatcher, AfterAnUpdateReportsTheTargetInNormalMode) {
  Recorder rec;
  SimWatcher w(rec.emit(), rec.log(), [] { return std::string("1.5.41"); });
  auto dev = std::make_shared<SimDevice>();
  w.set_device(dev, "stuck");
  w.tick();
  w.is_updating = true;
  w.tick();
  w.detected_port.set(std::nullopt);  // the end of an update clears it
  w.tick();                           // still updating: nothing
  EXPECT_EQ(rec.events.size(), 1u);
  w.is_updating = false;
  w.tick();
  EXPECT_EQ(dev->firmware(), "1.5.41");
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1], "device-found[\"" + dev->slave_path() + "\",\"normal\"]");
  EXPECT_EQ(w.detected_pid.get(), "f085");
}

TEST(SimWatcher, UnknownModeFailsTheAnnouncementAfterSettingThePort) {
  Recorder rec;
  SimWatcher w(rec.emit(), rec.log(), [] { return std::string("1.5.41"); });
  auto dev = std::make_shared<SimDevice>();
  w.set_device(dev, "sideways");
  EXPECT_THROW(w.tick(), std::runtime_error);
  EXPECT_TRUE(w.detected_port.get().has_value());
  EXPECT_NO_THROW(w.tick());  // never announced again
  EXPECT_TRUE(rec.events.empty());
}

TEST(SimWatcher, StartTwiceRunsOneLoopAndStopClearsThePort) {
  Recorder rec;
  SimWatcher w(rec.emit(), rec.log(), [] { return std::string("1.5.41"); },
               {std::chrono::seconds(30)});
  w.set_device(std::make_shared<SimDevice>());
  w.start();
  w.start();
  for (int i = 0; i < 2000 && !w.detected_port.get(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop now waits on its stop signal: stopping wakes it and it ends without another tick.
  w.stop();
  EXPECT_FALSE(w.detected_port.get().has_value());
  std::lock_guard lk(rec.m);
  EXPECT_EQ(rec.events.size(), 1u);
}

}  // namespace
}  // namespace orvane
