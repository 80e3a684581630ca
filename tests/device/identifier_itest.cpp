// The identification session against a scripted device on a real pseudo-terminal, through the
// real serial layer, with shortened timings. The companion-app check runs a stand-in pgrep.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/gate.h"
#include "device/event_recorder.h"
#include "device/identifier.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"
#include "support/scripted_peer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::EventRecorder;
using test::ScriptedPeer;

// The WiFi password in every scripted identification line. Tests scan all output and notes for it.
constexpr const char* CANARY = "CANARY-pw-7731";
// Path returned by the target getter. The expected update and up-to-date logs name v1.5.41 for it.
constexpr const char* TARGET_1_5_41 = "/fw/release/VKT-N_firmware_1.5.41.bin";

// A 17-field identification line whose WiFi password is the canary.
std::string vktn(const std::string& sn, const std::string& fw, const std::string& edition = "1",
                 const std::string& name = "Kit42") {
  // Fields in order: serial, name, WIFI, address, firmware, 1, network name, password, then the
  // fixed tail, whose last field is the edition. The verdict table uses "2" as the Lite edition.
  return sn + "|" + name + "|WIFI|0.0.0.0|" + fw + "|1|HomeNet|" + CANARY +
         "|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|" + edition;
}

// Events without the module versions, whose order depends on which poll answers first.
std::vector<std::string> main_events(const EventRecorder& rec) {
  std::vector<std::string> out;
  // rfind(prefix, 0) is a prefix test. Plain "device-info [" events still pass, because
  // "device-info [" starts with neither prefix.
  for (auto& e : rec.events()) {
    if (e.rfind("device-info-wifi", 0) != 0 && e.rfind("device-info-ble", 0) != 0) {
      out.push_back(e);
    }
  }
  return out;
}

std::string found(const std::string& path, const std::string& mode) {
  return "device-found [\"" + path + "\",\"" + mode + "\"]";
}

// The expected string must match the emitted JSON exactly, key order and spacing included.
std::string info(const std::string& sn, const std::string& fw, const std::string& name = "Kit42") {
  return "device-info [{\"id\":\"" + sn + "\",\"name\":\"" + name + "\",\"version\":\"" + fw +
         "\"}]";
}

// For effects that follow the last observable item: polled, with a failure guard.
bool eventually(const std::function<bool()>& cond) {
  // Polls every 2 ms for up to 10 s. The deadline only guards against a hang; it is not a timing
  // the identifier must meet.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class IdentifierTest : public ::testing::Test {
 protected:
  // Each test starts with the companion app absent, the watcher's pid at f085 and shortened
  // timings. Tests that change timing do so before calling make.
  void SetUp() override {
    companion(false);
    watcher.detected_pid.set(std::string("f085"));
    timing.poll_interval = 100ms;
    timing.retry_after_failure = 30ms;
    // Module answers must beat the fourth tick even on a loaded machine.
    timing.wifi_poll_interval = 300ms;
    timing.ble_poll_interval = 300ms;
    timing.holder_limits = HolderLimits{5000ms, 5000ms};
  }
  // Ends any live session while the recorder, state and notes that its threads call into still
  // exist.
  void TearDown() override { id.reset(); }

  // The stand-in pgrep: the companion app runs or not.
  void companion(bool running) {
    // The script's exit status is the only thing that differs: 0 makes the companion app count as
    // running, 1 as absent.
    test::write_executable(bin_ / "pgrep", running ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\nexit 1\n");
  }

  Identifier& make(SerialLayer& layer, HolderSystem holders) {
    // The check-in callback records "checkin:sn|name|fw|pid|lite", with "-" for a missing pid and
    // 1 or 0 for lite, so tests match check-ins like any other item. The console notes go to
    // notes, not rec.
    id = std::make_unique<Identifier>(
        rec.emit(), rec.log(), watcher, [this] { return target.get(); }, layer, holders,
        [this](const std::string& sn, const std::string& name, const std::string& fw,
               const std::optional<std::string>& pid, bool lite) {
          rec.add("checkin:" + sn + "|" + name + "|" + fw + "|" + pid.value_or("-") + "|" +
                  (lite ? "1" : "0"));
        },
        timing, [this](const std::string& line) { notes.add(line + "\n"); });
    return *id;
  }
  // Default holder system: the real process runner with Linux rules.
  Identifier& make(SerialLayer& layer) { return make(layer, {processes_, Os::Linux}); }
  Identifier& make() { return make(serial_); }

  // Waits until the session has let go of its threads (the verdict closes the port).
  void expect_idle() { EXPECT_TRUE(id->wait_idle(10s)); }

  test::TempDir bin_;
  // Built from bin_, so bin_ must be declared first; member initialisation follows declaration
  // order.
  test::ScopedEnv path_{"PATH", bin_.path().string()};
  EventRecorder rec;
  DeviceState watcher;
  // The verdict table sets this per case; an empty string stands for no firmware selected.
  Synced<std::string> target{TARGET_1_5_41};
  // The session's console notes.
  struct Notes {
    void add(const std::string& text) {
      std::lock_guard lk(m);
      all += text;
    }
    std::string get() {
      std::lock_guard lk(m);
      return all;
    }
    std::mutex m;
    std::string all;
  } notes;
  SerialLayer serial_;
  RealProcessRunner processes_;
  Identifier::Timing timing;
  // Declared last, so it is destroyed before every member the session uses.
  std::unique_ptr<Identifier> id;
};

// ---- the normal flow ----------------------------------------------------------------------------

TEST_F(IdentifierTest, NormalFlowInOrderThenAFreshSessionOnTheSamePath) {
  // The peer answers a written line with the given text. For "#?" an echoed "[HW SERIAL]:#?" line
  // comes first, and the handler must skip it.
  ScriptedPeer dev;
  dev.on_line("#?", "[HW SERIAL]:#?\r\n" + vktn("VKTN-1234", "1.5.40") + "\r\n");
  dev.on_line("WIV", "WIFI-V:2.0.1|\n");
  dev.on_line("BLV", "BLE-V:2.0.4|\n");
  // Starts at 2; after a non-Lite device with WiFi 2.0.1 it must end at 0.
  watcher.skipmode = 2;
  // Each answer must be in before the next tick, or the command goes out again.
  timing.poll_interval = timing.wifi_poll_interval = timing.ble_poll_interval = 500ms;
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for("device-ready"));
  expect_idle();

  const std::string p = dev.slave_path();
  auto items = rec.items();
  // The first six items have a fixed order, and device-info comes after the check-in. The four
  // module items that follow race each other, so they are sorted before the comparison. The last
  // two are the update line and device-ready, which makes at least head + 4 + 2 items.
  const std::vector<std::string> head = {
      "log:[INFO] Opening port..",
      "log:[INFO] Port " + p + " opened.",
      "log:[INFO] Connecting... please wait.",
      "log:[INFO] ID: VKTN-1234, Name: Kit42, Firmware Version: 1.5.40",
      "checkin:VKTN-1234|Kit42|1.5.40|f085|0",
      info("VKTN-1234", "1.5.40"),
  };
  ASSERT_GE(items.size(), head.size() + 6);
  EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + head.size()), head);
  std::vector<std::string> modules(items.begin() + head.size(), items.end() - 2);
  std::sort(modules.begin(), modules.end());
  EXPECT_EQ(modules, (std::vector<std::string>{
                         "device-info-ble [\"2.0.4\"]", "device-info-wifi [\"2.0.1\"]",
                         "log:[INFO] BLE version: 2.0.4", "log:[INFO] WiFi version: 2.0.1"}));
  // 1.5.40 is below the 1.5.41 target, which gives the update-needed line just before
  // device-ready.
  EXPECT_EQ(items[items.size() - 2], "log:[INFO] 🔄 UPDATE NEEDED! From v1.5.40 to v1.5.41 🔄");
  EXPECT_EQ(items.back(), "device-ready");

  auto lines = dev.lines();
  // Each command goes out once, since every answer lands before the next tick.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "#?"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WIV"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "BLV"), 1);
  EXPECT_EQ(watcher.skipmode.load(), 0);
  EXPECT_EQ(ident.device_id(), "VKTN-1234");
  EXPECT_EQ(ident.device_name(), "Kit42");
  // Neither the password nor the network name may reach any item.
  for (const auto& i : rec.items()) EXPECT_EQ(i.find(CANARY), std::string::npos) << i;
  EXPECT_TRUE(std::none_of(items.begin(), items.end(),
                           [](const std::string& i) { return i.find("HomeNet") != i.npos; }));

  // The verdict closed the port: the same path opens a new session.
  ident.connect(p);
  ASSERT_TRUE(rec.wait_for("device-ready", 2));
  EXPECT_EQ(rec.count("log:[INFO] Opening port.."), 2u);
  expect_idle();
  // Empties the stored id and name, which the second session had set again.
  ident.clear_identity();
  EXPECT_EQ(ident.device_id(), "");
  EXPECT_EQ(ident.device_name(), "");
}

// ---- the verdict table --------------------------------------------------------------------------

struct VerdictCase {
  const char* label;
  std::string line;
  std::string target;
  const char* wifi;  // answer to WIV, or nullptr
  const char* ble;   // answer to BLV, or nullptr
  // Sets the watcher's Lite flag before connect, as a Lite product id would.
  bool watcher_lite;
  std::vector<std::string> events;  // without the module versions
  int skipmode;
  bool closes;                    // the verdict closes the port
  std::vector<std::string> logs;  // must appear
};

// Every case uses a fresh peer and Identifier on the shared fixture, after resetting skipmode to 0
// and setting the target and the Lite flag. With WiFi 2.0.0, skipmode ends at 1 when an update
// follows and at 0 when the device is up to date. The Lite cases skip the module polls and end
// with skipmode 2.
TEST_F(IdentifierTest, VerdictsOfTheLineHandler) {
  const std::vector<VerdictCase> cases = {
      {"up to date after WiFi 2.0.0",
       vktn("VKTN-1234", "1.5.41"),
       TARGET_1_5_41,
       "WIFI-V:2.0.0|",
       "BLE-V:2.0.4|",
       false,
       {info("VKTN-1234", "1.5.41"), "device-already-todate"},
       0,
       true,
       {"log:[INFO] ✅ Device is up to date with v1.5.41 ✅"}},
      {"update keeps the WiFi skip",
       vktn("VKTN-1234", "1.5.30"),
       TARGET_1_5_41,
       "WIFI-V:2.0.0|",
       "BLE-V:2.0.4|",
       false,
       {info("VKTN-1234", "1.5.30"), "device-ready"},
       1,
       true,
       {}},
      {"downgrade",
       vktn("VKTN-1234", "1.5.42"),
       TARGET_1_5_41,
       "WIFI-V:2.0.1|",
       "BLE-V:2.0.4|",
       false,
       {info("VKTN-1234", "1.5.42"), "device-downgrade"},
       0,
       true,
       {"log:[INFO] ⬇️ Downgrade selected: device v1.5.42 → target v1.5.41"}},
      {"unreadable BLE at the target",
       vktn("VKTN-1234", "1.5.41"),
       TARGET_1_5_41,
       "WIFI-V:2.0.1|",
       "BLE-V:---",
       false,
       {info("VKTN-1234", "1.5.41"), "device-ready-factoryreset"},
       0,
       true,
       {"device-info-ble [\"?\"]", "log:[INFO] BLE version: ?",
        "log:[WARN] ⚠️ BLE version unreadable — a factory reset is required to recover"}},
      {"unreadable BLE below the target",
       vktn("VKTN-1234", "1.5.40"),
       TARGET_1_5_41,
       "WIFI-V:2.0.1|",
       "BLE-V:---",
       false,
       {info("VKTN-1234", "1.5.40"), "device-ready"},
       0,
       true,
       {}},
      {"Lite by its line",
       vktn("VKTN-1234", "1.5.30", "2"),
       TARGET_1_5_41,
       nullptr,
       nullptr,
       false,
       {info("VKTN-1234", "1.5.30"), "device-ready", "device-ready"},
       2,
       true,
       {"log:[INFO] VKT-N mini Lite", "log:[INFO] 🔄 UPDATE NEEDED! From v1.5.30 to v1.5.41 🔄"}},
      {"Lite by its product id",
       vktn("VKTN-1234", "1.5.41"),
       TARGET_1_5_41,
       nullptr,
       nullptr,
       true,
       {info("VKTN-1234", "1.5.41"), "device-ready", "device-already-todate"},
       2,
       true,
       {}},
      {"placeholder serial number",
       vktn("VKTN-0000", "1.5.40"),
       TARGET_1_5_41,
       "WIFI-V:2.0.0|",
       "BLE-V:2.0.4|",
       false,
       {info("VKTN-0000", "1.5.40"), found("{port}", "stuck")},
       0,
       true,
       {}},
      {"placeholder serial number, old firmware",
       vktn("VKTN_0021", "1.5.20"),
       TARGET_1_5_41,
       nullptr,
       nullptr,
       false,
       {info("VKTN_0021", "1.5.20"), found("{port}", "stuck"), "device-ready"},
       0,
       false,
       {"log:[WARNING] Device possibly in stuck mode."}},
      {"old firmware",
       vktn("VKTN-1234", "1.5.29"),
       TARGET_1_5_41,
       nullptr,
       nullptr,
       false,
       {info("VKTN-1234", "1.5.29"), "device-ready"},
       0,
       false,
       {}},
      // Not knowing the target is not being up to date.
      {"no firmware selected",
       vktn("VKTN-1234", "1.5.30"),
       "",
       "WIFI-V:2.0.1|",
       "BLE-V:2.0.4|",
       false,
       {info("VKTN-1234", "1.5.30"), "device-ready"},
       0,
       true,
       {"log:[WARN] ⚠️ No firmware to compare with (none on disk, none downloaded): whether "
        "v1.5.30 is up to date is unknown"}},
      {"no firmware selected, Lite",
       vktn("VKTN-1234", "1.5.41"),
       "",
       nullptr,
       nullptr,
       true,
       {info("VKTN-1234", "1.5.41"), "device-ready", "device-ready"},
       2,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rec.clear();
    ScriptedPeer dev;
    dev.on_line("#?", "[HW SERIAL]:#?\n" + c.line + "\n");
    if (c.wifi) dev.on_line("WIV", std::string(c.wifi) + "\n");
    if (c.ble) dev.on_line("BLV", std::string(c.ble) + "\n");
    watcher.vktnlite = c.watcher_lite;
    watcher.skipmode = 0;
    target.set(c.target);
    auto& ident = make();
    ident.connect(dev.slave_path());

    // The peer's path is known only once the peer exists, so "{port}" is replaced here.
    std::vector<std::string> expected;
    for (auto e : c.events) {
      if (auto at = e.find("{port}"); at != e.npos) e.replace(at, 6, dev.slave_path());
      expected.push_back(e);
    }
    // Waits for the last expected event as many times as it occurs. The Lite-by-line case, for
    // example, waits for device-ready twice.
    ASSERT_TRUE(rec.wait_for(expected.back(),
                             std::count(expected.begin(), expected.end(), expected.back())));
    if (c.closes) {
      expect_idle();
    } else {
      // No verdict: the session keeps the port until it is stopped.
      ident.connect(dev.slave_path());
      ASSERT_TRUE(rec.wait_for("log:[INFO] Already connected on " + dev.slave_path() +
                               " — ignoring duplicate connect."));
      ident.stop();
      expect_idle();
    }
    EXPECT_EQ(main_events(rec), expected);
    EXPECT_EQ(watcher.skipmode.load(), c.skipmode);
    for (const auto& l : c.logs) EXPECT_GE(rec.count(l), 1u) << l;
    const auto lines = dev.lines();
    // Where no WiFi answer is scripted, WIV must never have been written: those verdicts start no
    // WiFi poll.
    if (!c.wifi) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "WIV"), 0);
    }
    // Reset inside the loop, so the session lets go of the port before the peer is destroyed.
    id.reset();
  }
}

// For a firmware of "1.5.x" or an empty one, the handler still sends device-info and the check-in.
// It then writes an "[identifier]" note without the password and starts no module poll.
TEST_F(IdentifierTest, UnreadableFirmwareStopsAfterTheCheckIn) {
  for (const std::string fw : {"1.5.x", ""}) {
    SCOPED_TRACE(fw);
    rec.clear();
    ScriptedPeer dev;
    // A three-field line reads an empty firmware.
    dev.on_line("#?", (fw.empty() ? std::string("VKTN-1234|Kit42|WIFI") : vktn("VKTN-1234", fw)) +
                          "\n[HW SERIAL]:more\n");
    auto& ident = make();
    ident.connect(dev.slave_path());
    ASSERT_TRUE(rec.wait_for(info("VKTN-1234", fw)));
    // Long enough for a module poll to have written, were one started.
    std::this_thread::sleep_for(4 * timing.wifi_poll_interval);
    ident.stop();
    expect_idle();
    const std::string err = notes.get();
    EXPECT_NE(err.find("[identifier]"), std::string::npos);
    EXPECT_EQ(err.find(CANARY), std::string::npos);
    EXPECT_EQ(rec.events(), std::vector<std::string>{info("VKTN-1234", fw)});
    EXPECT_EQ(rec.count("checkin:VKTN-1234|Kit42|" + fw + "|f085|0"), 1u);
    auto lines = dev.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WIV"), 0);
    id.reset();
  }
}

// ---- silence, write failures, the companion app -------------------------------------------------

TEST_F(IdentifierTest, SilentDeviceGetsTenWritesThenStuckAndALateLineIsStillHandled) {
  // The device never answers "#?". After ten writes the session logs the not-recognized error,
  // then announces stuck, then checks in as STUCK, and it goes on reading.
  ScriptedPeer dev;
  dev.on_line("WIV", "WIFI-V:2.0.1|\n");
  dev.on_line("BLV", "BLE-V:2.0.4|\n");
  watcher.vktnlite = false;
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for(found(dev.slave_path(), "stuck")));
  EXPECT_LT(rec.index_of("log:[ERROR] Device not recognized, possibly in stuck mode."),
            rec.index_of(found(dev.slave_path(), "stuck")));
  ASSERT_TRUE(rec.wait_for("checkin:STUCK|STUCK|STUCK|f085|0"));
  ASSERT_TRUE(dev.wait_for_line("#?", 5s, 10));

  // The port stays open: a late identification line runs the whole handler.
  dev.send(vktn("VKTN-1234", "1.5.40") + "\n");
  ASSERT_TRUE(rec.wait_for("device-ready"));
  expect_idle();
  auto lines = dev.lines();
  // Exactly ten, so nothing more is asked after the stuck verdict.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "#?"), 10);
  EXPECT_EQ(rec.count(info("VKTN-1234", "1.5.40")), 1u);
}

// The real port, with every write refused.
class RefusingWrites : public SerialPort {
 public:
  // Wraps a real port and forwards every call but write. write counts the attempt and throws
  // SerialError with the port's path.
  RefusingWrites(std::unique_ptr<SerialPort> inner, std::atomic<int>& writes)
      : inner_(std::move(inner)), writes_(writes) {}
  const std::string& path() const override { return inner_->path(); }
  bool is_open() const override { return inner_->is_open(); }
  std::size_t bytes_waiting() override { return inner_->bytes_waiting(); }
  std::string read(std::size_t max) override { return inner_->read(max); }
  void write(std::string_view) override {
    ++writes_;
    throw SerialError("write timeout on " + path());
  }
  void cancel_read() override { inner_->cancel_read(); }
  void set_baud(int b) override { inner_->set_baud(b); }
  void set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    inner_->set_read_timeout(t);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<SerialPort> inner_;
  std::atomic<int>& writes_;
};

// Three refused writes lead to the stuck verdict. The write error is logged once, not once per
// write, and stop adds no further write.
TEST_F(IdentifierTest, EveryWriteFailingGivesOneErrorLineAndTheStuckVerdictAfterThree) {
  ScriptedPeer dev;
  std::atomic<int> writes{0};
  SerialLayer layer;
  layer.open = [&](const std::string& path, const SerialSettings& s) {
    return std::make_unique<RefusingWrites>(open_serial_port(path, s), writes);
  };
  auto& ident = make(layer);
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for(found(dev.slave_path(), "stuck")));
  EXPECT_EQ(writes.load(), 3);
  EXPECT_EQ(rec.count_prefix("log:[ERROR] Write error: "), 1u);
  EXPECT_EQ(rec.count("log:[ERROR] Write error: write timeout on " + dev.slave_path()), 1u);
  ASSERT_TRUE(rec.wait_for("checkin:STUCK|STUCK|STUCK|f085|0"));
  ident.stop();
  expect_idle();
  EXPECT_EQ(writes.load(), 3);
}

// pgrep exits 0 here. A silent device then yields the companion-app error, followed directly by
// identification-ended, with no stuck verdict and no check-in.
TEST_F(IdentifierTest, SilenceWhileTheCompanionAppRunsAbortsWithoutStuck) {
  companion(true);
  ScriptedPeer dev;
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for("log:→ Quit Orvane Control, then click Connect again."));
  expect_idle();  // the port is closed and every thread has ended
  auto items = rec.items();
  const auto at = std::find(items.begin(), items.end(),
                            "log:❌ Could not talk to the device: Orvane Control is running and "
                            "holds the port.");
  ASSERT_NE(at, items.end());
  EXPECT_EQ(*(at + 1), std::string("identification-ended"));
  EXPECT_THAT(rec.events(), ::testing::Each(std::string("identification-ended")));
  EXPECT_EQ(rec.count_prefix("checkin:"), 0u);
  EXPECT_EQ(rec.count_prefix("log:[ERROR] Device not recognized"), 0u);
}

// ---- module polls -------------------------------------------------------------------------------

TEST_F(IdentifierTest, SilentBluetoothModuleIsReportedOnTheFourthTickAndALateAnswerCounts) {
  // Only BLV goes unanswered. The BLE error and the stuck verdict come without any WiFi error, and
  // WIV is written once.
  ScriptedPeer dev;
  dev.on_line("#?", vktn("VKTN-1234", "1.5.41") + "\n");
  dev.on_line("WIV", "WIFI-V:2.0.0|\n");
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for(found(dev.slave_path(), "stuck")));
  EXPECT_GE(rec.count("log:[ERROR] BLE chip not recognized, possibly in stuck mode."), 1u);
  EXPECT_EQ(rec.count_prefix("log:[ERROR] WIFI chip"), 0u);
  // The fourth tick undoes WiFi 2.0.0's skip, just after its event.
  EXPECT_TRUE(eventually([&] { return watcher.skipmode.load() == 0; }));
  // Four BLV writes arrive while the BLE poll keeps asking.
  ASSERT_TRUE(dev.wait_for_line("BLV", 5s, 4));
  auto lines = dev.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WIV"), 1);

  // The late answer still counts: it completes the verdict and ends the poll.
  dev.send("BLE-V:2.0.4|\n");
  ASSERT_TRUE(rec.wait_for("device-already-todate"));
  expect_idle();
  lines = dev.lines();
  // Still four, so the poll stopped after the late answer.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "BLV"), 4);
}

// "x2.0.0" is not read as a version. There is no device-info-wifi, the WiFi error is logged, and
// WIV keeps being written.
TEST_F(IdentifierTest, AWiFiLineWithoutDigitsIsIgnoredAndThePollKeepsAsking) {
  ScriptedPeer dev;
  dev.on_line("#?", vktn("VKTN-1234", "1.5.41") + "\n");
  dev.on_line("WIV", "WIFI-V:x2.0.0|\n");
  dev.on_line("BLV", "BLE-V:2.0.4|\n");
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for("log:[ERROR] WIFI chip not recognized, possibly in stuck mode."));
  ASSERT_TRUE(dev.wait_for_line("WIV", 5s, 4));
  EXPECT_EQ(rec.count_prefix("device-info-wifi"), 0u);
  ident.stop();
  expect_idle();
}

// ---- stop, duplicates, another path -------------------------------------------------------------

TEST_F(IdentifierTest, StopDuringThePollClosesOnceAndQuickly) {
  // Stopping during the "#?" poll logs the manual close once. The second stop finds no session and
  // logs nothing.
  ScriptedPeer dev;
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(dev.wait_for_line("#?"));
  const auto t0 = std::chrono::steady_clock::now();
  ident.stop();
  EXPECT_EQ(rec.count("log:[INFO] Port closed manually."), 1u);
  expect_idle();
  // The bound guards against waiting out the poll; it sits far above the 100 ms interval.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ident.stop();
  EXPECT_EQ(rec.count("log:[INFO] Port closed manually."), 1u);
  const auto written = dev.lines().size();
  // Fewer than ten lines, so the poll never reached its stuck verdict, and no event was sent.
  EXPECT_LT(written, 10u);
  EXPECT_TRUE(rec.events().empty());
}

TEST_F(IdentifierTest, StopWithoutSessionDoesNothing) {
  auto& ident = make();
  ident.stop();
  ident.stop();
  EXPECT_TRUE(rec.items().empty());
}

// The second connect for the same path is turned away with a log and opens nothing.
TEST_F(IdentifierTest, TwoConnectsForTheSamePathOpenOnce) {
  ScriptedPeer dev;
  auto& ident = make();
  ident.connect(dev.slave_path());
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for("log:[INFO] Already connected on " + dev.slave_path() +
                           " — ignoring duplicate connect."));
  EXPECT_EQ(rec.count("log:[INFO] Opening port.."), 1u);
  ident.stop();
  expect_idle();
}

// The stuck verdict leaves the port open, so a connect for its path counts as a duplicate.
TEST_F(IdentifierTest, ConnectAfterTheStuckVerdictIsADuplicate) {
  ScriptedPeer dev;
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for(found(dev.slave_path(), "stuck")));
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for("log:[INFO] Already connected on " + dev.slave_path() +
                           " — ignoring duplicate connect."));
  ident.stop();
  expect_idle();
}

// Connecting elsewhere ends the silent session without its manual-close log. Its writes stop, and
// it never calls that device stuck.
TEST_F(IdentifierTest, ConnectForAnotherPathEndsThePreviousSessionFirst) {
  ScriptedPeer silent;
  ScriptedPeer dev;
  dev.on_line("#?", vktn("VKTN-1234", "1.5.20") + "\n");
  auto& ident = make();
  ident.connect(silent.slave_path());
  ASSERT_TRUE(silent.wait_for_line("#?"));
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for("device-ready"));
  const auto asked = silent.lines().size();
  // Were the first poll still alive it would reach its ten tries and call the device stuck.
  std::this_thread::sleep_for(12 * timing.poll_interval);
  EXPECT_EQ(silent.lines().size(), asked);
  EXPECT_EQ(rec.count_prefix("device-found"), 0u);
  EXPECT_EQ(rec.count("log:[INFO] Port closed manually."), 0u);
  ident.stop();
  expect_idle();
}

TEST_F(IdentifierTest, DestroyingTheIdentifierEndsALiveSession) {
  ScriptedPeer dev;
  dev.on_line("#?", vktn("VKTN-1234", "1.5.41") + "\n");  // module polls keep running
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(rec.wait_for(info("VKTN-1234", "1.5.41")));
  id.reset();  // must not hang nor leave a thread behind (the sanitizers would tell)
  SUCCEED();
}

// The real port, noting when it is closed.
class NotingClose : public RefusingWrites {
 public:
  // Like RefusingWrites, but sets closed before the inner close.
  NotingClose(std::unique_ptr<SerialPort> inner, std::atomic<int>& writes,
              std::atomic<bool>& closed)
      : RefusingWrites(std::move(inner), writes), closed_(closed) {}
  void close() override {
    closed_ = true;
    RefusingWrites::close();
  }

 private:
  std::atomic<bool>& closed_;
};

// The open blocks until release, and stop arrives meanwhile. The port returned afterwards must be
// closed without a single write, and nothing past "Opening port.." is logged.
TEST_F(IdentifierTest, StopWhileThePortOpensLeavesItClosed) {
  ScriptedPeer dev;
  Gate opening;
  Gate release;
  std::atomic<int> writes{0};
  std::atomic<bool> closed{false};
  SerialLayer layer;
  layer.open = [&](const std::string& path,
                   const SerialSettings& s) -> std::unique_ptr<SerialPort> {
    opening.set();
    release.wait_for(10s);
    return std::make_unique<NotingClose>(open_serial_port(path, s), writes, closed);
  };
  auto& ident = make(layer);
  ident.connect(dev.slave_path());
  ASSERT_TRUE(opening.wait_for(10s));
  ident.stop();
  release.set();
  expect_idle();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(rec.items(), std::vector<std::string>{"log:[INFO] Opening port.."});
  EXPECT_EQ(writes.load(), 0);
}

// A pseudo-terminal with no descriptor of its own on the slave side: its master shows a hang-up
// exactly while nobody has the slave open.
class WatchedPty {
 public:
  // Throws if opening, granting, unlocking or naming the master fails.
  WatchedPty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    path_ = name;
    // A master reports the hang-up only once a slave has been opened and closed.
    ::close(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  ~WatchedPty() { ::close(master_); }
  const std::string& slave_path() const { return path_; }
  // Polls with a zero timeout. POLLHUP on the master means no slave descriptor is open, and a
  // failing poll also reads as false.
  bool slave_open() const {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
  }

 private:
  int master_;
  std::string path_;
};

// Twenty rounds of connect then immediate stop. Each must go idle with the slave closed, whatever
// point the connect thread had reached.
TEST_F(IdentifierTest, StopRightAfterConnectLeavesThePortShut) {
  WatchedPty pty;
  ASSERT_FALSE(pty.slave_open());
  auto& ident = make();
  // The stop comes before, during or after the connect thread's start: the port ends shut.
  for (int i = 0; i < 20; ++i) {
    ident.connect(pty.slave_path());
    ident.stop();
    ASSERT_TRUE(id->wait_idle(10s)) << "a session outlived its stop (round " << i << ")";
    ASSERT_FALSE(pty.slave_open()) << "round " << i;
  }
  EXPECT_EQ(rec.count_prefix("device-found"), 0u);
}

// Heap in use by this process (0 under the sanitizers, whose allocators it does not see).
std::size_t heap_in_use() {
  // glibc's mallinfo2: uordblks counts allocated bytes and hblkhd bytes in mmapped blocks; their
  // sum is the heap in use.
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// 128 pieces of 64 KiB make 8 MiB. The pending line must not grow with the stream (under 2 MiB
// more heap). When the line feed comes, only the first 4096 bytes are handled: the id is read, the
// version is lost, and the warning is logged once.
TEST_F(IdentifierTest, EndlessLineIsCutToItsHeadWithANote) {
  ScriptedPeer dev;
  timing.max_tries = 1000;  // no stuck verdict while the stream runs
  auto& ident = make();
  ident.connect(dev.slave_path());
  ASSERT_TRUE(dev.wait_for_line("#?"));

  // 8 MB without a line feed, sent in pieces so the test itself holds little of it.
  const std::size_t before = heap_in_use();
  dev.send("VKTN-1234|");
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 128; ++i) dev.send(piece);
  const std::size_t after = heap_in_use();
  EXPECT_LT(after, before + 2 * 1024 * 1024) << "the pending line grew with the stream";

  // The cut line has no readable version: a console note.
  dev.send("|WIFI|0.0.0.0|1.5.40\n");
  ASSERT_TRUE(rec.wait_until([](const std::vector<std::string>& items) {
    return std::any_of(items.begin(), items.end(),
                       [](const std::string& i) { return i.rfind("device-info", 0) == 0; });
  }));
  ident.stop();
  expect_idle();
  EXPECT_EQ(rec.count("log:[WARN] The device sent a line longer than 4096 bytes: only its first "
                      "4096 bytes are read."),
            1u);
  // The head is handled as the line; nothing of the stream reaches the page whole.
  EXPECT_EQ(ident.device_id(), "VKTN-1234");
  // No item of 8192 bytes or more, so no part of the stream was passed on whole.
  for (const auto& i : rec.items()) EXPECT_LT(i.size(), 8192u);
}

// ---- open failures ------------------------------------------------------------------------------

struct RefusingLayer {
  // open always throws this message as SerialError with the code 13.
  std::string error;
  SerialLayer layer{
      {}, [this](const std::string&, const SerialSettings&) -> std::unique_ptr<SerialPort> {
        throw SerialError(error, 13);
      }};
};

// Three refused opens log three failures, but the held-port hint and its follow-up only once,
// since all fall within the hint interval. Each connect ends with identification-ended and no
// other event.
TEST_F(IdentifierTest, AccessDeniedHintsOnceWithinItsInterval) {
  RefusingLayer refusing{"could not open port /dev/ttyACM0: Permission denied"};
  auto& ident = make(refusing.layer);
  for (int i = 1; i <= 3; ++i) {
    ident.connect("/dev/ttyACM0");
    ASSERT_TRUE(rec.wait_for(std::string("identification-ended"), i));
  }
  EXPECT_EQ(rec.count("log:[ERROR] Failed to open port: could not open port /dev/ttyACM0: "
                      "Permission denied"),
            3u);
  EXPECT_EQ(rec.count("log:⚠️ The device port is currently held by another program. It usually "
                      "frees itself within a few seconds."),
            1u);
  EXPECT_EQ(rec.count_prefix("log:→ Wait a moment and click Connect again."), 1u);
  EXPECT_THAT(rec.events(), ::testing::Each(std::string("identification-ended")));
  expect_idle();
}

TEST_F(IdentifierTest, HintsAgainOnceTheIntervalHasPassedAndNamesTheWindowsHolder) {
  // The tasklist script prints one CSV row naming a process. Under the Windows rules that name
  // appears in the hint as the likely holder.
  test::write_executable(bin_ / "tasklist", "#!/bin/sh\nprintf '\"putty.exe\",\"1\"\\n'\n");
  // A zero interval makes every refusal hint again: two connects, two hints.
  timing.hint_interval = 0ms;
  RefusingLayer refusing{"PermissionError(13, 'Access is denied.', None, 5)"};
  auto& ident = make(refusing.layer, HolderSystem{processes_, Os::Windows});
  for (int i = 1; i <= 2; ++i) {
    ident.connect("COM3");
    ASSERT_TRUE(rec.wait_for(std::string("identification-ended"), i));
  }
  EXPECT_EQ(rec.count("log:⚠️ The device port is currently held by another program (likely "
                      "PuTTY). It usually frees itself within a few seconds."),
            2u);
}

// A "Resource busy" message gives the companion-app line instead of any held-port hint.
TEST_F(IdentifierTest, BusyPortAsksToCloseTheCompanionApp) {
  RefusingLayer refusing{"could not open port /dev/cu.usbmodem1: Resource busy"};
  auto& ident = make(refusing.layer);
  ident.connect("/dev/cu.usbmodem1");
  ASSERT_TRUE(rec.wait_for(std::string("identification-ended")));
  EXPECT_EQ(rec.count("log:❌ Could not connect to the device. Make sure Orvane Control is not "
                      "running as this could create a conflict, then try again."),
            1u);
  EXPECT_EQ(rec.count_prefix("log:⚠️"), 0u);
}

// Without a session, abort_connect logs the message it is given, and every call sends
// identification-ended. The call without a message logs nothing.
TEST_F(IdentifierTest, AbortConnectWithoutSessionLogsAndRearms) {
  auto& ident = make();
  ident.abort_connect(
      "⏹️ Connection stopped — quit Orvane Control, then click Connect again.");
  ident.abort_connect();
  EXPECT_EQ(rec.items(),
            (std::vector<std::string>{
                "log:⏹️ Connection stopped — quit Orvane Control, then click Connect again.",
                std::string("identification-ended"), std::string("identification-ended")}));
}

}  // namespace
}  // namespace orvane
