// The step sequence with scripted step operations: skips, port hand-over, retries, error lines,
// closing lines and events.
#include "update/update_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "update/engine_hooks.h"
#include "update/log_recorder.h"
#include "update/scripted_steps.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Scripted operations that check they were handed the sequence's context. Bootloader entries
// return /boot1, /boot2, ...; port resolutions /pt for the passthrough, /app for the device.
class Sequence : public ::testing::Test {
 protected:
  using Call = test::ScriptedSteps::Call;

  Sequence() {
    fw_.passthr = "/fw/passthr.bin";
    fw_.espflash = "/fw/nina.bin";
    fw_.bossac = "/fw/app.bin";
    fw_.nrffirm = "/fw/firm.json";
    fw_.nrfsoft = "/fw/soft.json";
    // The empty prefix matches every call, so each operation checks that it was handed this
    // fixture's serial layer and process runner by address, not copies or other objects.
    steps_.on("", [this](const Call& c, const StepContext& io, const LogFn&) {
      EXPECT_EQ(&io.serial, &serial_) << c.text();
      EXPECT_EQ(&io.processes, &processes_) << c.text();
    });
    // The n-th bootloader entry (from 0) returns /boot(n+1), so the first gives /boot1 and the
    // second /boot2. A resolution returns /pt when its second argument is "passthrough" and /app
    // otherwise, as in "resolve /boot2 device f085" giving /app.
    steps_.ports([](const Call& c) -> std::string {
      if (c.op == "boot") return "/boot" + std::to_string(c.n + 1);
      return c.args[1] == "passthrough" ? "/pt" : "/app";
    });
    // Pauses are recorded instead of waited, so the tests run at once and can count and check
    // every sleep the sequence asks for.
    timing_.sleep = [this](milliseconds d) { sleeps_.push_back(d); };
  }
  // The trigger handler is process-wide, so it is cleared here to keep one test's hook from
  // reaching the next.
  ~Sequence() override { set_trigger_handler(nullptr); }

  // The behaviour of the n-th call (from 0) of an operation, for calls whose text starts with
  // `what`.
  void on(const std::string& what, std::function<void(int n, const LogFn&)> action) {
    // Hides the call and context from the test's action, which sees only the call's index among
    // its kind and the log function.
    steps_.on(what, [action = std::move(action)](const Call& c, const StepContext&,
                                                 const LogFn& log) { action(c.n, log); });
  }

  // Returns true when the run failed, as the assertions below read it; `stop`, when given, is
  // polled by the sequence.
  bool run(int skipmode, const std::atomic<bool>* stop = nullptr) {
    return run_update_sequence("/dev/app0", "VKTN-1234", "MYDEV", fw_, skipmode, rec_.log(),
                               rec_.emit(), steps_, io_, timing_, stop);
  }

  std::vector<std::string> lines() const { return rec_.lines(); }
  std::vector<std::string> calls() const { return steps_.calls(); }

  FirmwareSet fw_;
  test::ScriptedSteps steps_;
  SerialLayer serial_;
  test::FakeProcessRunner processes_;
  // Refers to the two members above; the constructor's check compares the addresses each operation
  // receives against these.
  const StepContext io_{serial_, processes_};
  SequenceTiming timing_;
  test::LogRecorder rec_;
  std::vector<milliseconds> sleeps_;
};

// Each wait line stands for one 500 ms sleep, so WAIT4 is a two-second pause and WAIT6 a
// three-second one.
const std::vector<std::string> WAIT4 = {"[WAIT] Waiting.", "[WAIT] Waiting..", "[WAIT] Waiting...",
                                        "[WAIT] Waiting."};
const std::vector<std::string> WAIT6 = {"[WAIT] Waiting.", "[WAIT] Waiting..", "[WAIT] Waiting...",
                                        "[WAIT] Waiting.", "[WAIT] Waiting..", "[WAIT] Waiting..."};

// The lines a step leaves on success: the done line, its step-done event as the recorder writes
// it, and the pause before the next step.
std::vector<std::string> done_block(const std::string& step, const std::vector<std::string>& w) {
  std::vector<std::string> out = {"[OK] " + step + " done.",
                                  "EVENT step-done [{\"name\":\"" + step + "\"}]",
                                  "[INFO] Waiting before next step..."};
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

TEST_F(Sequence, FullRunHandsThePortOnAndEndsWithTheSuccessLine) {
  EXPECT_FALSE(run(0));
  // Each step works on the port the previous call returned: the passthrough image goes in through
  // /boot1, the ESP32 is flashed on /pt, the next bootloader entry starts from /pt and yields
  // /boot2, and the nRF step runs on /app.
  EXPECT_THAT(calls(),
              ElementsAre("boot /dev/app0", "bossac /boot1 /fw/passthr.bin STEP-1",
                          "resolve /boot1 passthrough " + passthru_targets().front().pid,
                          "esp32 /pt /fw/nina.bin STEP-2", "boot /pt",
                          "bossac /boot2 /fw/app.bin STEP-3", "resolve /boot2 device f085",
                          "nrf /app /fw/firm.json /fw/soft.json", "serial VKTN-1234 MYDEV"));
  std::vector<std::string> want;
  const std::vector<std::pair<std::string, const std::vector<std::string>*>> steps = {
      {"STEP-1", &WAIT4},
      {"STEP-2", &WAIT4},
      {"STEP-3", &WAIT6},
      {"STEP-4", &WAIT6},
      {"STEP-5", &WAIT4}};
  for (auto& [step, waits] : steps) {
    want.push_back("[INFO] Running: " + step);
    for (auto& l : done_block(step, *waits)) want.push_back(l);
  }
  want.push_back("✅ Update sequence completed! ✅");
  EXPECT_THAT(lines(), ElementsAreArray(want));
  // The pauses add up to 4 + 4 + 6 + 6 + 4 = 24 wait lines, one sleep each.
  EXPECT_EQ(sleeps_.size(), 24u);
  for (auto d : sleeps_) EXPECT_EQ(d, milliseconds(500));
}

TEST_F(Sequence, SkipmodeOneStartsTheSamdStepFromTheCallersPort) {
  EXPECT_FALSE(run(1));
  // With the first two steps skipped, STEP-3 enters the bootloader from the caller's own port,
  // since no passthrough port was resolved.
  EXPECT_EQ(calls().front(), "boot /dev/app0");
  EXPECT_EQ(calls().size(), 5u);  // STEP-3 (two calls), STEP-4 (two), STEP-5
  auto l = lines();
  EXPECT_THAT(std::vector<std::string>(l.begin(), l.begin() + 5),
              ElementsAre("[INFO] Running: STEP-1", "[INFO] Skip: STEP-1", "[INFO] Running: STEP-2",
                          "[INFO] Skip: STEP-2", "[INFO] Running: STEP-3"));
  // Only the three steps that ran leave an event line in the recorder.
  EXPECT_EQ(rec_.starting_with("EVENT").size(), 3u);
}

TEST_F(Sequence, SkipmodeTwoRunsOnlyTheSamdApplicationAndTheName) {
  std::vector<std::string> hooks;
  // Records the label of each fault-injection point the sequence reaches, in order.
  set_trigger_handler([&](const std::string& label) { hooks.push_back(label); });
  EXPECT_FALSE(run(2));
  // STEP-3 flashes the application image straight from the caller's port, and STEP-5 names the
  // device; nothing else touches the device.
  EXPECT_THAT(calls(), ElementsAre("boot /dev/app0", "bossac /boot1 /fw/app.bin STEP-3",
                                   "serial VKTN-1234 MYDEV"));
  for (const char* s : {"STEP-1", "STEP-2", "STEP-4"}) {
    EXPECT_TRUE(rec_.has(std::string("[INFO] Skip: ") + s)) << s;
  }
  EXPECT_THAT(rec_.starting_with("EVENT"), ElementsAre("EVENT step-done [{\"name\":\"STEP-3\"}]",
                                                       "EVENT step-done [{\"name\":\"STEP-5\"}]"));
  // Skipped steps still reach their fault-injection point.
  EXPECT_THAT(hooks, ElementsAre("STEP-1", "STEP-2", "STEP-3", "STEP-4", "STEP-5"));
}

TEST_F(Sequence, AnErrorLineFailsTheAttemptEvenWhenTheOperationReturns) {
  on("bossac", [](int n, const LogFn& log) {
    if (n == 0) {
      // From another thread, as the tool's output readers log.
      std::thread([&log] { log("[ERROR] something broke"); }).join();
    }
  });
  // The run still succeeds: only the first attempt logs the error, and the retry is clean.
  EXPECT_FALSE(run(2));
  auto l = lines();
  const auto at = std::find(l.begin(), l.end(), "[ERROR] something broke");
  ASSERT_NE(at, l.end());
  // Traced: the error line, then the retry notice giving the reason and the count 1 of 2, then a
  // two-second pause (WAIT4), then the step's success.
  std::vector<std::string> want = {
      "[ERROR] something broke",
      "[INFO] STEP-3 transient failure (STEP-3 reported an error (see log above)) — retry 1/2"};
  want.insert(want.end(), WAIT4.begin(), WAIT4.end());
  want.push_back("[OK] STEP-3 done.");
  EXPECT_THAT(std::vector<std::string>(at, at + static_cast<long>(want.size())),
              ElementsAreArray(want));
  // The retry enters the bootloader again from /boot1, the port the failed attempt used, and so
  // flashes on /boot2.
  EXPECT_THAT(calls(),
              ElementsAre("boot /dev/app0", "bossac /boot1 /fw/app.bin STEP-3", "boot /boot1",
                          "bossac /boot2 /fw/app.bin STEP-3", "serial VKTN-1234 MYDEV"));
}

TEST_F(Sequence, OnlyLinesBeginningWithTheErrorTagCount) {
  // Only a line whose very first characters are "[ERROR]" counts; a tag in another step's bracket,
  // text or whitespace before it, a different closing, lower case and a quoted tag all pass as
  // plain output.
  const std::vector<std::string> harmless = {
      "[STEP-3 ERROR] No device found", "status [ERROR] in the middle", " [ERROR] indented",
      "\n[ERROR] after a line feed",    "[ERROR UPDATE FAILED]",        "[error] lower case",
      "[NRFFLASH] [ERROR] quoted"};
  on("bossac", [&](int, const LogFn& log) {
    for (auto& h : harmless) log(h);
  });
  EXPECT_FALSE(run(2));
  EXPECT_TRUE(rec_.starting_with("[INFO] STEP-3 transient").empty());
  // Three calls mean STEP-3 ran once, with no retry.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Sequence, SamdStepFailingThreeTimesEndsTheRun) {
  on("bossac", [](int n, const LogFn&) {
    // The call index ends each message, so the assertions can tell which attempt each line came
    // from.
    throw std::runtime_error("[STEP-3] exited with code 1 [never-connected]: (no output) #" +
                             std::to_string(n));
  });
  // Skipmode 1 makes STEP-3 the first step, and its failure fails the run.
  EXPECT_TRUE(run(1));
  EXPECT_THAT(rec_.starting_with("[INFO] STEP-3 transient"),
              ElementsAre("[INFO] STEP-3 transient failure ([STEP-3] exited with code 1 "
                          "[never-connected]: (no output) #0) — retry 1/2",
                          "[INFO] STEP-3 transient failure ([STEP-3] exited with code 1 "
                          "[never-connected]: (no output) #1) — retry 2/2"));
  auto l = lines();
  ASSERT_GE(l.size(), 3u);
  // The final error carries the third attempt's reason (#2), then the two closing failure lines.
  EXPECT_THAT(std::vector<std::string>(l.end() - 3, l.end()),
              ElementsAre("[ERROR] STEP-3 failed: [STEP-3] exited with code 1 [never-connected]: "
                          "(no output) #2",
                          "❌ Update failed. Please check the logs and try again.",
                          "[ERROR UPDATE FAILED]"));
  EXPECT_TRUE(rec_.starting_with("EVENT").empty());
  EXPECT_FALSE(rec_.has("[INFO] Running: STEP-4"));
  EXPECT_FALSE(rec_.has("[INFO] Running: STEP-5"));
  EXPECT_EQ(calls().size(), 6u);  // three bootloader entries, three flashes
  // Each retry pause is four 500 ms sleeps, as in WAIT4, so two retries give 8.
  EXPECT_EQ(sleeps_.size(), 8u);  // two retry pauses, nothing after the failure
}

TEST_F(Sequence, BootloaderEntryFailureIsRetriedWithTheSameTouch) {
  on("boot", [](int, const LogFn&) {
    throw std::runtime_error("[BOOT] Bootloader port not found after reset");
  });
  EXPECT_TRUE(run(0));
  // No bootloader port was ever returned, so every attempt starts again from the caller's port.
  EXPECT_THAT(calls(), ElementsAre("boot /dev/app0", "boot /dev/app0", "boot /dev/app0"));
  EXPECT_TRUE(rec_.has("[ERROR] STEP-1 failed: [BOOT] Bootloader port not found after reset"));
}

TEST_F(Sequence, SingleAttemptStepsFailAtOnce) {
  on("nrf", [](int, const LogFn& log) { log("[ERROR] NRFFLASH Failed"); });
  // The nRF step gets a single attempt, so its error line fails the run without a retry notice.
  EXPECT_TRUE(run(1));
  EXPECT_TRUE(rec_.starting_with("[INFO] STEP-4 transient").empty());
  EXPECT_TRUE(rec_.has("[ERROR] STEP-4 failed: STEP-4 reported an error (see log above)"));
  EXPECT_FALSE(rec_.has("[INFO] Running: STEP-5"));
  EXPECT_EQ(rec_.starting_with("EVENT").size(), 1u);  // STEP-3 only
}

// A stop request is honoured only between steps and instead of a retry: the running step
// always ends, and nothing is left half-written by the sequence itself.
TEST_F(Sequence, AStopRequestEndsTheRunBeforeTheNextStepOrRetry) {
  std::atomic<bool> stop{false};
  // The prefix matches only STEP-1's flash, which runs on /boot1.
  on("bossac /boot1", [&](int, const LogFn&) { stop = true; });  // asked during STEP-1
  EXPECT_TRUE(run(0, &stop));
  EXPECT_THAT(calls(), ElementsAre("boot /dev/app0", "bossac /boot1 /fw/passthr.bin STEP-1"));
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "[WAIT] Waiting.");  // STEP-1's own pause still runs
  EXPECT_EQ(l.back(), "⏹️ Update stopped before STEP-2.");
  EXPECT_FALSE(rec_.has("[INFO] Running: STEP-2"));
  EXPECT_TRUE(rec_.starting_with("[ERROR").empty());

  // A failed SAMD attempt is not retried once a stop is asked.
  rec_.clear();
  // Clears the recorded calls so the count below covers the second run only.
  steps_.clear_calls();
  stop = false;
  // The prefix matches a flash on any bootloader port; with skipmode 1 the first one is STEP-3's.
  on("bossac /boot", [&](int, const LogFn&) {
    stop = true;
    throw std::runtime_error("[STEP-3] exited with code 1");
  });
  EXPECT_TRUE(run(1, &stop));
  EXPECT_EQ(calls().size(), 2u);  // one bootloader entry, one flash
  EXPECT_THAT(rec_.starting_with("[WARN]"),
              ElementsAre("[WARN] STEP-3 not retried ([STEP-3] exited with code 1): the update "
                          "was asked to stop"));
  EXPECT_EQ(lines().back(), "⏹️ Update stopped during STEP-3.");
  EXPECT_TRUE(rec_.starting_with("[ERROR").empty());
}

TEST_F(Sequence, AFailingInjectionHookFailsItsStep) {
  set_trigger_handler([](const std::string& label) {
    // The hook runs before STEP-2's operation, so its throw fails the step as an ordinary error
    // and the ESP32 is never flashed.
    if (label == "STEP-2") throw std::runtime_error("bad ORVANE_UNPLUG_AFTER_S");
  });
  EXPECT_TRUE(run(0));
  EXPECT_TRUE(rec_.has("[ERROR] STEP-2 failed: bad ORVANE_UNPLUG_AFTER_S"));
  EXPECT_EQ(calls().size(), 2u);  // STEP-1 only
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A front-end follows the update by its events alone: each step starts, moves, and ends done,
// skipped or failed, with the failure's reason.
TEST_F(Sequence, FrontEndsFollowEveryStepByItsEvents) {
  std::vector<std::string> events;
  // Guards the list so that emits from any thread append whole entries.
  std::mutex m;
  const EmitFn emit = [&](Event e, const JsonArgs& args) {
    std::lock_guard lk(m);
    events.push_back(std::string(event_name(e)) + " " + Json(args).dump());
  };
  // The expected events show the write's 50% line becoming percent 25 and the verify's 100% line
  // becoming 100, so writing and verifying each fill half of the step's progress.
  on("bossac", [](int, const LogFn& log) {
    log("[STEP-3] Write 128 bytes to flash (2 pages)");
    log("[STEP-3] [===============               ] 50% (1/2 pages)");
    log("[STEP-3] Verify 128 bytes of flash");
    log("[STEP-3] [==============================] 100% (2/2 pages)");
  });
  // The exception's message becomes the failed event's error field, and no events follow for
  // STEP-5.
  on("nrf", [](int, const LogFn&) { throw std::runtime_error("no DAP answer"); });
  EXPECT_TRUE(run_update_sequence("/dev/app0", "VKTN-1234", "MYDEV", fw_, 1, rec_.log(), emit,
                                  steps_, io_, timing_));
  EXPECT_THAT(
      events,
      ElementsAre(R"(step-started [{"name":"STEP-1"}])", R"(step-skipped [{"name":"STEP-1"}])",
                  R"(step-started [{"name":"STEP-2"}])", R"(step-skipped [{"name":"STEP-2"}])",
                  R"(step-started [{"name":"STEP-3"}])",
                  R"(step-progress [{"name":"STEP-3","percent":25}])",
                  R"(step-progress [{"name":"STEP-3","percent":100}])",
                  R"(step-done [{"name":"STEP-3"}])", R"(step-started [{"name":"STEP-4"}])",
                  R"(step-failed [{"name":"STEP-4","error":"no DAP answer"}])"));
}

}  // namespace
}  // namespace orvane
