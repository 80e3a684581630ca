/*
 * Exercises the simulated device and the simulated watcher end to end. SimDevice answers console
 * commands over its pseudo-terminal, and Console reads complete lines from the program's side.
 * SimWatcher is driven either by direct tick() calls or by its own polling thread started with
 * start(). Its shared detected_port, detected_pid, skipmode, vktnlite and is_updating fields,
 * together with the recorded log lines and events, show what each tick announced. The tests also
 * check that closing or destroying the device and stopping the watcher end promptly, even while an
 * answer or an announcement is still in progress.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/gate.h"
#include "device/event_recorder.h"
#include "device/threads.h"
#include "platform/serial_port.h"
#include "sim/simulator.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Reads whole lines from the program's side of the pair.
class Console {
 public:
  // A short read timeout keeps each read brief, so line() can check its own deadline between
  // reads.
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

// The device echoes each query after "[HW SERIAL]:" before answering it. Surrounding spaces and a
// carriage return are ignored, and a changed firmware version shows up in the next identity line.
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

// A lite device gives no answer to the module queries or to an unknown command, so the first line
// read is the echo of "#?". Its identity line ends in "|2", where the full device's ends in "|1".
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

#ifdef _WIN32
TEST(SimDevice, CloseHangsUpOnAClientThatStoppedReadingAndDestroyIsPrompt) {
  GTEST_SKIP() << "on Linux only: a client on the pseudo-terminal's own descriptors, seen through "
                  "/proc";
}
#else
// Descriptors of this process open on `path`, other than `mine`.
int other_descriptors_on(const std::string& path, int mine) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (e.path().filename() == std::to_string(mine)) continue;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

TEST(SimDevice, CloseHangsUpOnAClientThatStoppedReadingAndDestroyIsPrompt) {
  // An answer far larger than the terminal's buffers leaves the responder waiting for room.
  std::string notes;  // written on the device's thread, read once it is gone
  // A one-mebibyte name makes the identity answer much larger than the terminal's buffers, so the
  // device blocks while writing it.
  auto dev = std::make_unique<SimDevice>("VKTN-9001", std::string(1 << 20, 'n'), "1.5.30", "2.0.0",
                                         "2.0.4", false, std::nullopt,
                                         [&notes](const std::string& line) { notes += line; });
  const std::string path = dev->slave_path();
  // Non-blocking, so the drain loop below cannot hang on an empty terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "#?\n", 3), 3);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);             // the answer has begun; nobody reads on
  EXPECT_EQ(other_descriptors_on(path, fd), 1);  // the device's own

  // close must return within five seconds even though the device's writer is stuck waiting for
  // room.
  ASSERT_TRUE(test::returns_within([&] { dev->close(); }, 5s));
  EXPECT_EQ(other_descriptors_on(path, fd), 0);  // the kept terminal descriptor is gone
  // The client drains what arrived and then sees the hang-up.
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n > 0);
  // After the hang-up, a read either returns end of file or fails with EIO.
  EXPECT_TRUE(n == 0 || errno == EIO) << std::strerror(errno);
  ASSERT_TRUE(test::returns_within([&] { dev.reset(); }, 5s));
  // Neither closing nor destroying the device produced a note on its console.
  EXPECT_EQ(notes, "");
  ::close(fd);
}
#endif

// Keeps each event as its name directly followed by its arguments dumped as JSON, with no space
// between them.
struct Recorder {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  EmitFn emit() {
    return [this](Event e, const JsonArgs& args) {
      std::lock_guard lk(m);
      events.push_back(std::string(event_name(e)) + Json(args).dump());
    };
  }
  LogFn log() {
    return [this](const std::string& l) {
      std::lock_guard lk(m);
      lines.push_back(l);
    };
  }
};

// Each mode gives its own product id. Skip mode is 2 for a lite device and 0 otherwise, in every
// mode tested.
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
    // A second tick with nothing changed adds no line or event, as the single-element checks show.
    w.tick();  // announced once only
    EXPECT_EQ(w.detected_port.get(), dev->slave_path());
    EXPECT_EQ(w.detected_pid.get(), c.pid);
    EXPECT_EQ(w.skipmode.load(), c.skipmode);
    EXPECT_EQ(w.vktnlite.load(), c.lite);
    EXPECT_THAT(rec.lines, ElementsAre(c.line));
    EXPECT_THAT(rec.events, ElementsAre("device-found[" + nlohmann::json(dev->slave_path()).dump() +
                                        ",\"" + c.mode + "\"]"));
  }
}

// A tick that fails (a mode the simulation has no line for) is a note on the console handed in,
// not a log line.
TEST(SimWatcher, AFailedTickIsNotedOnItsConsole) {
  Recorder rec;
  std::mutex m;
  std::vector<std::string> notes;
  Gate noted;
  SimWatcher w(
      rec.emit(), rec.log(), [] { return std::string("1.5.41"); }, SimWatcherTiming{10ms},
      [&](const std::string& line) {
        std::lock_guard lk(m);
        notes.push_back(line);
        noted.set();
      });
  // "sleeping" is a mode the simulation has no line for, so every polling tick fails. Only the
  // first failure is noted, and no log line is written.
  w.set_device(std::make_shared<SimDevice>(), "sleeping");
  w.start();
  ASSERT_TRUE(noted.wait_for(test::EventRecorder::WAIT));
  w.stop();
  std::lock_guard lk(m);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("[sim-watcher] ", 0), 0u) << notes[0];
  EXPECT_TRUE(rec.lines.empty());
}

// While an update is running, ticks announce nothing even though the port was cleared. Once it
// ends, the device carries the target firmware from the callback and is announced again in normal
// mode.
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
  EXPECT_EQ(rec.events[1],
            "device-found[" + nlohmann::json(dev->slave_path()).dump() + ",\"normal\"]");
  EXPECT_EQ(w.detected_pid.get(), "f085");
}

TEST(SimWatcher, UnknownModeFailsTheAnnouncementAfterSettingThePort) {
  Recorder rec;
  SimWatcher w(rec.emit(), rec.log(), [] { return std::string("1.5.41"); });
  auto dev = std::make_shared<SimDevice>();
  w.set_device(dev, "sideways");
  EXPECT_THROW(w.tick(), std::runtime_error);
  // The port is set before the failure, so the device counts as found and later ticks neither
  // throw nor announce it.
  EXPECT_TRUE(w.detected_port.get().has_value());
  EXPECT_NO_THROW(w.tick());  // never announced again
  EXPECT_TRUE(rec.events.empty());
}

// Formats an event the way test::EventRecorder records it, with a space between the name and the
// arguments, unlike Recorder above.
std::string found(const SimDevice& dev, const std::string& mode) {
  return "device-found [" + nlohmann::json(dev.slave_path()).dump() + ",\"" + mode + "\"]";
}

TEST(SimWatcher, StartTwiceRunsOneLoopAndStopClearsThePort) {
  test::EventRecorder rec;
  // The 30-second poll interval means only the first poll happens during the test, so a second
  // announcement can only come from a restart.
  SimWatcher w(rec.emit(), rec.log(), [] { return std::string("1.5.41"); }, {30s});
  auto dev = std::make_shared<SimDevice>();
  w.set_device(dev);
  w.start();
  w.start();
  ASSERT_TRUE(rec.wait_for(found(*dev, "normal")));
  // Only checked where the platform lets the test read thread names. Two start calls must leave a
  // single polling thread.
  if (test::THREAD_NAMES_READABLE) {
    EXPECT_EQ(test::threads_named("sim-watcher"), 1);
  }
  w.stop();
  EXPECT_FALSE(w.detected_port.get().has_value());
  EXPECT_EQ(rec.events().size(), 1u);
  // A restart right after the stop polls again, and announces the forgotten device anew.
  w.start();
  // Waits for the second announcement, since stop cleared the port and the first poll after the
  // restart finds the device again.
  ASSERT_TRUE(rec.wait_for(found(*dev, "normal"), 2));
}

TEST(SimWatcher, StopWaitsForAnAnnouncementInProgress) {
  test::EventRecorder rec;
  Gate logging;
  Gate release;
  // The log callback signals that the announcement has begun, then blocks until released, for at
  // most the recorder's wait.
  auto log = [&](const std::string& line) {
    logging.set();
    release.wait_for(test::EventRecorder::WAIT);
    rec.add("log:" + line);
  };
  auto w = std::make_unique<SimWatcher>(
      rec.emit(), log, [] { return std::string("1.5.41"); }, SimWatcherTiming{30s});
  auto dev = std::make_shared<SimDevice>();
  w->set_device(dev);
  w->start();
  ASSERT_TRUE(logging.wait_for(test::EventRecorder::WAIT));
  auto stopped = std::async(std::launch::async, [&] {
    w->stop();
    return rec.items();
  });
  // The announcement is held in its log line: stop cannot have returned.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release.set();
  const auto at_stop = stopped.get();
  EXPECT_EQ(at_stop, (std::vector<std::string>{"log:✅ VKT-N Detected -> Click Connect Button",
                                               found(*dev, "normal")}));
  EXPECT_FALSE(w->detected_port.get().has_value());
  w.reset();
  // Destroying the watcher after stop records nothing more.
  EXPECT_EQ(rec.items(), at_stop);
}

}  // namespace
}  // namespace orvane
