/*
 * Tests UpdateLauncher by wiring every one of its dependencies to fixture members. Logs and events
 * are recorded, the firmware gate, the port-holder check, the firmware paths and the thread
 * spawner can all be set by a test, and the update sequence is a recorder that can hold, fail or
 * throw. start() launches one update and treats a new "device-lost" event as its end, since both
 * completed and refused launches emit it last, and then waits for the launcher to report idle. The
 * fixture's mutex and condition variable are shared between the test thread and the launcher's
 * worker, which writes lines, events and runs.
 */
#include "session/update_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/detached_thread.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reports whatever identity the test stores in id and name. The connection calls do nothing, so
// the identity never changes during a launch.
class FakeIdentifier : public IdentificationControl {
 public:
  void connect(const std::string&) override {}
  void stop() override {}
  void abort_connect(const std::string&) override {}
  void clear_identity() override {}
  std::string device_id() const override { return id; }
  std::string device_name() const override { return name; }
  std::string id;
  std::string name;
};

// What one run of the update sequence was given: port, serial number, device name and skip mode.
struct SeqRun {
  std::string port, sn, name;
  int skipmode;
};

// Records everything the launcher tells the page and the sequences it starts.
class LaunchTest : public ::testing::Test {
 public:
  // Writes one one-byte file per firmware slot, named after the slot, so every slot passes the
  // missing-or-empty check. It also opens the gate so launches do not wait for a firmware
  // download.
  void SetUp() override {
    for (const auto slot : SLOTS) fw_.at(slot) = write(std::string(slot) + "-1.5.41.bin", "x");
    gate_.set();
  }

  // Returns the full path so it can be stored directly into a FirmwareSet slot.
  std::string write(const std::string& name, const std::string& content) {
    test::write_file(dir_ / name, content);
    return (dir_ / name).string();
  }

  // The update the launcher runs: recorded, then held, failed or crashed as the test asks.
  class RecordedUpdate final : public UpdateRunner {
   public:
    explicit RecordedUpdate(LaunchTest& t) : t_(t) {}
    bool run(const std::string& port, const std::string& sn, const std::string& name,
             const FirmwareSet&, int skipmode, const LogFn&, const EmitFn&) override {
      {
        std::lock_guard lk(t_.m_);
        // Checks that the launcher marks the device as updating before the sequence runs, not
        // after.
        EXPECT_TRUE(t_.watcher_.is_updating.load());
        t_.runs_.push_back({port, sn, name, skipmode});
      }
      // A default shared_future is not valid, so tests that never set hold_ do not block here.
      if (t_.hold_.valid()) t_.hold_.wait();  // a test keeps the update running
      // A throw takes precedence over fail_, so a test can check how a crash is handled apart from
      // a plain failure.
      if (t_.throw_) throw std::runtime_error("boom");
      return t_.fail_;
    }

   private:
    LaunchTest& t_;
  };

  // The launcher is built on first use, so a test can change timing_ or its callbacks before its
  // first start. Resetting launcher_ gives a fresh launcher, including fresh failure counts.
  UpdateLauncher& launcher() {
    if (!launcher_) {
      LaunchDeps d;
      d.log = [this](const std::string& l) {
        {
          std::lock_guard lk(m_);
          lines_.push_back(l);
        }
        if (on_line_) on_line_(l);
      };
      // Events are stored by name only. "device-lost" wakes start(), which uses it to mark the end
      // of a launch.
      d.emit = [this](Event ev, const JsonArgs&) {
        const std::string e(event_name(ev));
        std::lock_guard lk(m_);
        events_.push_back(e);
        if (e == "device-lost") cv_.notify_all();
      };
      d.watcher = &watcher_;
      d.identifier = &ident_;
      d.firmwares_ready = &gate_;
      // By default no program holds the port, because holder_ starts empty. With
      // port_holder_fault_ set, the check throws instead of answering.
      d.port_holder = [this](const std::string&) {
        if (port_holder_fault_) throw std::runtime_error("lsof: out of memory");
        return holder_;
      };
      d.firmware_paths = [this] { return fw_; };
      d.run_sequence = std::make_shared<RecordedUpdate>(*this);
      // spawn_ lets a test replace thread creation, for example with one that throws. Otherwise
      // the work runs on a detached thread.
      d.spawn = [this](std::function<void()> work) {
        if (spawn_)
          spawn_(std::move(work));
        else
          start_detached(std::move(work));
      };
      launcher_ = std::make_unique<UpdateLauncher>(d, timing_);
    }
    return *launcher_;
  }

  // Starts an update and waits until it has ended (or was refused).
  void start(const std::string& mode = "normal", const std::string& sn = "", bool factory = false) {
    // Counts earlier "device-lost" events, so the wait below needs a new one. On a second start,
    // for example, the count is 1 and the wait ends only at 2.
    std::size_t before;
    {
      std::lock_guard lk(m_);
      before = std::count(events_.begin(), events_.end(), "device-lost");
    }
    // Sets a detected port so tests can check that the launcher clears it when the launch ends.
    watcher_.detected_port.set("/dev/ttyACM0");
    launcher().start_update("/dev/ttyACM0", mode, sn, factory);
    std::unique_lock lk(m_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "device-lost")) >
             before;
    })) << ::testing::PrintToString(lines_);
    lk.unlock();
    // The end event may come before the worker has fully finished. Waiting for idle keeps the next
    // start() from being ignored as a start during an update.
    ASSERT_TRUE(launcher().wait_idle(std::chrono::seconds(10)));
  }

  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

  // The quiet period outlasts every check of it unless a test shortens it.
  LaunchTiming timing_{std::chrono::milliseconds(50), std::chrono::hours(1)};
  test::TempDir dir_;
  FirmwareSet fw_;
  Gate gate_;
  DeviceState watcher_;
  FakeIdentifier ident_;
  std::optional<std::string> holder_;
  bool fail_ = false;
  bool port_holder_fault_ = false;
  bool throw_ = false;
  std::shared_future<void> hold_;
  std::function<void(const std::string&)> on_line_;
  std::function<void(std::function<void()>)> spawn_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, events_;
  std::vector<SeqRun> runs_;
  std::unique_ptr<UpdateLauncher> launcher_;
};

// The run receives the identifier's serial number and name and the watcher's skip mode. The quiet
// period after the update is reported once by take_post_update and then cleared.
TEST_F(LaunchTest, RunsTheSequenceAndHandsTheDeviceBack) {
  ident_.id = "VKTN-0042";
  ident_.name = "Kitchen";
  watcher_.skipmode = 1;
  start();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].sn, "VKTN-0042");
  EXPECT_EQ(runs_[0].name, "Kitchen");
  EXPECT_EQ(runs_[0].skipmode, 1);
  EXPECT_THAT(events_, ElementsAre("update-result", "update-done", "device-lost"));
  EXPECT_FALSE(watcher_.is_updating.load());
  EXPECT_FALSE(watcher_.detected_port.get().has_value());
  EXPECT_TRUE(launcher().take_post_update());
  EXPECT_FALSE(launcher().take_post_update());  // swallowed once only
}

TEST_F(LaunchTest, TheQuietPeriodEndsAfterItsTime) {
  timing_.post_update = std::chrono::milliseconds(20);
  start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the quiet period ends, and gives up after ten seconds so a quiet period that never
  // ends fails the check below instead of hanging.
  while (launcher().post_update() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(launcher().post_update());
}

// The gate starts closed, and the launcher is expected to log that it is waiting and then go on
// once the gate opens.
TEST_F(LaunchTest, WaitsForTheFirmwareGateThenGoesOn) {
  gate_.clear();
  // The gate opens as the launcher says it waits, whatever the scheduling.
  on_line_ = [this](const std::string& l) {
    if (l == "[INFO] Waiting for firmware download to complete...") gate_.set();
  };
  start();
  EXPECT_EQ(runs_.size(), 1u);
}

// Each refusal logs a diagnostic line followed by a user line, emits update-refused, update-done
// and device-lost, runs nothing, and clears the updating flag and the detected port.
TEST_F(LaunchTest, RefusalsEndWithTheirTwoLinesAndTheEndEvents) {
  struct Case {
    std::function<void(LaunchTest&)> arrange;
    std::string diag;
    std::string user;
  };
  const std::vector<Case> cases = {
      {[](LaunchTest& t) { t.gate_.clear(); },
       "[ERROR] Cannot start update: firmware download still running",
       "❌ Firmware download did not complete. Please restart the app."},
      {[](LaunchTest& t) { t.holder_ = "minicom"; },
       "[ERROR] Cannot start update: port /dev/ttyACM0 is held by 'minicom'",
       "❌ Please close minicom and try again."},
      {[](LaunchTest& t) { t.fw_.espflash = t.write("NINA_W102-empty.bin", ""); },
       "[ERROR] Cannot start update: firmware files missing or empty: NINA_W102-empty.bin",
       "❌ Firmware files are incomplete. Please check your internet connection and restart the "
       "app."},
      {[](LaunchTest& t) { t.fw_.nrffirm = ""; },
       "[ERROR] Cannot start update: firmware files missing or empty: nrffirm",
       "❌ Firmware files are incomplete. Please check your internet connection and restart the "
       "app."},
      // A fault in a check is a refusal like the others, and leaves no update "starting".
      {[](LaunchTest& t) { t.port_holder_fault_ = true; },
       "[ERROR] Cannot start update: lsof: out of memory",
       "❌ The update could not start and nothing was written to the device. Please try again."},
      {[](LaunchTest& t) {
         // Makes thread creation fail, so the refusal happens after every check has passed.
         t.spawn_ = [](std::function<void()>) {
           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                   "thread");
         };
       },
       "[ERROR] Cannot start update: thread: Resource temporarily unavailable",
       "❌ The update could not start and nothing was written to the device. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diag);
    // TearDown and SetUp are called by hand to reset the fixture between cases within the same
    // test. launcher_ is reset so each case starts with a newly built launcher.
    TearDown();
    lines_.clear();
    events_.clear();
    runs_.clear();
    holder_.reset();
    ident_.id.clear();
    SetUp();
    launcher_.reset();
    c.arrange(*this);
    start();
    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], c.diag);
    EXPECT_EQ(l.back(), c.user);
    EXPECT_THAT(events_, ElementsAre("update-refused", "update-done", "device-lost"));
    EXPECT_TRUE(runs_.empty());
    EXPECT_FALSE(watcher_.is_updating.load());
    EXPECT_FALSE(watcher_.detected_port.get().has_value());
    EXPECT_FALSE(launcher().post_update());
    // Nothing of the refusal lingers: with its cause gone, the next Start Update runs.
    gate_.set();
    holder_.reset();
    port_holder_fault_ = false;
    spawn_ = nullptr;
    // Rewrites all slots, because one case put an empty file into espflash and another cleared the
    // nrffirm path.
    for (const auto slot : SLOTS) fw_.at(slot) = write(std::string(slot) + "-1.5.41.bin", "x");
    start();
    EXPECT_EQ(runs_.size(), 1u);
  }
}

// Skip mode 2 needs only the bossac file, 1 also needs nrffirm and nrfsoft, and 0 needs every
// slot. An empty path is reported by its slot name; a path to a file that does not exist is
// reported by its file name.
TEST_F(LaunchTest, RequiredFilesFollowTheSkipMode) {
  FirmwareSet only_samd;
  only_samd.bossac = fw_.bossac;
  EXPECT_TRUE(missing_firmware_files(only_samd, 2).empty());
  EXPECT_THAT(missing_firmware_files(only_samd, 1), ElementsAre("nrffirm", "nrfsoft"));
  EXPECT_THAT(missing_firmware_files(only_samd, 0),
              ElementsAre("passthr", "espflash", "nrffirm", "nrfsoft"));
  FirmwareSet none;
  none.bossac = (dir_ / "absent-1.5.41.bin").string();
  EXPECT_THAT(missing_firmware_files(none, 2), ElementsAre("absent-1.5.41.bin"));
}

// In stuck mode a serial number already known from the device wins over the typed one, and the
// name is that number without its hyphen.
TEST_F(LaunchTest, StuckModeKeepsTheKnownSerialNumber) {
  ident_.id = "VKTN-0042";
  start("stuck", "1234");
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].sn, "VKTN-0042");
  EXPECT_EQ(runs_[0].name, "VKTN0042");
  EXPECT_THAT(lines(), ::testing::Contains("[INFO] Preserving known SN VKTN-0042 (cascade stuck "
                                           "detected, ignoring fallback 1234)"));
}

// The typed number must be VKTN- followed by four digits, in upper case, and it may not be a
// placeholder such as VKTN-0001 or VKTN-0000. A refusal quotes the value with control characters
// escaped, so it stays on one log line.
TEST_F(LaunchTest, StuckAndBootModesWriteOnlyAWellFormedSerialNumber) {
  const std::string advice =
      "❌ Enter the serial number as VKTN- followed by four digits, as on the device label (for "
      "example VKTN-0123).";
  struct Case {
    std::string mode, typed, known;
    std::string refused;  // the quoted value of the refusal, "" when it runs
    std::string written = "";
  };
  const std::vector<Case> cases = {
      {"stuck", "1234", "", R"("1234")"},
      {"boot", "VKTN-12345", "", R"("VKTN-12345")"},
      {"stuck", "vktn-1234", "", R"("vktn-1234")"},
      {"stuck", "VKTN-12a4", "", R"("VKTN-12a4")"},
      {"boot", "", "", R"("")"},
      {"stuck", "VKTN-0001", "", R"("VKTN-0001")"},  // a factory placeholder
      {"stuck", "VKTN-0000", "", R"("VKTN-0000")"},
      {"stuck", "VKTN-1\n2", "", R"("VKTN-1\n2")"},  // one log line, the break shown
      {"stuck", "VKTN-0042", "", "", "VKTN-0042"},
      // A placeholder read from the device is not kept over the typed number.
      {"boot", "VKTN-0042", "VKTN-0001", "", "VKTN-0042"},
      // A known real number is kept; the typed text is then not written and not checked.
      {"stuck", "garbage", "VKTN-0077", "", "VKTN-0077"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " typed " + c.typed + " known " + c.known);
    ident_.id = c.known;
    // Runs build up across cases, so success is judged by one more run than before this case.
    const std::size_t before = runs_.size();
    start(c.mode, c.typed);
    auto l = lines();
    if (c.refused.empty()) {
      ASSERT_EQ(runs_.size(), before + 1);
      EXPECT_EQ(runs_.back().sn, c.written);
      // The name is derived by dropping the hyphen: "VKTN-0042".substr(5) is "0042", giving
      // "VKTN0042".
      EXPECT_EQ(runs_.back().name, "VKTN" + c.written.substr(5));
    } else {
      EXPECT_EQ(runs_.size(), before);
      ASSERT_GE(l.size(), 2u);
      EXPECT_EQ(l[l.size() - 2], "[ERROR] Cannot start update: invalid serial number " + c.refused);
      EXPECT_EQ(l.back(), advice);
    }
  }
}

TEST_F(LaunchTest, BootModeWithoutIdentityUsesTheTypedNumber) {
  start("boot", "VKTN-0077");
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].sn, "VKTN-0077");
  EXPECT_EQ(runs_[0].name, "VKTN0077");
}

// An empty name or a placeholder name falls back to the serial number without its hyphen, and so
// does a true third argument. Otherwise the name read from the device is kept.
TEST_F(LaunchTest, DeviceNameRules) {
  EXPECT_EQ(resolve_device_name("VKTN-0042", "VKTN-0001", false), "VKTN0042");
  EXPECT_EQ(resolve_device_name("VKTN-0042", "", false), "VKTN0042");
  EXPECT_EQ(resolve_device_name("VKTN-0042", "Kitchen", true), "VKTN0042");
  EXPECT_EQ(resolve_device_name("VKTN-0042", "Kitchen", false), "Kitchen");
}

// Trace of the count: fail gives 1, success resets it to 0, fail gives 1, a crash gives 2, and the
// fifth start is refused before running, so runs stays at 4.
TEST_F(LaunchTest, SecondFailureStopsTheThirdAttemptAndSuccessResets) {
  ident_.id = "VKTN-0042";
  ident_.name = "Kitchen";
  fail_ = true;
  start();
  fail_ = false;
  start();  // success in between resets the count
  EXPECT_EQ(launcher().fail_count("VKTN-0042"), 0);
  fail_ = true;
  start();
  throw_ = true;  // a crash counts as a failure
  start();
  EXPECT_THAT(lines(), ::testing::Contains("[ERROR] update crashed: boom"));
  EXPECT_EQ(runs_.size(), 4u);
  start();
  EXPECT_EQ(runs_.size(), 4u);
  auto l = lines();
  EXPECT_EQ(l[l.size() - 2],
            "[DIAG] VKTN-0042 failed 2× this session — auto re-flash stopped (suspected "
            "hardware: cable/chip/marginal flash).");
  EXPECT_EQ(l.back(),
            "❌ This device failed 2 times. Check the USB cable or recover via SWD/J-Link — "
            "contact support before retrying.");
}

// Three failed updates with no serial number are all allowed to run, because no count is kept for
// an empty serial number.
TEST_F(LaunchTest, AnEmptySerialNumberIsNeverCounted) {
  fail_ = true;
  start();
  start();
  start();
  EXPECT_EQ(runs_.size(), 3u);
  EXPECT_EQ(launcher().fail_count(""), 0);
}

TEST_F(LaunchTest, AStartDuringAnUpdateIsIgnored) {
  std::promise<void> release;
  // Holds the first update inside the sequence, so the second start arrives while the device is
  // still marked as updating.
  hold_ = release.get_future().share();
  launcher().start_update("/dev/ttyACM0", "normal", "");
  launcher().start_update("/dev/ttyACM0", "normal", "");
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Start Update ignored")));
  release.set_value();
  ASSERT_TRUE(launcher().wait_idle(std::chrono::seconds(10)));
  std::lock_guard lk(m_);
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "device-lost"), 1);
}

}  // namespace
}  // namespace orvane
