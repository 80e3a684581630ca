// Port targets, port waits over a scripted listing, the logged pause and the bootloader entry
// with a recorded port.
#include "update/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/null_port.h"
#include "update/engine_hooks.h"
#include "update/log_recorder.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a port that carries both ids, as a USB device would.
PortInfo usb(std::string path, std::string vid, std::string pid) {
  return {std::move(path), std::move(vid), std::move(pid)};
}

// Boot targets match product id 000b from any vendor, even without a vendor id, and 000c only from
// vendor a380. The two application ids match the app targets and the Windows passthrough list.
// 239a:800b matches passthrough only on Linux and Mac. Uppercase id text and ports without ids
// match nothing.
TEST(PortTargets, MatchingByIdText) {
  struct Case {
    PortInfo port;
    bool boot, app, passthru_other, passthru_windows;
  } cases[] = {
      {usb("/a", "03eb", "000b"), true, false, false, false},  // any vendor's bootloader
      {usb("/b", "a380", "000b"), true, false, false, false},
      {usb("/c", "a380", "000c"), true, false, false, false},
      {usb("/d", "1234", "000c"), false, false, false, false},
      {usb("/e", "a380", "f085"), false, true, false, true},
      {usb("/f", "a380", "f086"), false, true, false, true},
      {usb("/g", "239a", "800b"), false, false, true, false},
      {usb("/h", "A380", "F085"), false, false, false, false},  // id texts are lowercase
      {{"/dev/ttyS0", std::nullopt, std::nullopt}, false, false, false, false},
      {{"/i", std::nullopt, "000b"}, true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(port_matches(c.port, BOOT_TARGETS), c.boot) << c.port.path;
    EXPECT_EQ(port_matches(c.port, APP_TARGETS), c.app) << c.port.path;
    // Linux and Mac share one expected column, so their passthrough lists must agree on every
    // case.
    EXPECT_EQ(port_matches(c.port, passthru_targets(Os::Linux)), c.passthru_other) << c.port.path;
    EXPECT_EQ(port_matches(c.port, passthru_targets(Os::Mac)), c.passthru_other) << c.port.path;
    EXPECT_EQ(port_matches(c.port, passthru_targets(Os::Windows)), c.passthru_windows)
        << c.port.path;
  }
}

// The wait logs one line per whole 500 ms: 2000 gives 4, 999 gives 1, and 499 gives none. The dots
// cycle through one, two and three.
TEST(SleepWithDots, OneLinePerWholeHalfSecond) {
  struct Case {
    int ms;
    std::vector<std::string> dots;
  } cases[] = {
      {2000, {".", "..", "...", "."}},
      {3000, {".", "..", "...", ".", "..", "..."}},
      {999, {"."}},
      {499, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    test::LogRecorder rec;
    std::vector<milliseconds> slept;
    // The sleep function is injected, so the test records each 500 ms step instead of waiting.
    sleep_with_dots(milliseconds(c.ms), rec.log(), [&](milliseconds d) { slept.push_back(d); });
    std::vector<std::string> want;
    for (auto& d : c.dots) want.push_back("[WAIT] Waiting" + d);
    EXPECT_EQ(rec.lines(), want) << c.ms;
    EXPECT_EQ(slept, std::vector<milliseconds>(c.dots.size(), milliseconds(500))) << c.ms;
  }
}

// A listing that answers from a script: the n-th call returns what `at` gives for n.
struct ScriptedListing {
  // Receives the zero-based number of the listing call.
  std::function<std::vector<PortInfo>(int n)> at;
  std::atomic<int> calls{0};
  std::vector<std::string> opened;
  std::vector<int> bauds;
  std::function<void()> on_open;
  // Guards opened and bauds, which the open callback appends to.
  std::mutex m;

  SerialLayer layer() {
    SerialLayer l;
    // The post-increment gives the first listing call n = 0.
    l.list = [this] { return at(calls++); };
    l.open = [this](const std::string& path,
                    const SerialSettings& s) -> std::unique_ptr<SerialPort> {
      {
        std::lock_guard lk(m);
        opened.push_back(path);
        bauds.push_back(s.baud);
      }
      // on_open runs outside the lock, so it may take the mutex itself.
      if (on_open) on_open();
      // This is a real open, so a path that does not exist fails here and reaches the caller as an
      // error.
      return open_serial_port(path, s);
    };
    return l;
  }
};

// /app2 comes before /app1 in the listing, so it wins even though it is the second application id.
// A hit on the first look logs nothing.
TEST(WaitForPort, FirstMatchInListingOrderWithoutAnyLine) {
  ScriptedListing s;
  s.at = [](int) {
    return std::vector<PortInfo>{usb("/x", "1111", "2222"), usb("/app2", "a380", "f086"),
                                 usb("/app1", "a380", "f085")};
  };
  test::LogRecorder rec;
  EXPECT_EQ(wait_for_port(s.layer(), APP_TARGETS, rec.log(), milliseconds(1000), milliseconds(1)),
            "/app2");
  EXPECT_TRUE(rec.lines().empty());
}

// Calls 0 to 13 miss and call 14 finds the port. Only misses 0, 4, 8 and 12 log, with dots 1, 2, 3
// and then 1 again.
TEST(WaitForPort, LogsEveryFourthMissWithCyclingDots) {
  ScriptedListing s;
  s.at = [](int n) {
    if (n < 14) return std::vector<PortInfo>{{"/dev/ttyS0", std::nullopt, std::nullopt}};
    return std::vector<PortInfo>{usb("/boot", "2341", "000b")};
  };
  test::LogRecorder rec;
  EXPECT_EQ(wait_for_port(s.layer(), BOOT_TARGETS, rec.log(), milliseconds(10000), milliseconds(1)),
            "/boot");
  EXPECT_THAT(rec.lines(), ElementsAre("[WAIT] Waiting.", "[WAIT] Waiting..", "[WAIT] Waiting...",
                                       "[WAIT] Waiting."));  // misses 0, 4, 8, 12
}

// How many polls fit in 60 ms depends on timing. The line count is therefore tied to the poll
// count: one line per miss whose index is divisible by 4. For example, 13 polls give (13+3)/4 = 4
// lines.
TEST(WaitForPort, GivesNothingWhenTheTimeRunsOut) {
  ScriptedListing s;
  s.at = [](int) { return std::vector<PortInfo>{}; };
  test::LogRecorder rec;
  EXPECT_EQ(wait_for_port(s.layer(), APP_TARGETS, rec.log(), milliseconds(60), milliseconds(5)),
            std::nullopt);
  const int polls = s.calls.load();
  EXPECT_GE(polls, 1);
  EXPECT_EQ(rec.lines().size(), static_cast<std::size_t>((polls + 3) / 4));
}

// Calls 0 to 2 throw, 3 and 4 return nothing, 5 and 6 throw, and 7 finds /app. The expected lines
// fit this reading: miss 0 logs the failure and "Waiting.", miss 4 logs "Waiting..", and call 5
// starts a new run of failures with its own line.
TEST(WaitForPort, AFailedListingIsAMissNotTheEndOfTheWait) {
  ScriptedListing s;
  s.at = [](int n) {
    if (n < 3) throw std::runtime_error("udev busy");
    if (n < 5) return std::vector<PortInfo>{};
    if (n < 7) throw std::runtime_error("udev busy");
    return std::vector<PortInfo>{usb("/app", "a380", "f085")};
  };
  test::LogRecorder rec;
  EXPECT_EQ(wait_for_port(s.layer(), APP_TARGETS, rec.log(), milliseconds(10000), milliseconds(1)),
            "/app");
  // One line per run of failures; the failed looks count among the misses.
  EXPECT_THAT(rec.lines(), ElementsAre("[WAIT] Port listing failed: udev busy — still waiting",
                                       "[WAIT] Waiting.", "[WAIT] Waiting..",
                                       "[WAIT] Port listing failed: udev busy — still waiting"));

  // A listing that always throws is one unbroken run, so it logs one failure line and still ends
  // with nothing when the time runs out.
  ScriptedListing broken;
  broken.at = [](int) -> std::vector<PortInfo> { throw std::runtime_error("no udev"); };
  test::LogRecorder rec2;
  EXPECT_EQ(
      wait_for_port(broken.layer(), APP_TARGETS, rec2.log(), milliseconds(60), milliseconds(5)),
      std::nullopt);
  EXPECT_EQ(rec2.count("[WAIT] Port listing failed: no udev — still waiting"), 1u);
}

class Hooks : public ::testing::Test {
 protected:
  // Every hook label is stored under m_ and also written into the log, so tests can check both the
  // hook order and where each hook falls among the log lines.
  Hooks() {
    set_trigger_handler([this](const std::string& label) {
      std::lock_guard lk(m_);
      hooks_.push_back(label);
      rec_.log()("HOOK " + label);
    });
  }
  ~Hooks() override { set_trigger_handler(nullptr); }
  std::mutex m_;
  test::FakeProcessRunner processes_;
  std::vector<std::string> hooks_;
  test::LogRecorder rec_;
};

// The hook name follows the target list: WAIT_PASSTHRU for passthrough and WAIT_APP for the
// application. A wait that fails still fires its hook, then throws with the caller's label in the
// message.
TEST_F(Hooks, ResolvePortNamesItsWaitAndThrowsWhenNothingComesBack) {
  ScriptedListing s;
  s.at = [](int) { return std::vector<PortInfo>{usb("/pt", "239a", "800b")}; };
  SerialLayer layer = s.layer();
  const StepContext io{layer, processes_};
  EXPECT_EQ(resolve_port(io, passthru_targets(Os::Linux), rec_.log(), "passthrough",
                         milliseconds(1000), milliseconds(1)),
            "/pt");
  try {
    resolve_port(io, APP_TARGETS, rec_.log(), "device", milliseconds(20), milliseconds(1));
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[WAIT] device port not found after re-enumeration");
  }
  EXPECT_THAT(hooks_, ElementsAre("WAIT_PASSTHRU", "WAIT_APP"));
}

// The listing still shows the port, so the entry tries a real 1200-baud open on a path that cannot
// exist. It must throw after one listing call, without a wait line or any hook.
TEST_F(Hooks, BootloaderEntryThatCannotOpenThePortThrowsBeforeWaiting) {
  ScriptedListing s;
  s.at = [](int) { return std::vector<PortInfo>{{"/nonexistent/ttyACM9", std::nullopt, "f085"}}; };
  SerialLayer layer = s.layer();
  try {
    trigger_bootloader({layer, processes_}, "/nonexistent/ttyACM9", rec_.log());
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("[BOOT] Failed to open port /nonexistent/ttyACM9: "));
  }
  EXPECT_THAT(rec_.lines(), ElementsAre("[BOOT] Triggering bootloader..."));
  EXPECT_EQ(s.calls.load(), 1);  // the look at whether the port is still there
  EXPECT_THAT(s.bauds, ElementsAre(1200));
  EXPECT_THAT(hooks_, ElementsAre());
}

// A retry after the device left the bus: the port it had is gone, and the device is back under
// another path, in its bootloader or in an application. The path it had is never touched.
TEST_F(Hooks, BootloaderEntryFindsTheDeviceAgainUnderItsNewPath) {
  // listing receives the call number and whether any port has been opened. result is empty when a
  // throw is expected, and touched lists the paths that were opened.
  struct Case {
    const char* what;
    std::function<std::vector<PortInfo>(int n, bool touched)> listing;
    std::optional<std::string> result;  // nothing: throws
    std::vector<std::string> touched;
  } cases[] = {
      {"back in its bootloader",
       [](int n, bool) {
         // The device first disappears, then returns already in its bootloader, so nothing needs
         // opening.
         if (n < 3) return std::vector<PortInfo>{};
         return std::vector<PortInfo>{usb("/dev/ttyACM4", "239a", "000b")};
       },
       "/dev/ttyACM4",
       {}},
      {"back in its application",
       [](int, bool touched) {
         // Before any touch, the device shows up as an application at /dev/ttyACM5. Opening that
         // port brings up the bootloader at /dev/ttyACM6.
         if (touched) return std::vector<PortInfo>{usb("/dev/ttyACM6", "a380", "000c")};
         return std::vector<PortInfo>{usb("/dev/ttyACM5", "a380", "f086")};
       },
       "/dev/ttyACM6",
       {"/dev/ttyACM5"}},
      {"never back", [](int, bool) { return std::vector<PortInfo>{}; }, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    hooks_.clear();
    int calls = 0;
    std::vector<std::string> touched;
    SerialLayer layer;
    // The open callback appending to touched is what flips the listing's second argument.
    layer.list = [&] { return c.listing(calls++, !touched.empty()); };
    layer.open = [&](const std::string& path, const SerialSettings&) {
      touched.push_back(path);
      // NullPort lets each open succeed without a device behind the path.
      return std::make_unique<test::NullPort>(path);
    };
    BootTiming t{std::chrono::milliseconds(1), milliseconds(200), milliseconds(1)};
    std::optional<std::string> result;
    try {
      result = trigger_bootloader({layer, processes_}, "/dev/ttyACM3", rec_.log(), t);
    } catch (const std::runtime_error& e) {
      // Only the "never back" case should reach this. The other cases leave result set.
      EXPECT_STREQ(e.what(), "[BOOT] Device not found again after /dev/ttyACM3");
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(touched, c.touched);
    const auto lines = rec_.lines();
    ASSERT_GE(lines.size(), 2u);
    // /dev/ttyACM3 is never listed in any case, so the second line must always report it gone.
    EXPECT_EQ(lines[1], "[BOOT] /dev/ttyACM3 is gone — looking for the device again...");
    if (result) {
      EXPECT_EQ(lines.back(), "[BOOT] Bootloader port detected: " + *result);
    }
  }
}

}  // namespace
}  // namespace orvane
