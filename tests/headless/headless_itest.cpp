// The command line's identify and update through the real watcher, identification, launcher and
// update sequence, on the simulated device or on scripted devices (pseudo-terminals on a
// scripted bus); the steps themselves are scripted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "headless/headless.h"
#include "headless/headless_fixture.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"
#include "support/scripted_peer.h"
#include "update/scripted_steps.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// There is one record for each STEP-3 flash. The serial step fills in sn and name afterwards, so a
// record made by a run that fails or stops before STEP-5 keeps them empty.
struct Call {
  std::string port, sn, name, samd_image;
  std::vector<std::string> visible_ports;  // the ports the update's port discovery saw
};

// These are the application's USB ids, which classify_port reports as the normal mode.
PortInfo app_port(const std::string& path) {
  return {path, "a380", "f085"};
}

// Runs run_headless against deps that point at a temporary home, the source tree's firmware folder
// and the fixture's interrupt router. Output, errors and exit_now calls are gathered under m,
// because start runs the command on another thread while the test reads them.
class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.switches.sim = true;
    deps.user_data = home.path();
    // The 3 s device wait is enough for the simulated device, which is on by default.
    test::fast_run(deps, milliseconds(3000));
    deps.out = [this](std::string_view s) {
      std::lock_guard lk(m);
      out += s;
    };
    deps.err = [this](const std::string& line) {
      std::lock_guard lk(m);
      err += line + "\n";
    };
    deps.interrupts = &router;
    // Records the code instead of ending the process, so a test can check whether an immediate
    // exit was asked for and with which code.
    deps.exit_now = [this](int code) {
      std::lock_guard lk(m);
      exits.push_back(code);
    };
    deps.steps = scripted_steps();
  }

  // Each step may fail (`fail_at`) or wait for the test (`block_at`) before it ends.
  std::shared_ptr<UpdateSteps> scripted_steps() {
    using Call = test::ScriptedSteps::Call;
    // Each handler records what the test needs and then passes through act with a step label. The
    // label is what block_at, fail_at and attempts are keyed by.
    auto s = std::make_shared<test::ScriptedSteps>();
    // The update's own port discovery is captured here. The next STEP-3 record copies this list,
    // which is how the tests show that other devices stay hidden from the steps.
    s->on("boot", [this](const Call&, const StepContext& io, const LogFn&) {
      std::vector<std::string> visible;
      for (const auto& p : io.serial.list()) visible.push_back(p.path);
      std::lock_guard lk(m);
      seen_ports = visible;
    });
    // The arguments are port, SAMD image path and step label. Only the STEP-3 label adds a record,
    // so calls.size() counts the runs that reached the application flash.
    s->on("bossac", [this](const Call& c, const StepContext&, const LogFn&) {
      const std::string& label = c.args[2];
      if (label == "STEP-3") {
        std::lock_guard lk(m);
        calls.push_back({c.args[0], "", "", c.args[1], seen_ports});
      }
      act(label);
    });
    s->on("esp32", [this](const Call& c, const StepContext&, const LogFn&) { act(c.args[2]); });
    // The nrf step has no label argument read here, so it always counts as STEP-4.
    s->on("nrf", [this](const Call&, const StepContext&, const LogFn&) { act("STEP-4"); });
    s->on("serial", [this](const Call& c, const StepContext&, const LogFn&) {
      {
        std::lock_guard lk(m);
        if (!calls.empty()) {
          calls.back().sn = c.args[0];
          calls.back().name = c.args[1];
        }
      }
      act("STEP-5");
    });
    return s;
  }

  // Counts every attempt, including retries, so a step failing on each try shows the retry count.
  // A blocked step wakes wait_blocked and waits for release. The throw comes only after release,
  // so one step can first block and then fail.
  void act(const std::string& step) {
    std::unique_lock lk(m);
    ++attempts[step];
    if (block_at == step) {
      blocked = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    if (fail_at == step) throw std::runtime_error("scripted");
  }

  // Runs the command on a thread of its own; the test acts while it runs.
  std::future<int> start(HeadlessOptions o) {
    // The lambda copies the options. The async launch lets the test deliver interrupts while the
    // run is parked inside act.
    return std::async(std::launch::async, [this, o] { return run_headless(o, deps); });
  }
  void wait_blocked() {
    std::unique_lock lk(m);
    // The wait gives up after 20 s if no step ever blocks, so a run that never reaches block_at
    // fails instead of hanging.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return blocked; }));
  }
  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }

  int run(HeadlessOptions o) { return run_headless(o, deps); }

  // yes defaults to true so that no confirmation is asked for; the confirmation test passes false.
  static HeadlessOptions update(bool yes = true) {
    HeadlessOptions o;
    o.command = HeadlessCommand::Update;
    o.yes = yes;
    return o;
  }
  static HeadlessOptions identify(std::optional<std::string> port = std::nullopt) {
    HeadlessOptions o;
    o.command = HeadlessCommand::Identify;
    o.port = std::move(port);
    return o;
  }

  std::string output() {
    std::lock_guard lk(m);
    return out;
  }
  std::string errors() {
    std::lock_guard lk(m);
    return err;
  }
  // Each output line goes through Json::parse, which throws on a line that is not JSON.
  std::vector<Json> json_lines() {
    std::vector<Json> lines;
    std::istringstream in(output());
    for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
    return lines;
  }
  // The log is read from the fixture's home. The interrupt cases point user_data elsewhere and
  // read their own directory's log instead.
  std::string session_log() const {
    std::ifstream in(home.path() / "logs" / "updater.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Only the two streams are reset. calls, attempts and exits carry over between runs in one test,
  // which is why some checks count on records from earlier runs.
  void clear() {
    std::lock_guard lk(m);
    out.clear();
    err.clear();
  }

  test::TempDir home;
  // The firmware folder comes from the source tree. The simulator mode starts without a value
  // until a test sets its own.
  test::ScopedEnv fw_dir{"ORVANE_FW_DIR", (test::source_root() / "firmwares").string()};
  test::ScopedEnv sim_mode{"ORVANE_SIM_MODE", nullptr};
  InterruptRouter router;
  HeadlessDeps deps;
  std::mutex m;
  std::condition_variable cv;
  std::string out;
  std::string err;
  std::vector<Call> calls;
  std::vector<std::string> seen_ports;
  std::map<std::string, int> attempts;
  std::vector<int> exits;
  // These hold step labels compared against act's argument; an empty string matches no step.
  std::string fail_at;
  std::string block_at;
  // This is the handshake between act, wait_blocked and release; the interrupt cases reset it
  // before each run.
  bool blocked = false;
  bool released = false;
};

// The simulated device reports firmware 1.5.30 against the shipped 1.5.41, hence update-needed.
// Identify flashes nothing, so no STEP-3 record appears.
TEST_F(HeadlessRun, IdentifyReportsTheDeviceAndItsVerdictAsJsonLines) {
  HeadlessOptions o = identify();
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

// The simulator's serial number and name reach the serial step. The log lines check that the run
// writes the session log under the home directory.
TEST_F(HeadlessRun, UpdateGoesThroughTheLauncherAndWritesTheSessionLog) {
  ASSERT_EQ(run(update()), EXIT_OK) << err;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sn, "VKTN-9001");
  EXPECT_EQ(calls[0].name, "SIM9001");
  // The WiFi module is current (2.0.0): the WiFi steps are skipped.
  EXPECT_NE(out.find("Verdict   update needed (to v1.5.41)\nSTEP-1 started\nSTEP-1 skipped\n"),
            std::string::npos)
      << out;
  // The watcher may announce the device again before the last line.
  EXPECT_NE(out.find("STEP-5 done\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nUpdate completed.\n")) << out;
  const std::string log = session_log();
  for (const char* line : {"session start", "[INFO] ID: VKTN-9001, Name: SIM9001",
                           "[OK] STEP-5 done.", "✅ Update sequence completed! ✅"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // The command that finishes an interrupted update names the device's own serial number: no
  // note for it; another one is not written, and said so.
  HeadlessOptions o = update();
  // "9001" expands to the device's own VKTN-9001, so no note is printed. A different number prints
  // the note and is ignored: the last record still carries VKTN-9001.
  o.sn = "9001";
  clear();
  ASSERT_EQ(run(o), EXIT_OK) << err;
  EXPECT_EQ(err.find("--sn"), std::string::npos) << err;
  o.sn = "VKTN-1234";
  ASSERT_EQ(run(o), EXIT_OK) << err;
  EXPECT_NE(err.find("--sn VKTN-1234 is not used: the device reports its own serial number."),
            std::string::npos)
      << err;
  EXPECT_EQ(calls.back().sn, "VKTN-9001");
}

// STEP-3 throws on every attempt. Three attempts are made before the run is given up as failed,
// and the hint names the serial number the device reported.
TEST_F(HeadlessRun, AFailureWithTheDeviceStillOnTheBusIsFailedAndTellsHowToTryAgain) {
  fail_at = "STEP-3";
  EXPECT_EQ(run(update()), EXIT_FAILED) << err;
  EXPECT_EQ(attempts["STEP-3"], 3);
  EXPECT_NE(out.find("STEP-3 failed: scripted"), std::string::npos) << out;
  EXPECT_NE(err.find("Update failed (see the log above). To try again: orvane-updater --headless "
                     "update --sn VKTN-9001 --yes"),
            std::string::npos)
      << err;
}

// read_answer hands out the queued answers in order and then none. "n" is refused, while " Yes "
// is accepted despite its spaces and capital letter.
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
  out.clear();
  HeadlessOptions o = update(false);
  o.json = true;
  // With no terminal and no --yes, the run ends before any step runs, so calls keeps the single
  // record from the accepted run. The JSON output is the result object alone.
  EXPECT_EQ(run(o), EXIT_USAGE);
  EXPECT_NE(err.find("--yes"), std::string::npos);
  EXPECT_EQ(out, result_object("update", "usage", EXIT_USAGE).dump() + "\n");
  EXPECT_EQ(calls.size(), 1u);
}

// The simulator in stuck mode gives no serial number, so the run needs one from --sn.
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

  // The short form gains the VKTN- prefix, and the device name becomes the number without the
  // dash.
  o.sn = "0777";  // written as the page writes it
  EXPECT_EQ(run(o), EXIT_OK) << err;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sn, "VKTN-0777");
  EXPECT_EQ(calls[0].name, "VKTN0777");
}

// A Lite device reports "ready" before its final verdict: an up-to-date one is left alone, a
// factory reset is asked for by name.
TEST_F(HeadlessRun, AnUpToDateDeviceIsLeftAloneUnlessAFactoryResetIsAsked) {
  // The firmware reported equals the shipped target, so neither edition is updated. The edition
  // variable is scoped to the loop, so the factory-reset run uses the default edition and is
  // flashed anyway.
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

// No firmware on disk and none downloaded: the device cannot be called up to date, and there is
// nothing to write.
TEST_F(HeadlessRun, WithoutFirmwareTheVerdictIsUnknownAndNothingIsWritten) {
  // The environment folder is unset and the firmware root is empty, so the verdict has no target
  // and both update runs are refused. The older and the current firmware alike are refused without
  // ever being called up to date.
  test::ScopedEnv no_dir("ORVANE_FW_DIR", nullptr);
  test::TempDir empty;
  deps.firmwares = empty.path();
  HeadlessOptions o = identify();
  o.json = true;
  ASSERT_EQ(run(o), EXIT_OK) << err;
  std::optional<Json> device;
  for (const auto& j : json_lines())
    if (j.contains("device")) device = j["device"];
  ASSERT_TRUE(device) << out;
  EXPECT_EQ((*device)["verdict"], "no-firmware");
  EXPECT_EQ((*device)["target"], "");

  for (const char* fw : {"1.5.30", "1.5.41"}) {
    test::ScopedEnv version("ORVANE_SIM_FW", fw);
    clear();
    EXPECT_EQ(run(update()), EXIT_REFUSED) << fw;
    EXPECT_NE(err.find("No firmware could be obtained (none on disk, none downloaded): nothing "
                       "was written."),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("up to date"), std::string::npos) << out;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(HeadlessRun, TheFirmwareChoiceIsMadeBeforeTheVerdict) {
  // A debug folder with a newer SAMD image: the verdict and the update take it.
  test::TempDir folder;
  // This copies every shipped file except the 1.5.41 SAMD image and adds a 1.5.50 one, so the
  // folder's newest SAMD release is 1.5.50.
  for (const auto& f : fs::directory_iterator(test::source_root() / "firmwares"))
    if (f.is_regular_file() && f.path().filename() != "VKT-N_firmware_1.5.41.bin")
      fs::copy_file(f.path(), folder / f.path().filename());
  test::write_file(folder / "VKT-N_firmware_1.5.50.bin", test::samd_image());
  HeadlessOptions o = update();
  o.folder = folder.path();
  ASSERT_EQ(run(o), EXIT_OK) << err;
  EXPECT_NE(out.find("Verdict   update needed (to v1.5.50)"), std::string::npos) << out;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samd_image, (folder / "VKT-N_firmware_1.5.50.bin").string());

  // A folder that does not exist is a usage error.
  o.folder = folder / "missing";
  EXPECT_EQ(run(o), EXIT_USAGE);

  // A release that is neither on disk nor offered: nothing is written.
  o.folder.reset();
  o.version = "9.9.9";
  err.clear();
  EXPECT_EQ(run(o), EXIT_REFUSED);
  EXPECT_NE(err.find("v9.9.9 is not available"), std::string::npos) << err;
  // The count stays at 1: the refused runs flashed nothing.
  EXPECT_EQ(calls.size(), 1u);
}

// The update stops at a safe point (between steps, or instead of a retry) and says where it
// left the device and how to finish; a second interrupt stops it at once.
TEST_F(HeadlessRun, AnInterruptStopsTheUpdateBetweenStepsAndSaysWhereTheDeviceIs) {
  // Each case has a step where act parks, and may make that step throw after release. It lists the
  // interrupts sent while the step is parked, the exit code and the tail of the errors. It also
  // names a step that must never print "started" and the lines the session log must hold.
  struct Case {
    const char* what;
    const char* mode;
    std::string block_at;
    bool fail_after = false;
    std::vector<Interrupt> interrupts;
    int code;
    std::string message;
    std::string not_started;  // a step that must not start
    std::vector<std::string> log;
  };
  const std::string finish = "orvane-updater --headless update --sn ";
  // The first three cases send one interrupt and expect the run to stop at the next safe point.
  // The last sends two and expects an immediate stop through exit_now.
  const std::vector<Case> cases = {
      {"stuck device, during STEP-1",
       "stuck",
       "STEP-1",
       false,
       {Interrupt::CtrlC},
       EXIT_INTERRUPTED,
       "Update interrupted after STEP-1: the device is left running the passthrough image (it "
       "shows in stuck mode). To finish the update: " +
           finish + "VKTN-0777 --yes\n",
       "STEP-2",
       {"[WARN] Interrupted (SIGINT) during STEP-1: the update stops once that step is over",
        "⏹️ Update stopped before STEP-2."}},
      {"during STEP-3",
       "normal",
       "STEP-3",
       false,
       {Interrupt::Terminate},
       EXIT_INTERRUPTED,
       "Update interrupted after STEP-3: the device runs its new application, but the rest of "
       "the update (Bluetooth firmware, name and serial number) is not written yet. To finish "
       "the update: " +
           finish + "VKTN-9001 --factory-reset --yes\n",
       "STEP-4",
       {"[WARN] Interrupted (SIGTERM) during STEP-3", "⏹️ Update stopped before STEP-4."}},
      {"a failed attempt is not retried",
       "normal",
       "STEP-3",
       true,
       {Interrupt::CtrlC},
       EXIT_INTERRUPTED,
       "Update interrupted during STEP-3: STEP-3 did not complete: the device may be left in "
       "its bootloader (boot mode). To finish the update: " +
           finish + "VKTN-9001 --factory-reset --yes\n",
       "STEP-4",
       {"[WARN] STEP-3 not retried (scripted): the update was asked to stop",
        "⏹️ Update stopped during STEP-3."}},
      {"a second interrupt stops at once",
       "normal",
       "STEP-3",
       false,
       {Interrupt::CtrlC, Interrupt::Terminate},
       143,
       "Stopped at once during STEP-3: STEP-3 did not complete: the device may be left in its "
       "bootloader (boot mode) with its application area half-written. To finish the update: " +
           finish + "VKTN-9001 --factory-reset --yes\n",
       "",
       {"[WARN] Interrupted again (SIGTERM) during STEP-3: stopping at once"}},
  };
  // Each case gets its own user directory, so its session log holds only its own run. The earlier
  // run has already been joined by result.get() before the state is reset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv mode("ORVANE_SIM_MODE", c.mode);
    test::TempDir user;
    deps.user_data = user.path();
    clear();
    {
      std::lock_guard lk(m);
      block_at = c.block_at;
      fail_at = c.fail_after ? c.block_at : "";
      blocked = released = false;
      attempts.clear();
      exits.clear();
    }
    HeadlessOptions o = update();
    // Stuck mode needs a serial number, as AStuckDeviceNeedsAValidSerialNumber shows.
    if (std::string(c.mode) == "stuck") o.sn = "0777";
    auto result = start(o);
    wait_blocked();
    for (const Interrupt i : c.interrupts) router.deliver(i);
    // The first interrupt arrives while the step is parked, so it must announce that this step
    // finishes first.
    EXPECT_NE(errors().find(c.block_at + " is finishing first"), std::string::npos) << errors();
    release();
    EXPECT_EQ(result.get(), c.code) << errors();
    EXPECT_TRUE(errors().ends_with(c.message)) << errors();
    // Two interrupts call exit_now exactly once, with the expected code. One interrupt never calls
    // it, and the parked step runs once. This holds even in the case where the step fails and
    // would otherwise be retried.
    if (c.interrupts.size() > 1) {
      EXPECT_EQ(exits, std::vector<int>{c.code});
    } else {
      EXPECT_TRUE(exits.empty());
      EXPECT_EQ(attempts[c.block_at], 1);
    }
    if (!c.not_started.empty()) {
      EXPECT_EQ(output().find(c.not_started + " started"), std::string::npos) << output();
    }
    std::ifstream in(user.path() / "logs" / "updater.log");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    for (const auto& l : c.log) EXPECT_NE(log.find(l), std::string::npos) << l;
  }
}

// An interrupted JSON run ends with the interrupted result object as its last line.
TEST_F(HeadlessRun, AnInterruptedUpdateEndsWithItsJsonResult) {
  block_at = "STEP-3";
  HeadlessOptions o = update();
  o.json = true;
  auto result = start(o);
  wait_blocked();
  router.deliver(Interrupt::CtrlC);
  release();
  ASSERT_EQ(result.get(), EXIT_INTERRUPTED) << errors();
  EXPECT_EQ(json_lines().back(), result_object("update", "interrupted", EXIT_INTERRUPTED));
}

// Before the update nothing is at stake: the run ends at once.
TEST_F(HeadlessRun, AnInterruptBeforeTheUpdateEndsTheRunAtOnce) {
  // A real bus with a one-minute wait and no ports keeps the run waiting for a device. call_once
  // fulfils the promise only on the first listing, since a second set_value would throw. The 20 s
  // limit shows that the interrupt ends the wait early and goes through exit_now.
  deps.switches.sim = false;
  deps.timing.device_wait = std::chrono::minutes(1);
  std::promise<void> listed;
  std::once_flag once;
  deps.list_ports = [&] {
    std::call_once(once, [&] { listed.set_value(); });
    return std::vector<PortInfo>{};
  };
  HeadlessOptions o = update();
  o.json = true;
  auto result = start(o);
  listed.get_future().wait();
  router.deliver(Interrupt::CtrlC);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), EXIT_INTERRUPTED);
  EXPECT_EQ(exits, std::vector<int>{EXIT_INTERRUPTED});
  EXPECT_EQ(errors(), "Interrupted: nothing was written to the device.\n");
  EXPECT_EQ(json_lines().back(), result_object("update", "interrupted", EXIT_INTERRUPTED));
  EXPECT_NE(
      session_log().find("[WARN] Interrupted (SIGINT) before the update: nothing was written"),
      std::string::npos);
  EXPECT_TRUE(calls.empty());
}

// Two devices on the bus: the one named is used, and the update's port discovery never sees the
// other; without a name, the usage error is all that is printed.
TEST_F(HeadlessRun, AnyListedDeviceCanBeNamedAndTheOthersStayHidden) {
  // Both scripted peers show the application's ids on pseudo-terminals. Naming the second one's
  // path selects it for identify and update. The first peer receives no line at all, and the
  // steps' port discovery sees only the second path.
  deps.switches.sim = false;
  test::ScriptedPeer first;
  test::ScriptedPeer second;
  test::answer_as(first, "VKTN-1111", "1.5.41");
  test::answer_as(second, "VKTN-2222", "1.5.30");
  deps.list_ports = [&] {
    return std::vector<PortInfo>{app_port(first.slave_path()), app_port(second.slave_path())};
  };

  HeadlessOptions o = identify(second.slave_path());
  o.json = true;
  ASSERT_EQ(run(o), EXIT_OK) << err;
  std::optional<Json> device;
  for (const auto& j : json_lines())
    if (j.contains("device")) device = j["device"];
  ASSERT_TRUE(device) << out;
  EXPECT_EQ((*device)["port"], second.slave_path());
  EXPECT_EQ((*device)["id"], "VKTN-2222");
  EXPECT_EQ((*device)["verdict"], "update-needed");

  o = update();
  o.port = second.slave_path();
  clear();
  ASSERT_EQ(run(o), EXIT_OK) << err;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, second.slave_path());
  EXPECT_EQ(calls[0].sn, "VKTN-2222");
  EXPECT_EQ(calls[0].visible_ports, std::vector<std::string>{second.slave_path()});
  EXPECT_TRUE(first.lines().empty());  // never spoken to

  // Without a port name, plain mode prints nothing on standard output, and JSON mode prints only
  // the usage result.
  for (const bool json : {false, true}) {
    clear();
    o = identify();
    o.json = json;
    EXPECT_EQ(run(o), EXIT_USAGE);
    EXPECT_EQ(errors(), "More than one device on the bus (" + first.slave_path() + ", " +
                            second.slave_path() + "): name the port of the one to use.\n");
    EXPECT_EQ(output(), json ? result_object("identify", "usage", EXIT_USAGE).dump() + "\n" : "");
  }
}

// Among other devices, the one named is followed by where it is plugged in: once it is chosen,
// another device coming back under a new path (as from its bootloader) stays out of its run, and
// so does a port that cannot be placed.
TEST_F(HeadlessRun, TheNamedDeviceIsFollowedByItsUsbLocation) {
  deps.switches.sim = false;
  test::ScriptedPeer first;
  test::ScriptedPeer second;
  test::answer_as(first, "VKTN-1111", "1.5.30");
  test::answer_as(second, "VKTN-2222", "1.5.30");
  // Copies the port and sets its USB location, so each device can be placed by where it is plugged
  // in.
  const auto at = [](PortInfo p, const char* location) {
    p.location = location;
    return p;
  };
  // Until the second peer is spoken to, both app ports are listed. After that, the first device's
  // place holds a boot-mode port under a new path, and an extra boot port has no location. Neither
  // may reach the run that follows 1-1.2.
  deps.list_ports = [&] {
    const PortInfo own = at(app_port(second.slave_path()), "1-1.2");
    if (second.lines().empty())
      return std::vector<PortInfo>{at(app_port(first.slave_path()), "1-1.1"), own};
    return std::vector<PortInfo>{
        at({"/dev/other-boot", "239a", "000b"}, "1-1.1"), own, {"/dev/nowhere", "239a", "000b"}};
  };

  HeadlessOptions o = update();
  o.port = second.slave_path();
  ASSERT_EQ(run(o), EXIT_OK) << err;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sn, "VKTN-2222");
  EXPECT_EQ(calls[0].visible_ports, std::vector<std::string>{second.slave_path()});
  EXPECT_TRUE(first.lines().empty());
}

// A catalog in memory: the zip catalog channel alone, whose versions are fetched on demand.
struct ZipCatalogSource : FirmwareSource {
  std::vector<std::string> calls;
  bool release_channel() const override { return false; }
  bool beta_channel() const override { return false; }
  bool catalog_channel() const override { return true; }
  std::optional<Json> fetch_release_index(std::chrono::milliseconds) override {
    calls.push_back("release-index");
    return std::nullopt;
  }
  std::vector<Json> fetch_beta_index(std::chrono::milliseconds) override { return {}; }
  std::optional<Json> fetch_catalog() override {
    calls.push_back("catalog");
    return Json{{"latest", "1.5.50"},
                {"versions", {{{"version", "1.5.50"}, {"url", "https://example.invalid/a.zip"}}}}};
  }
  std::optional<fs::path> ensure_release_version(const std::string&, const Json&, const fs::path&,
                                                 const LogFn&) override {
    return std::nullopt;
  }
  std::optional<fs::path> ensure_version(const std::string& version, const Json&,
                                         const fs::path& root, const LogFn&) override {
    calls.push_back("zip " + version);
    const fs::path dest = root / version;
    fs::create_directories(dest);
    for (const auto& f : fs::directory_iterator(test::source_root() / "firmwares"))
      if (f.is_regular_file() && f.path().filename() != "VKT-N_firmware_1.5.41.bin")
        fs::copy_file(f.path(), dest / f.path().filename());
    test::write_file(dest / ("VKT-N_firmware_" + version + ".bin"), test::samd_image());
    return dest;
  }
  std::optional<fs::path> download_beta_set(const std::string&, const Json&, const fs::path&,
                                            const LogFn&) override {
    return std::nullopt;
  }
  void download_last_firmware(const fs::path&, const LogFn&) override {}
};

// With the environment folder unset and an empty root, the asked 1.5.50 must come from the source.
// The catalog is read first and then the version's zip, and the flash uses the image written under
// root/1.5.50.
TEST_F(HeadlessRun, AChosenVersionIsFetchedFromTheZipCatalog) {
  test::ScopedEnv no_dir("ORVANE_FW_DIR", nullptr);
  deps.switches.sim = false;
  test::TempDir root;
  deps.firmwares = root.path();
  ZipCatalogSource source;
  deps.source = &source;
  test::ScriptedPeer dev;
  test::answer_as(dev, "VKTN-3333", "1.5.30");
  deps.list_ports = [&] { return std::vector<PortInfo>{app_port(dev.slave_path())}; };

  HeadlessOptions o = update();
  o.version = "1.5.50";
  ASSERT_EQ(run(o), EXIT_OK) << err;
  EXPECT_EQ(source.calls, (std::vector<std::string>{"catalog", "zip 1.5.50"}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samd_image, (root / "1.5.50" / "VKT-N_firmware_1.5.50.bin").string());

  // Not in the catalog: asked, then refused.
  source.calls.clear();
  // The catalog is still read, but no zip is fetched for a version it does not list.
  o.version = "9.9.9";
  clear();
  EXPECT_EQ(run(o), EXIT_REFUSED);
  EXPECT_EQ(source.calls, std::vector<std::string>{"catalog"});
  EXPECT_NE(errors().find("v9.9.9 is not available"), std::string::npos) << errors();
}

// A 200 ms wait with no ports ends identify and list alike with the no-device code.
TEST_F(HeadlessRun, NoDeviceOrMoreThanOneAndTheJsonResultOfList) {
  deps.switches.sim = false;
  HeadlessOptions o = identify();
  deps.timing.device_wait = milliseconds(200);
  deps.list_ports = [] { return std::vector<PortInfo>{}; };
  EXPECT_EQ(run(o), EXIT_NO_DEVICE);
  EXPECT_NE(err.find("No device found"), std::string::npos) << err;

  o.command = HeadlessCommand::List;
  o.json = true;
  clear();
  EXPECT_EQ(run(o), EXIT_NO_DEVICE);
  EXPECT_EQ(out, result_object("list", "no-device", EXIT_NO_DEVICE).dump() + "\n");

  // The port with no USB ids is left out. The third entry's sixth field is its location, the only
  // one of the two devices to have one.
  deps.list_ports = [] {
    return std::vector<PortInfo>{
        {"/dev/ttyACM0", "a380", "f085"},
        {"/dev/ttyS0", std::nullopt, std::nullopt},
        {"/dev/ttyACM1", "239a", "000b", std::nullopt, std::nullopt, "1-1.2"}};
  };
  o.json = false;
  clear();
  EXPECT_EQ(run(o), EXIT_OK);
  // Each plain line gives path, mode and vid:pid, and adds "at" and the location only when one is
  // known.
  EXPECT_EQ(out, "/dev/ttyACM0  normal  a380:f085\n/dev/ttyACM1  boot  239a:000b  at 1-1.2\n");

  o.json = true;
  clear();
  EXPECT_EQ(run(o), EXIT_OK);
  const auto lines = json_lines();
  // JSON mode writes one line per device and then the result. The location key appears only for
  // the device that has a location.
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_FALSE(lines[0].contains("location"));
  EXPECT_EQ(lines[1]["port"], "/dev/ttyACM1");
  EXPECT_EQ(lines[1]["location"], "1-1.2");
  EXPECT_EQ(lines[2], result_object("list", "listed", EXIT_OK));
}

}  // namespace
}  // namespace orvane
