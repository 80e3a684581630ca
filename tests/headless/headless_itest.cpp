// The command line's identify and update on the simulated device (a pseudo-terminal), through
// the real watcher, identification and launcher; the sequence is scripted.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "headless/headless.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;

struct Call {
  std::string port, sn, name, samd_image;
};

class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.switches.sim = true;
    deps.user_data = home.path();
    deps.timing.device_wait = milliseconds(3000);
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
    deps.out = [this](std::string_view s) { out += s; };  // the printer serialises its writes
    deps.err = [this](const std::string& line) {
      std::lock_guard lk(m);
      err += line + "\n";
    };
    deps.orvane_control_running = [] { return false; };
    deps.check_online = CheckOnlineFn{};
    deps.run_sequence = [this](const std::string& port, const std::string& sn,
                               const std::string& name, const FirmwareSet& fw, int,
                               const LogFn& log, const EmitFn& emit) {
      {
        std::lock_guard lk(m);
        calls.push_back({port, sn, name, fw.bossac});
      }
      for (int n = 1; n <= 5; ++n) {
        const std::string step = "STEP-" + std::to_string(n);
        emit(Event::StepStarted, {Json{{"name", step}}});
        if (fail_at == n) {
          log("[ERROR] " + step + " failed: scripted");
          emit(Event::StepFailed, {Json{{"name", step}, {"error", "scripted"}}});
          return true;
        }
        log("[OK] " + step + " done.");
        emit(Event::StepDone, {Json{{"name", step}}});
      }
      log("✅ Update sequence completed! ✅");
      return false;
    };
  }

  int run(HeadlessOptions o) { return run_headless(o, deps); }

  static HeadlessOptions update(bool yes = true) {
    HeadlessOptions o;
    o.command = HeadlessCommand::Update;
    o.yes = yes;
    return o;
  }

  std::vector<Json> json_lines() const {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
    return lines;
  }

  std::string session_log() const {
    std::ifstream in(home.path() / "logs" / "updater.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir home;
  test::ScopedEnv fw_dir{"ORVANE_FW_DIR", (test::source_root() / "firmwares").string()};
  test::ScopedEnv sim_mode{"ORVANE_SIM_MODE", nullptr};
  HeadlessDeps deps;
  std::mutex m;
  std::string out;
  std::string err;
  std::vector<Call> calls;
  int fail_at = 0;
};

TEST_F(HeadlessRun, IdentifyReportsTheDeviceAndItsVerdictAsJsonLines) {
  HeadlessOptions o;
  o.command = HeadlessCommand::Identify;
  o.json = true;
  ASSERT_EQ(run(o), EXIT_OK) << err;
  const auto lines = json_lines();  // every line parses
  ASSERT_FALSE(lines.empty());
  bool info = false;
  std::optional<Json> device;
  for (const auto& j : lines) {
    if (j.value("event", "") == "device-info") info = true;
    if (j.contains("device")) device = j["device"];
  }
  EXPECT_TRUE(info);
  ASSERT_TRUE(device) << out;
  EXPECT_EQ((*device)["id"], "VKTN-9001");
  EXPECT_EQ((*device)["name"], "SIM9001");
  EXPECT_EQ((*device)["firmware"], "1.5.30");
  EXPECT_EQ((*device)["wifi"], "2.0.0");
  EXPECT_EQ((*device)["ble"], "2.0.4");
  EXPECT_EQ((*device)["verdict"], "update-needed");
  EXPECT_EQ((*device)["target"], "1.5.41");
  EXPECT_EQ(lines.back(),
            (Json{{"result", {{"command", "identify"}, {"outcome", "identified"}, {"exit", 0}}}}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(HeadlessRun, UpdateGoesThroughTheLauncherAndWritesTheSessionLog) {
  ASSERT_EQ(run(update()), EXIT_OK) << err;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sn, "VKTN-9001");
  EXPECT_EQ(calls[0].name, "SIM9001");
  EXPECT_NE(out.find("Verdict   update needed (to v1.5.41)\nSTEP-1 started\nSTEP-1 done\n"),
            std::string::npos)
      << out;
  // The watcher may announce the device again before the last line.
  EXPECT_NE(out.find("STEP-5 done\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nUpdate completed.\n")) << out;
  const std::string log = session_log();
  for (const char* line : {"session start", "[INFO] ID: VKTN-9001, Name: SIM9001",
                           "[OK] STEP-5 done.", "✅ Update sequence completed! ✅"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(HeadlessRun, AFailureWithTheDeviceStillOnTheBusIsFailed) {
  fail_at = 3;
  EXPECT_EQ(run(update()), EXIT_FAILED) << err;
  EXPECT_NE(out.find("STEP-3 failed: scripted"), std::string::npos) << out;
  EXPECT_NE(err.find("Update failed"), std::string::npos) << err;
}

TEST_F(HeadlessRun, TheConfirmationIsAskedOnATerminalOnly) {
  deps.stdin_terminal = true;
  std::vector<std::string> answers = {"n"};
  deps.read_answer = [&]() -> std::optional<std::string> {
    if (answers.empty()) return std::nullopt;
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  EXPECT_EQ(run(update(false)), EXIT_REFUSED);
  EXPECT_NE(err.find("Update the device on "), std::string::npos) << err;
  EXPECT_TRUE(calls.empty());

  answers = {" Yes "};
  EXPECT_EQ(run(update(false)), EXIT_OK) << err;
  EXPECT_EQ(calls.size(), 1u);

  deps.stdin_terminal = false;  // nobody to ask: a usage error before anything runs
  err.clear();
  EXPECT_EQ(run(update(false)), EXIT_USAGE);
  EXPECT_NE(err.find("--yes"), std::string::npos);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(HeadlessRun, AStuckDeviceNeedsAValidSerialNumber) {
  test::ScopedEnv stuck("ORVANE_SIM_MODE", "stuck");
  HeadlessOptions o = update();
  EXPECT_EQ(run(o), EXIT_USAGE);  // no --sn
  EXPECT_NE(err.find("--sn"), std::string::npos) << err;

  o.sn = "VKTN-0000";  // a factory placeholder: the launcher refuses it
  o.json = true;
  out.clear();
  EXPECT_EQ(run(o), EXIT_REFUSED);
  bool refused_event = false;
  for (const auto& j : json_lines()) refused_event |= j.value("event", "") == "update-refused";
  EXPECT_TRUE(refused_event) << out;
  EXPECT_TRUE(calls.empty());

  o.sn = "0777";  // written as the page writes it
  EXPECT_EQ(run(o), EXIT_OK) << err;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sn, "VKTN-0777");
  EXPECT_EQ(calls[0].name, "VKTN0777");
}

// A Lite device reports "ready" before its final verdict: an up-to-date one is left alone, a
// factory reset is asked for by name.
TEST_F(HeadlessRun, AnUpToDateDeviceIsLeftAloneUnlessAFactoryResetIsAsked) {
  test::ScopedEnv fw("ORVANE_SIM_FW", "1.5.41");
  for (const char* edition : {"standard", "lite"}) {
    test::ScopedEnv lite("ORVANE_SIM_DEVICE", edition);
    HeadlessOptions o = update();
    o.json = true;
    out.clear();
    EXPECT_EQ(run(o), EXIT_OK) << edition << err;
    EXPECT_EQ(json_lines().back()["result"]["outcome"], "up-to-date") << edition << out;
    EXPECT_TRUE(calls.empty()) << edition;
  }
  HeadlessOptions o = update();
  o.factory_reset = true;
  EXPECT_EQ(run(o), EXIT_OK) << err;
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(HeadlessRun, TheFirmwareChoiceIsMadeBeforeTheVerdict) {
  // A debug folder with a newer SAMD image: the verdict and the update take it.
  test::TempDir folder;
  for (const auto& f : std::filesystem::directory_iterator(test::source_root() / "firmwares"))
    if (f.is_regular_file() && f.path().filename() != "VKT-N_firmware_1.5.41.bin")
      std::filesystem::copy_file(f.path(), folder / f.path().filename());
  test::write_file(folder / "VKT-N_firmware_1.5.50.bin", test::samd_image());
  HeadlessOptions o = update();
  o.folder = folder.path();
  ASSERT_EQ(run(o), EXIT_OK) << err;
  EXPECT_NE(out.find("Verdict   update needed (to v1.5.50)"), std::string::npos) << out;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samd_image, (folder / "VKT-N_firmware_1.5.50.bin").string());

  o.folder = folder / "missing";
  EXPECT_EQ(run(o), EXIT_USAGE);

  // A release that is neither on disk nor offered: nothing is written.
  o.folder.reset();
  o.version = "9.9.9";
  err.clear();
  EXPECT_EQ(run(o), EXIT_REFUSED);
  EXPECT_NE(err.find("v9.9.9 is not available"), std::string::npos) << err;
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(HeadlessRun, NoDeviceOrMoreThanOne) {
  HeadlessOptions o;
  o.command = HeadlessCommand::Identify;
  deps.timing.device_wait = milliseconds(200);
  deps.list_devices = [] { return std::vector<BusDevice>{}; };
  EXPECT_EQ(run(o), EXIT_NO_DEVICE);
  EXPECT_NE(err.find("No device found"), std::string::npos) << err;

  deps.list_devices = [] {
    return std::vector<BusDevice>{{"/dev/ttyACM0", "normal", false, "a380", "f085"},
                                  {"/dev/ttyACM1", "boot", false, "239a", "000b"}};
  };
  EXPECT_EQ(run(o), EXIT_USAGE);
  EXPECT_NE(err.find("/dev/ttyACM0, /dev/ttyACM1"), std::string::npos) << err;

  o.command = HeadlessCommand::List;
  out.clear();
  EXPECT_EQ(run(o), EXIT_OK);
  EXPECT_EQ(out, "/dev/ttyACM0  normal  a380:f085\n/dev/ttyACM1  boot  239a:000b\n");
}

}  // namespace
}  // namespace orvane
