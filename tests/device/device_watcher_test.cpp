// The watcher against a scripted port listing: ticks are stepped by hand, except where the
// thread itself is under test.
#include "device/device_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "device/event_recorder.h"
#include "device/threads.h"
#include "support/null_port.h"

namespace orvane {
namespace {

using test::EventRecorder;
using test::NullPort;
using test::threads_named;
using namespace std::chrono_literals;

// A listing the test rewrites between ticks, and a record of every open.
struct ScriptedPorts {
  // m guards ports, opens, open_fails and list_failures. In the WatcherThread tests the watcher's
  // own thread calls list and open while the test rewrites them.
  std::mutex m;
  std::vector<PortInfo> ports;
  std::vector<std::pair<std::string, int>> opens;  // path, baud
  bool open_fails = false;
  int list_failures = 0;  // the next listings that throw
  // Counts every call to list, throwing ones included, and is bumped before m is taken. Tests
  // compare it before and after ticks to prove that no listing happened.
  std::atomic<int> listings{0};
  SerialLayer layer;

  ScriptedPorts() {
    // While list_failures is positive, each call throws and decrements it. For example,
    // list_failures = 2 makes the first two listings throw and the third return ports.
    layer.list = [this] {
      ++listings;
      std::lock_guard lk(m);
      if (list_failures > 0) {
        --list_failures;
        throw SerialError("enumeration failed");
      }
      return ports;
    };
    // Every open is recorded with its baud before the failure check, so a refused open still
    // appears in opens.
    layer.open = [this](const std::string& path,
                        const SerialSettings& s) -> std::unique_ptr<SerialPort> {
      std::lock_guard lk(m);
      opens.emplace_back(path, s.baud);
      if (open_fails) throw SerialError("could not open port " + path + ": Permission denied");
      return std::make_unique<NullPort>(path);
    };
  }
  // Replaces the whole listing under the lock; the next tick sees exactly this vector.
  void set(std::vector<PortInfo> p) {
    std::lock_guard lk(m);
    ports = std::move(p);
  }
};

PortInfo usb(std::string path, std::string vid, std::string pid) {
  return PortInfo{std::move(path), std::move(vid), std::move(pid)};
}

class WatcherTest : public ::testing::Test {
 protected:
  EventRecorder rec;
  ScriptedPorts ports;
  // Built with default Timing and never started: the fixture's tests call tick() by hand.
  DeviceWatcher watcher{rec.emit(), rec.log(), ports.layer, DeviceWatcher::Timing{}};
};

// One row per vid/pid pair: the expected mode, the Lite flag, the skipmode after one tick that
// starts from 1, and the log line. Rows whose mode is nullptr must match nothing.
struct IdentityCase {
  const char* vid;
  const char* pid;
  const char* mode;  // nullptr: not a VKT-N
  bool lite;
  int skipmode_after;  // starting from 1
  const char* line;
};

TEST_F(WatcherTest, EachIdentityGivesItsModeLiteFlagAndSkipmode) {
  const IdentityCase cases[] = {
      {"a380", "f085", "normal", false, 1, "✅ VKT-N Detected -> Click Connect Button"},
      {"239a", "800b", "stuck", false, 0,
       "✅ VKT-N Detected in Stuck Mode -> Click Start Update Button"},
      {"a380", "000b", "boot", false, 0,
       "✅ VKT-N Detected in Boot Mode -> Click Start Update Button"},
      {"239a", "000b", "boot", false, 0,
       "✅ VKT-N Detected in Boot Mode -> Click Start Update Button"},
      {"1234", "000b", "boot", false, 0,
       "✅ VKT-N Detected in Boot Mode -> Click Start Update Button"},
      {"a380", "f086", "normal", true, 2, "✅ VKT-N Lite Detected -> Click Connect Button"},
      {"a380", "000c", "boot", true, 2,
       "✅ VKT-N Lite Detected in Boot Mode -> Click Start Update Button"},
      {"239a", "000c", nullptr, false, 1, nullptr},
      {"a380", "800b", nullptr, false, 1, nullptr},
      {"0403", "6001", nullptr, false, 1, nullptr},
  };
  // Each row gets its own recorder, listing and watcher, so announcements and skipmode from one
  // row cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vid) + ":" + c.pid);
    EventRecorder r;
    ScriptedPorts p;
    DeviceWatcher w(r.emit(), r.log(), p.layer);
    w.vktnlite = !c.lite;  // shows that the rule sets it either way
    w.skipmode = 1;
    p.set({usb("/dev/ttyACM0", c.vid, c.pid)});
    w.tick();
    // An unmatched identity leaves no log, no event and no detected port.
    if (c.mode == nullptr) {
      EXPECT_TRUE(r.items().empty());
      EXPECT_FALSE(w.detected_port.get());
      continue;
    }
    EXPECT_EQ(r.items(), (std::vector<std::string>{
                             std::string("log:") + c.line,
                             std::string("device-found [\"/dev/ttyACM0\",\"") + c.mode + "\"]"}));
    EXPECT_EQ(w.detected_port.get(), "/dev/ttyACM0");
    EXPECT_EQ(w.detected_pid.get(), c.pid);
    EXPECT_EQ(w.vktnlite.load(), c.lite);
    EXPECT_EQ(w.skipmode.load(), c.skipmode_after);
    // Only the stuck mode is touched. It opens the port exactly once at 1200 baud, and every other
    // mode opens nothing.
    const bool touched = std::string(c.mode) == "stuck";
    ASSERT_EQ(p.opens.size(), touched ? 1u : 0u);
    if (touched) {
      EXPECT_EQ(p.opens[0], (std::pair<std::string, int>{"/dev/ttyACM0", 1200}));
    }
  }
}

// Three ticks over an unchanged listing announce once. When the port vanishes, two ticks add
// exactly three items, in this order: log line, disconnect callback, device-lost. Five items in
// all: log, found, and those three; the second empty tick adds nothing.
TEST_F(WatcherTest, OneAnnouncementPerPlugAndOrderedDisconnection) {
  watcher.on_physical_disconnect.set([this] { rec.add("callback"); });
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  watcher.tick();
  watcher.tick();
  watcher.tick();
  EXPECT_EQ(rec.count("device-found [\"/dev/ttyACM0\",\"normal\"]"), 1u);

  ports.set({});
  watcher.tick();
  watcher.tick();
  auto items = rec.items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[2], "log:Device disconnected");
  EXPECT_EQ(items[3], "callback");
  EXPECT_EQ(items[4], "device-lost");
  EXPECT_FALSE(watcher.detected_port.get());

  // A re-plug on the same path is a new device.
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  watcher.tick();
  EXPECT_EQ(rec.count("device-found [\"/dev/ttyACM0\",\"normal\"]"), 2u);
}

// The path is what identifies a plugged device. Moving from the normal to the boot pid on the same
// path gives no second device-found.
TEST_F(WatcherTest, ChangeOfIdentityOnTheSamePathIsNotAnnounced) {
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  watcher.tick();
  ports.set({usb("/dev/ttyACM0", "a380", "000b")});
  watcher.tick();
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"device-found [\"/dev/ttyACM0\",\"normal\"]"}));
}

// The callback throws, yet device-lost is still sent after it.
TEST_F(WatcherTest, FailingCallbackStillSendsDeviceLost) {
  watcher.on_physical_disconnect.set([] { throw std::runtime_error("boom"); });
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  watcher.tick();
  ports.set({});
  watcher.tick();
  EXPECT_EQ(rec.count("device-lost"), 1u);
}

TEST_F(WatcherTest, TwoDevicesAreBothAnnouncedEveryTickAndTheLaterRuleWins) {
  // Listing order puts the Lite first; rule order still announces the standard one first.
  ports.set({usb("/dev/ttyACM1", "a380", "f086"), usb("/dev/ttyACM0", "a380", "f085")});
  watcher.tick();
  watcher.tick();
  // Both ports are reported as "normal" on every tick, the Lite one included, with the f085 port
  // first even though it is listed second.
  const std::vector<std::string> one_tick = {"device-found [\"/dev/ttyACM0\",\"normal\"]",
                                             "device-found [\"/dev/ttyACM1\",\"normal\"]"};
  auto expected = one_tick;
  expected.insert(expected.end(), one_tick.begin(), one_tick.end());
  EXPECT_EQ(rec.events(), expected);
  // The shared state ends with the Lite port's path, lite flag and skipmode 2, because the Lite
  // rule is applied after the standard one.
  EXPECT_EQ(watcher.detected_port.get(), "/dev/ttyACM1");
  EXPECT_TRUE(watcher.vktnlite.load());
  EXPECT_EQ(watcher.skipmode.load(), 2);
}

// Two ports share one identity; only the first in listing order is announced, though its path
// sorts after the other.
TEST_F(WatcherTest, FirstMatchingPortOfTheListingIsTheCandidate) {
  ports.set({usb("/dev/ttyACM3", "a380", "f085"), usb("/dev/ttyACM0", "a380", "f085")});
  watcher.tick();
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"device-found [\"/dev/ttyACM3\",\"normal\"]"}));
}

// A missing vid or pid means no match. This holds even for ttyS1, whose pid alone appears in the
// boot rows of the identity table.
TEST_F(WatcherTest, PortsWithoutUsbIdsNeverMatch) {
  ports.set({PortInfo{"/dev/ttyS0", std::nullopt, std::nullopt},
             PortInfo{"/dev/ttyS1", std::nullopt, std::string("000b")},
             PortInfo{"/dev/ttyS2", std::string("a380"), std::nullopt}});
  watcher.tick();
  EXPECT_TRUE(rec.items().empty());
}

// While is_updating is set, tick does not even call list. Neither the vanished port nor the stuck
// identity is seen, and only the first announcement stays.
TEST_F(WatcherTest, NothingHappensWhileUpdatingThenTheDeviceIsAnnouncedAgain) {
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  watcher.tick();
  watcher.is_updating = true;
  const int listed = ports.listings.load();
  ports.set({});
  watcher.tick();
  ports.set({usb("/dev/ttyACM0", "239a", "800b")});
  watcher.tick();
  EXPECT_EQ(ports.listings.load(), listed);  // nothing is even listed
  EXPECT_EQ(rec.events().size(), 1u);

  // The update's end clears both; the device comes back under its application identity.
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  watcher.is_updating = false;
  // Clearing detected_port by hand lets the next tick announce the same path again, with no
  // device-lost in between.
  watcher.detected_port.set(std::nullopt);
  watcher.tick();
  EXPECT_EQ(rec.count("device-found [\"/dev/ttyACM0\",\"normal\"]"), 2u);
  EXPECT_EQ(rec.count("device-lost"), 0u);
}

// Every open is refused. The stuck port's touch logs the French line right after its device-found,
// and the same tick still goes on to announce the second port in boot mode.
TEST_F(WatcherTest, FailedTouchLogsTheFrenchLineAndTheTickGoesOn) {
  ports.open_fails = true;
  ports.set({usb("/dev/ttyACM0", "239a", "800b"), usb("/dev/ttyACM1", "239a", "000b")});
  watcher.tick();
  EXPECT_EQ(rec.items(), (std::vector<std::string>{
                             "log:✅ VKT-N Detected in Stuck Mode -> Click Start Update Button",
                             "device-found [\"/dev/ttyACM0\",\"stuck\"]",
                             "log:❌ Erreur : impossible de passer en Boot Mode automatiquement",
                             "log:✅ VKT-N Detected in Boot Mode -> Click Start Update Button",
                             "device-found [\"/dev/ttyACM1\",\"boot\"]",
                         }));
}

// Two starts leave one thread named device-watcher. The first two listings throw, and the thread
// keeps polling until it announces the port. stop clears the detected port, a restart announces
// the port a second time, and leaving the scope destroys the watcher, so no such thread remains.
TEST(WatcherThread, StartTwiceRunsOneThreadThatSurvivesListingErrors) {
  EventRecorder rec;
  ScriptedPorts ports;
  ports.list_failures = 2;
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  {
    DeviceWatcher w(rec.emit(), rec.log(), ports.layer,
                    DeviceWatcher::Timing{std::chrono::milliseconds(20)});
    w.start();
    w.start();
    ASSERT_TRUE(rec.wait_for("device-found [\"/dev/ttyACM0\",\"normal\"]"));
    if (test::THREAD_NAMES_READABLE) {
      EXPECT_EQ(threads_named("device-watcher"), 1);
    }
    w.stop();
    EXPECT_FALSE(w.detected_port.get());
    // An immediate restart polls again, though the stopped run may not have ended yet.
    w.start();
    ASSERT_TRUE(rec.wait_for("device-found [\"/dev/ttyACM0\",\"normal\"]", 2));
  }
  if (test::THREAD_NAMES_READABLE) {
    EXPECT_EQ(threads_named("device-watcher"), 0);
  }
  // Listing errors were dropped without a line.
  EXPECT_EQ(rec.count_prefix("log:"), rec.count_prefix("device-found"));
}

// The listing signals listing, then blocks on release, which holds the first tick inside list.
// stop runs on another thread and must wait for that tick, whose log and found are recorded before
// stop returns. The 30 s interval rules out a second tick, and destroying the watcher adds nothing
// more.
TEST(WatcherThread, StopWaitsForATickInProgressAndNothingFollowsIt) {
  EventRecorder rec;
  Gate listing;
  Gate release;
  SerialLayer layer;
  layer.list = [&] {
    listing.set();
    release.wait_for(EventRecorder::WAIT);
    return std::vector<PortInfo>{usb("/dev/ttyACM0", "a380", "f085")};
  };
  auto w = std::make_unique<DeviceWatcher>(rec.emit(), rec.log(), layer,
                                           DeviceWatcher::Timing{std::chrono::seconds(30)});
  w->start();
  ASSERT_TRUE(listing.wait_for(EventRecorder::WAIT));
  auto stopped = std::async(std::launch::async, [&] {
    w->stop();
    return rec.items();
  });
  // The tick is held inside its listing: stop cannot have returned.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release.set();
  const auto at_stop = stopped.get();
  EXPECT_EQ(at_stop, (std::vector<std::string>{"log:✅ VKT-N Detected -> Click Connect Button",
                                               "device-found [\"/dev/ttyACM0\",\"normal\"]"}));
  EXPECT_FALSE(w->detected_port.get());
  w.reset();
  EXPECT_EQ(rec.items(), at_stop);
}

// The disconnect callback calls stop from the watcher's own tick. That stop must not wait for
// itself: device-lost still arrives, and a later start polls again and finds the new path.
TEST(WatcherThread, ATickThatStopsItsOwnWatcherEnds) {
  EventRecorder rec;
  ScriptedPorts ports;
  ports.set({usb("/dev/ttyACM0", "a380", "f085")});
  DeviceWatcher w(rec.emit(), rec.log(), ports.layer, DeviceWatcher::Timing{10ms});
  w.on_physical_disconnect.set([&] { w.stop(); });
  w.start();
  ASSERT_TRUE(rec.wait_for("device-found [\"/dev/ttyACM0\",\"normal\"]"));
  ports.set({});
  ASSERT_TRUE(rec.wait_for("device-lost"));
  // Stopped from inside its own tick, without waiting for itself; a new run starts as usual.
  ports.set({usb("/dev/ttyACM1", "a380", "f085")});
  w.start();
  ASSERT_TRUE(rec.wait_for("device-found [\"/dev/ttyACM1\",\"normal\"]"));
}

}  // namespace
}  // namespace orvane
