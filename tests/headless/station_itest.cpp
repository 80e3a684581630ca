// update --all and station: several devices on one scripted bus, each through the real watcher,
// identification, launcher and update sequence of its own session; the steps are scripted and
// move each device between its application and its bootloader, under new port paths.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "headless/headless.h"
#include "headless/headless_fixture.h"
#include "protocol/usb_ids.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"
#include "support/scripted_peer.h"
#include "update/scripted_steps.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// One device of the bus: its application on a pseudo-terminal, its bootloader under a new path
// each time it is entered, both at its USB location.
struct Device {
  Device(std::string loc, std::string serial, const std::string& fw,
         std::string device_mode = "normal")
      : location(std::move(loc)), sn(std::move(serial)), mode(std::move(device_mode)) {
    test::answer_as(peer, sn, fw);
  }
  std::string location;
  std::string sn;
  std::string mode;  // "normal", "stuck", "boot" or "gone"
  std::string boot_path;
  test::ScriptedPeer peer;
};

// What one device's update wrote, as the steps saw it.
struct Written {
  std::string step3_location;  // where the port STEP-3 wrote through is
  std::string sn;
};

class StationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.user_data = home.path();
    test::fast_run(deps, milliseconds(5000));
    deps.out = [this](std::string_view s) {
      std::lock_guard lk(m);
      out += s;
      cv.notify_all();
    };
    deps.err = [this](const std::string& line) {
      std::lock_guard lk(m);
      err += line + "\n";
      cv.notify_all();
    };
    deps.interrupts = &router;
    deps.exit_now = [this](int code) {
      std::lock_guard lk(m);
      exits.push_back(code);
    };
    deps.steps = scripted_steps();
    deps.list_ports = [this] { return listing(); };
  }

  Device& plug(const std::string& location, const std::string& sn, const std::string& fw = "1.5.30",
               const std::string& mode = "normal") {
    std::lock_guard lk(m);
    devices.push_back(std::make_unique<Device>(location, sn, fw, mode));
    return *devices.back();
  }
  void unplug(const std::string& sn) {
    std::lock_guard lk(m);
    for (auto& d : devices)
      if (d->sn == sn) d->mode = "gone";
  }

  std::vector<PortInfo> listing() {
    std::lock_guard lk(m);
    ++listings;
    cv.notify_all();
    std::vector<PortInfo> ports = extra;
    for (const auto& d : devices) {
      PortInfo p;
      if (d->mode == "normal") p = {d->peer.slave_path(), ORVANE_VENDOR_ID, ORVANE_PRODUCT_ID};
      if (d->mode == "stuck") p = {d->peer.slave_path(), ADA_VENDOR_ID, ADA_PRODUCT_ID};
      if (d->mode == "boot") p = {d->boot_path, ADA_VENDOR_ID, BOOT_PRODUCT_ID};
      if (p.path.empty()) continue;
      p.location = d->location;
      ports.push_back(p);
    }
    return ports;
  }

  Device* device_on(const std::string& port) {
    for (auto& d : devices)
      if (d->peer.slave_path() == port || d->boot_path == port) return d.get();
    return nullptr;
  }

  // The bootloader entry moves the device to its bootloader under a path never seen before;
  // every port the steps use is the first one of the session's own listing.
  std::shared_ptr<UpdateSteps> scripted_steps() {
    using Call = test::ScriptedSteps::Call;
    static thread_local Device* current = nullptr;
    auto s = std::make_shared<test::ScriptedSteps>();
    s->on("boot", [this](const Call& c, const StepContext& io, const LogFn&) {
      {
        std::lock_guard lk(m);
        current = device_on(c.args[0]);
        if (current) {
          current->mode = "boot";
          current->boot_path = "/dev/boot-" + std::to_string(++boots);
        }
      }
      take_first(io);
    });
    s->on("resolve", [this](const Call& c, const StepContext& io, const LogFn&) {
      {
        std::lock_guard lk(m);
        current = device_on(c.args[0]);
        if (current && current->mode == "boot") current->mode = "normal";
      }
      take_first(io);
    });
    s->ports([this](const Call& c) {
      std::lock_guard lk(m);
      const std::string port = next_port[std::this_thread::get_id()];
      return port.empty() ? c.args[0] : port;
    });
    s->on("bossac", [this](const Call& c, const StepContext&, const LogFn&) {
      if (c.args[2] != "STEP-3") return act(c.args[2], current);
      {
        std::lock_guard lk(m);
        const Device* at = device_on(c.args[0]);
        if (current) written[current->sn].step3_location = at ? at->location : "?";
      }
      act("STEP-3", current);
    });
    s->on("esp32",
          [this](const Call& c, const StepContext&, const LogFn&) { act(c.args[2], current); });
    s->on("nrf", [this](const Call&, const StepContext&, const LogFn&) { act("STEP-4", current); });
    s->on("serial", [this](const Call& c, const StepContext&, const LogFn&) {
      {
        std::lock_guard lk(m);
        if (current) written[current->sn].sn = c.args[0];
      }
      act("STEP-5", current);
    });
    return s;
  }

  // The port the step asks for next: the first of the session's own listing.
  void take_first(const StepContext& io) {
    const auto seen = io.serial.list();
    std::lock_guard lk(m);
    next_port[std::this_thread::get_id()] = seen.empty() ? "" : seen.front().path;
  }

  // Every device waits at `meet_at` until all `meet` devices are there; `block_at` holds them
  // until released; `fail` and `lose` end one device's step with an error (`lose`: unplugged).
  void act(const std::string& step, Device* device) {
    const std::string sn = device ? device->sn : "";
    std::unique_lock lk(m);
    if (step == meet_at) {
      ++met;
      cv.notify_all();
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return met >= meet; }))
        throw std::runtime_error("the devices did not meet");
    }
    if (step == block_at) {
      ++blocked;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    if (fail[sn] == step) throw std::runtime_error("scripted");
    if (lose[sn] == step) {
      device->mode = "gone";
      throw std::runtime_error("the device left");
    }
  }

  std::future<int> start(HeadlessOptions o) {
    return std::async(std::launch::async, [this, o] { return run_headless(o, deps); });
  }
  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(30), pred);
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static HeadlessOptions all(bool json = false) {
    HeadlessOptions o;
    o.command = HeadlessCommand::Update;
    o.all = true;
    o.yes = true;
    o.json = json;
    return o;
  }
  static HeadlessOptions station(bool json = false) {
    HeadlessOptions o;
    o.command = HeadlessCommand::Station;
    o.json = json;
    return o;
  }

  int listed() {
    std::lock_guard lk(m);
    return listings;
  }
  std::string output() {
    std::lock_guard lk(m);
    return out;
  }
  std::string errors() {
    std::lock_guard lk(m);
    return err;
  }
  std::vector<Json> json_lines() {
    std::vector<Json> lines;
    std::istringstream in(output());
    for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
    return lines;
  }
  Json table() {
    for (const auto& j : json_lines())
      if (j.contains("table")) return j["table"];
    return Json();
  }
  std::map<std::string, std::string> outcomes() {
    std::map<std::string, std::string> by_location;
    for (const auto& row : table()) by_location[row["location"]] = row["outcome"];
    return by_location;
  }
  std::string session_log() const {
    std::ifstream in(home.path() / "logs" / "updater.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir home;
  test::ScopedEnv fw_dir{"ORVANE_FW_DIR", (test::source_root() / "firmwares").string()};
  InterruptRouter router;
  HeadlessDeps deps;
  std::mutex m;
  std::condition_variable cv;
  std::string out;
  std::string err;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<PortInfo> extra;  // ports of no device followed
  int listings = 0;
  std::map<std::thread::id, std::string> next_port;  // by the update's thread
  int boots = 0;
  std::map<std::string, Written> written;  // by the device's serial number
  std::vector<int> exits;
  std::map<std::string, std::string> fail;
  std::map<std::string, std::string> lose;
  std::string meet_at;
  int meet = 0;
  int met = 0;
  std::string block_at;
  int blocked = 0;
  bool released = false;
};

// Three devices in their bootloaders at once, under paths handed out in whatever order they
// entered them: each writes through its own port and gets its own serial number, and every
// JSON object of a device says which device it is.
TEST_F(StationRun, DevicesInTheSameModeAtOnceAreNotConfused) {
  plug("1-1.1", "VKTN-1111");
  plug("1-1.2", "VKTN-2222");
  plug("1-1.3", "VKTN-3333");
  meet_at = "STEP-3";
  meet = 3;
  ASSERT_EQ(run_headless(all(true), deps), EXIT_OK) << errors();
  for (const auto& d : devices) {
    SCOPED_TRACE(d->sn);
    EXPECT_EQ(written[d->sn].step3_location, d->location);
    EXPECT_EQ(written[d->sn].sn, d->sn);
  }

  std::map<std::string, std::string> serial_at;
  for (const auto& d : devices) serial_at[d->location] = d->sn;
  const auto lines = json_lines();
  ASSERT_GE(lines.size(), 2u);
  int device_objects = 0;
  int results = 0;
  for (const auto& j : lines) {
    if (!j.contains("device") || !j["device"].contains("location")) continue;
    ++device_objects;
    const Json& dev = j["device"];
    const std::string location = dev["location"];
    ASSERT_TRUE(serial_at.count(location)) << j.dump();
    // Null until the identification tells it, then the device's own.
    EXPECT_TRUE(dev["serial"].is_null() || dev["serial"] == serial_at[location]) << j.dump();
    if (j.contains("event") && j["event"] == "step-started") {
      EXPECT_EQ(dev["serial"], serial_at[location]) << j.dump();
    }
    if (j.contains("device") && j["device"].contains("verdict")) {
      EXPECT_EQ(dev["id"], serial_at[location]);
      EXPECT_EQ(dev["verdict"], "update-needed");
    }
    if (j.contains("result")) {
      ++results;
      EXPECT_EQ(j["result"], (Json{{"command", "update"}, {"outcome", "completed"}, {"exit", 0}}));
    }
  }
  EXPECT_GT(device_objects, 30);
  EXPECT_EQ(results, 3);
  ASSERT_EQ(table().size(), 3u);
  for (const auto& row : table()) {
    EXPECT_EQ(row["serial"], serial_at[row["location"]]);
    EXPECT_EQ(row["from"], "1.5.30");
    EXPECT_EQ(row["to"], "1.5.41");
    EXPECT_EQ(row["outcome"], "completed");
    EXPECT_TRUE(row["seconds"].is_number());
  }
  EXPECT_EQ(lines.back(), result_object("update", "completed", EXIT_OK));

  // One session log; each device's lines carry its location, and only its own serial number.
  const std::string log = session_log();
  EXPECT_EQ(count(log, "session start"), 1u);
  for (const auto& d : devices) {
    EXPECT_NE(log.find("[" + d->location + "] [INFO] ID: " + d->sn), std::string::npos) << log;
    for (const auto& other : devices) {
      if (other == d) continue;
      EXPECT_EQ(log.find("[" + d->location + "] [INFO] ID: " + other->sn), std::string::npos);
    }
  }
}

// One device fails, one leaves the bus during its Bluetooth step: the third completes, and the
// command's status is the worst of theirs. Plain lines say whose they are.
TEST_F(StationRun, OneDeviceFailingAndOneLostDoNotStopTheOthers) {
  plug("1-1.1", "VKTN-1111");
  plug("1-1.2", "VKTN-2222");
  plug("1-1.3", "VKTN-3333");
  fail["VKTN-2222"] = "STEP-3";
  lose["VKTN-3333"] = "STEP-4";
  EXPECT_EQ(run_headless(all(), deps), EXIT_DEVICE_LOST) << errors();
  EXPECT_EQ(written["VKTN-1111"].sn, "VKTN-1111");
  EXPECT_EQ(written["VKTN-2222"].sn, "");
  EXPECT_EQ(written["VKTN-3333"].sn, "");
  const std::string text = output();
  EXPECT_NE(text.find("[1-1.1] STEP-5 done\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[1-1.2] STEP-3 failed: scripted\n"), std::string::npos) << text;
  EXPECT_NE(errors().find("[1-1.2] Update failed (see the log above)."), std::string::npos);
  EXPECT_NE(errors().find("[1-1.3] Update failed: the device left the bus."), std::string::npos);
  // Every line is a device's, but the table's.
  std::istringstream lines(text.substr(0, text.find("Device ")));
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(l.starts_with("[1-1.")) << l;
  EXPECT_NE(text.find("1-1.1         VKTN-1111  1.5.30 → 1.5.41     completed"), std::string::npos)
      << text;
  EXPECT_NE(text.find("1-1.2         VKTN-2222  1.5.30 → 1.5.41     failed"), std::string::npos);
  EXPECT_NE(text.find("1-1.3         VKTN-3333  1.5.30 → 1.5.41     device-lost"),
            std::string::npos);
}

// Devices in stuck mode have no serial number to read: the one the file names is updated with
// its label's number, the other is skipped with the reason. A port that cannot be placed is
// not touched, and said so once.
TEST_F(StationRun, StuckDevicesTakeTheirSerialFromTheFileOrAreSkipped) {
  plug("1-1.1", "VKTN-1111", "1.5.30", "stuck");
  plug("1-1.2", "VKTN-2222", "1.5.30", "stuck");
  extra.push_back({"/dev/nowhere", ORVANE_VENDOR_ID, ORVANE_PRODUCT_ID});
  const fs::path file = home.path() / "serials.txt";
  test::write_file(file, "# the labels\n\n1-1.1   4321\n");
  HeadlessOptions o = all(true);
  o.sn_file = file;
  EXPECT_EQ(run_headless(o, deps), EXIT_REFUSED) << errors();
  EXPECT_EQ(written["VKTN-1111"].sn, "VKTN-4321");
  EXPECT_EQ(written.count("VKTN-2222"), 0u);
  // The port nobody can follow is not updated either: the table and the status say so.
  EXPECT_EQ(outcomes(),
            (std::map<std::string, std::string>{
                {"1-1.1", "completed"}, {"1-1.2", "skipped"}, {"/dev/nowhere", "not-touched"}}));
  EXPECT_NE(errors().find("[1-1.2] Skipped: the device is in stuck mode and needs the label's "
                          "serial number (--sn-file)."),
            std::string::npos)
      << errors();
  EXPECT_EQ(count(errors(),
                  "/dev/nowhere is not touched: it has neither a USB location nor a USB "
                  "serial to follow it by."),
            1u)
      << errors();
  for (const auto& row : table()) {
    if (row["location"] == "1-1.1") {
      EXPECT_EQ(row["serial"], "VKTN-4321");
    }
  }

  // A file that cannot be read as one is a usage error naming the line.
  test::write_file(file, "1-1.1 4321\n1-1.2\n");
  EXPECT_EQ(run_headless(o, deps), EXIT_USAGE);
  EXPECT_NE(errors().find(file.string() + ":2: "), std::string::npos) << errors();
}

// The first interrupt takes no new device and lets each running update reach its safe end;
// the table follows. A second stops at once, and the process ends once, after the table.
TEST_F(StationRun, AnInterruptReachesEveryRunningDevice) {
  for (const int interrupts : {1, 2}) {
    SCOPED_TRACE(interrupts);
    {
      std::lock_guard lk(m);
      devices.clear();
      written.clear();
      out.clear();
      err.clear();
      exits.clear();
      blocked = 0;
      released = false;
    }
    plug("1-1.1", "VKTN-1111");
    plug("1-1.2", "VKTN-2222");
    block_at = "STEP-3";
    auto result = start(station());
    // Whatever fails, the runs go on and the station is stopped at the end.
    const std::shared_ptr<void> stop(nullptr, [&](void*) {
      release();
      router.deliver(Interrupt::CtrlC);
    });
    ASSERT_TRUE(wait_for([&] { return blocked == 2; }));
    router.deliver(Interrupt::CtrlC);
    Device& late = plug("1-1.3", "VKTN-3333");
    if (interrupts == 2) {
      router.deliver(Interrupt::Terminate);
      EXPECT_EQ(exits, std::vector<int>{143});
      for (const char* location : {"[1-1.1]", "[1-1.2]"})
        EXPECT_NE(errors().find(std::string(location) + " Stopped at once during STEP-3"),
                  std::string::npos)
            << errors();
      EXPECT_NE(output().find("1-1.2         VKTN-2222  1.5.30 → 1.5.41     forced"),
                std::string::npos)
          << output();
    }
    // The new device is on the bus for several scans before the runs can end.
    const int seen = listed();
    ASSERT_TRUE(wait_for([&] { return listings > seen + 10; }));
    release();
    EXPECT_EQ(result.get(), EXIT_INTERRUPTED) << errors();
    EXPECT_TRUE(late.peer.lines().empty());
    EXPECT_EQ(output().find("1-1.3"), std::string::npos);
    if (interrupts == 1) {
      EXPECT_TRUE(exits.empty());
      EXPECT_NE(errors().find("Interrupted (SIGINT): no new device is taken"), std::string::npos);
      for (const char* location : {"[1-1.1]", "[1-1.2]"})
        EXPECT_NE(errors().find(std::string(location) + " Update interrupted after STEP-3"),
                  std::string::npos)
            << errors();
      EXPECT_NE(output().find("1-1.1         VKTN-1111  1.5.30 → 1.5.41     interrupted"),
                std::string::npos)
          << output();
      EXPECT_EQ(count(output(), "Device        Serial"), 1u);
    }
  }
}

// station takes every device plugged in, once: one that stays after its run is left alone; once
// it has left, the next one plugged in at its place gets a run of its own.
TEST_F(StationRun, ADeviceIsTakenOnceUntilItLeaves) {
  // A device's result line (the table says the same).
  static const std::string UP_TO_DATE = R"("command":"station","outcome":"up-to-date")";
  static const std::string COMPLETED = R"("command":"station","outcome":"completed")";
  plug("1-1.1", "VKTN-1111", "1.5.41");
  deps.timing.gone = milliseconds(100);
  auto result = start(station(true));
  // Whatever fails, the station is stopped at the end.
  const std::shared_ptr<void> stop(nullptr, [&](void*) { router.deliver(Interrupt::Terminate); });
  ASSERT_TRUE(wait_for([&] { return count(out, UP_TO_DATE) == 1; }));
  int seen = listed();
  ASSERT_TRUE(wait_for([&] { return listings > seen + 30; }));
  unplug("VKTN-1111");
  ASSERT_TRUE(wait_for([&] { return err.find("[1-1.1] The device left the bus") != err.npos; }));
  plug("1-1.1", "VKTN-5555");
  ASSERT_TRUE(wait_for([&] { return count(out, COMPLETED) == 1; }));
  router.deliver(Interrupt::Terminate);
  EXPECT_EQ(result.get(), EXIT_OK) << errors();
  EXPECT_EQ(count(output(), UP_TO_DATE), 1u);
  EXPECT_EQ(written["VKTN-5555"].sn, "VKTN-5555");
  const Json rows = table();
  ASSERT_EQ(rows.size(), 2u) << output();
  EXPECT_EQ(rows[0]["serial"], "VKTN-1111");
  EXPECT_EQ(rows[0]["outcome"], "up-to-date");
  EXPECT_EQ(rows[1]["serial"], "VKTN-5555");
  EXPECT_EQ(rows[1]["outcome"], "completed");
  EXPECT_EQ(json_lines().back(), result_object("station", "completed", EXIT_OK));
}

// Before any device is taken, an interrupt ends the command at once (a question may be waiting
// for its answer).
TEST_F(StationRun, AnInterruptBeforeAnyDeviceEndsTheCommandAtOnce) {
  auto result = start(station(true));
  ASSERT_TRUE(wait_for([&] { return listings > 2; }));
  router.deliver(Interrupt::CtrlC);
  EXPECT_EQ(exits, std::vector<int>{EXIT_INTERRUPTED});
  EXPECT_EQ(result.get(), EXIT_INTERRUPTED);
  EXPECT_EQ(errors(), "Interrupted: no device was touched.\n");
  const auto lines = json_lines();
  ASSERT_EQ(lines.size(), 2u) << output();
  EXPECT_EQ(lines[0], (Json{{"table", Json::array()}}));
  EXPECT_EQ(lines[1], result_object("station", "interrupted", EXIT_INTERRUPTED));
}

TEST_F(StationRun, WithoutADeviceUpdateAllEnds) {
  deps.timing.device_wait = milliseconds(200);
  EXPECT_EQ(run_headless(all(true), deps), EXIT_NO_DEVICE);
  EXPECT_EQ(errors(), "No device found.\n");
  EXPECT_EQ(json_lines().back(), result_object("update", "no-device", EXIT_NO_DEVICE));
}

}  // namespace
}  // namespace orvane
