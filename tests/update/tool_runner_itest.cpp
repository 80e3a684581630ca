// The tool runner and the SAMD flash operation with a stand-in bossac run as a real child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/process_runner.h"
#include "support/fake_bossac.h"
#include "support/firmware_fixture.h"
#include "support/standin_exe.h"
#include "update/log_recorder.h"
#include "update/tool_runner.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One real runner, shared by every test in this file.
RealProcessRunner processes;  // runs the stand-in tools

// The relayed lines of one run, and the text of the runtime_error it threw, if any.
struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // empty when the run succeeded
};

#ifdef _WIN32
// On Windows the test is skipped at this point; elsewhere the macro expands to a no-op expression
// so the statement still compiles.
#define LINUX_ONLY(why) GTEST_SKIP() << "on Linux only: " why
#else
#define LINUX_ONLY(why) (void)0
#endif

// Runs the scripted bossac in `scenario` with a bossac-like command line under `label`; only
// runtime_error is caught, so any other exception fails the calling test.
Outcome run_flash(const std::string& scenario, const std::string& label = "STEP-1",
                  std::optional<milliseconds> limit = milliseconds(20000)) {
  test::FakeBossac tool("FAKE_SCENARIO=" + scenario);
  test::LogRecorder rec;
  Outcome o;
  try {
    run_executable(processes,
                   {tool.path().string(), "-p", "/dev/ttyACM0", "-e", "-w", "-v", "-R", "x.bin"},
                   label, rec.log(), limit);
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  o.lines = rec.lines();
  return o;
}

TEST(RunExecutable, RedrawnProgressGivesOneLinePerRedrawAndExitLineComesLast) {
  auto o = run_flash("ok");
  EXPECT_EQ(o.error, "");
  std::vector<std::string> progress;
  for (auto& l : o.lines) {
    // Progress lines are the ones with both a page count and a percent sign.
    if (l.find("pages)") != std::string::npos && l.find('%') != std::string::npos) {
      progress.push_back(l);
    }
  }
  // Each of the ten redraws becomes its own line, 0% through 90%, and the exit line comes after
  // all 17 lines of output.
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.front(), "[STEP-1] [==    ] 0% (0/228 pages)");
  EXPECT_EQ(progress.back(), "[STEP-1] [==    ] 90% (90/228 pages)");
  EXPECT_EQ(o.lines.front(), "[STEP-1] Atmel SMART device 0x10010005 found");
  EXPECT_EQ(o.lines.back(), "[STEP-1] Exited with code 0");
  EXPECT_EQ(o.lines.size(), 17u);
}

TEST(RunExecutable, CrlfEndsOneLineAndStderrHasItsOwnPrefix) {
  auto o = run_flash("crlf", "STEP-3");
  // A CR LF ends one line and yields no extra empty line.
  EXPECT_THAT(o.lines, ElementsAre("[STEP-3] first line", "[STEP-3] second line",
                                   "[STEP-3] Exited with code 0"));

  // The two streams are read apart: their lines may come in either order.
  auto e = run_flash("stderr", "STEP-3");
  ASSERT_EQ(e.lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(e.lines.begin(), e.lines.begin() + 2),
              ::testing::UnorderedElementsAre("[STEP-3] Erase flash",
                                              "[STEP-3 ERROR] Flash command failed"));
  EXPECT_EQ(e.lines[2], "[STEP-3] Exited with code 2");
  // stdout and stderr are read apart, so the failure detail joins the two lines with " | " in
  // whichever order they arrived.
  const std::string detail = e.lines[0] == "[STEP-3] Erase flash"
                                 ? "Erase flash | Flash command failed"
                                 : "Flash command failed | Erase flash";
  EXPECT_EQ(e.lines[3],
            "[DIAG] STEP-3 bossac failed: phase=drop-after-erase connected=False erased=True :: " +
                detail);
  // An erase marker before a nonzero exit gives the phase "drop-after-erase".
  EXPECT_EQ(e.error, "[STEP-3] exited with code 2 [drop-after-erase]: " + detail);
}

// Each case fixes the phase from the markers seen: no output gives "never-connected", and a banner
// without an erase marker gives "connected-no-erase".
TEST(RunExecutable, FailurePhases) {
  struct Case {
    std::string scenario, diag, error;
  } cases[] = {
      {"silent",
       "[DIAG] STEP-1 bossac failed: phase=never-connected connected=False erased=False :: "
       "(no output)",
       "[STEP-1] exited with code 1 [never-connected]: (no output)"},
      {"banner-fail",
       "[DIAG] STEP-1 bossac failed: phase=connected-no-erase connected=True erased=False :: "
       "Atmel SMART device 0x10010005 found | Device       : ATSAMD21G18A | No erase today",
       "[STEP-1] exited with code 1 [connected-no-erase]: Atmel SMART device 0x10010005 found | "
       "Device       : ATSAMD21G18A | No erase today"},
      // A marker in a last fragment without a line break does not count.
      {"fragment",
       "[DIAG] STEP-1 bossac failed: phase=connected-no-erase connected=True erased=False :: "
       "Atmel SMART device 0x10010005 found | Device       : ATSAMD21G18A | Erase flash at the "
       "very end",
       "[STEP-1] exited with code 3 [connected-no-erase]: Atmel SMART device 0x10010005 found | "
       "Device       : ATSAMD21G18A | Erase flash at the very end"},
  };
  for (const auto& c : cases) {
    auto o = run_flash(c.scenario);
    ASSERT_FALSE(o.lines.empty()) << c.scenario;
    EXPECT_EQ(o.lines.back(), c.diag) << c.scenario;
    EXPECT_EQ(o.error, c.error) << c.scenario;
  }
  // The unterminated last fragment is still relayed as a line, ahead of the exit line.
  auto f = run_flash("fragment");
  EXPECT_TRUE(std::find(f.lines.begin(), f.lines.end(), "[STEP-1] Erase flash at the very end") <
              std::find(f.lines.begin(), f.lines.end(), "[STEP-1] Exited with code 3"));
}

TEST(RunExecutable, AHangAfterTheEraseIsKilledAtTheLimit) {
  auto start = std::chrono::steady_clock::now();
  // A 1000 ms limit appears as "1s" in the messages below.
  auto o = run_flash("hang", "STEP-1", milliseconds(1000));
  // The upper bound fails the test if the runner waits for the hang instead of killing it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string detail =
      "Atmel SMART device 0x10010005 found | Device       : ATSAMD21G18A | Erase flash";
  ASSERT_FALSE(o.lines.empty());
  EXPECT_EQ(o.lines.back(),
            "[DIAG] STEP-1 bossac TIMEOUT after 1s — killed during write/verify (post-erase) "
            "(erased=True) :: " +
                detail);
  EXPECT_EQ(o.error, "[STEP-1] bossac timed out after 1s :: " + detail);
  // A killed tool gets no exit-code line.
  for (auto& l : o.lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("Exited with code")));
}

TEST(RunExecutable, AProgramThatCannotStartThrowsAtOnce) {
  test::LogRecorder rec;
  // A start failure propagates as ProcessStartError before any line is relayed.
  EXPECT_THROW(run_executable(processes, {"/nonexistent/bossac", "--help"}, "STEP-1", rec.log(),
                              milliseconds(1000)),
               ProcessStartError);
  EXPECT_TRUE(rec.lines().empty());
}

// A stand-in tool made of one shell script.
struct ScriptTool {
  // Writes an executable "tool" into this object's own temporary folder.
  explicit ScriptTool(const std::string& body) {
    test::write_executable(path(), "#!/bin/sh\n" + body);
  }
  std::filesystem::path path() const { return dir / "tool"; }
  test::TempDir dir;
};

TEST(RunExecutable, AProcessLeftRunningDoesNotHoldTheWorker) {
  LINUX_ONLY("the left-over process holds the outputs it inherited, and is looked for in /proc");
  // The background sleep keeps both outputs open after the tool itself has exited.
  ScriptTool tool(
      "echo 'Atmel SMART device found'\nsleep 8 &\necho $! > \"$(dirname \"$0\")/bg.pid\"\n"
      "exit 0\n");
  test::LogRecorder rec;
  RunnerTiming timing;
  // The runner stops reading 200 ms after the tool exits, so the run ends long before the 8 s
  // sleep.
  timing.exit_drain = milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(run_executable(processes, {tool.path().string()}, "STEP-1", rec.log(),
                                 milliseconds(20000), timing));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_THAT(rec.lines(),
              ElementsAre("[STEP-1] Atmel SMART device found",
                          "[DIAG] STEP-1 bossac exited but its output stayed open (a process it "
                          "left running) — stopped reading after 200 ms",
                          "[STEP-1] Exited with code 0"));
  // What the tool left running is ended with it (gone, or a zombie until init reaps it).
  std::ifstream pid_file(tool.dir / "bg.pid");
  int pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  // The process state follows the ") " that closes the command name; rfind finds the last ')' in
  // case the name holds one. A missing stat file or state 'Z' counts as ended, and a line it
  // cannot parse counts as alive.
  const auto alive = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
  };
  // Polls for up to 5 s, since the left-over process need not be gone the moment the run returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(alive());
}

TEST(RunExecutable, ALongLineIsCappedAndItsMarkerStillCounts) {
#ifdef _WIN32
  test::TempDir dir;
  const std::string tool =
      test::make_standin(dir.path(), "tool",
                         {"out", "Erasing " + std::string(30000, 'y') + "\n", "exit", "1"})
          .string();
#else
  // Prints "Erasing " followed by 30000 'y' bytes and one line break, then fails.
  ScriptTool script("printf 'Erasing '\nhead -c 30000 /dev/zero | tr '\\0' y\necho\nexit 1\n");
  const std::string tool = script.path().string();
#endif
  test::LogRecorder rec;
  std::string error;
  try {
    run_executable(processes, {tool}, "STEP-1", rec.log(), milliseconds(20000));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // The marker at the start of the long line still counts, so the phase is "drop-after-erase".
  EXPECT_THAT(error, StartsWith("[STEP-1] exited with code 1 [drop-after-erase]: Erasing yyy"));
  const auto relayed = rec.starting_with("[STEP-1] Erasing");
  ASSERT_EQ(relayed.size(), 1u);
  // The relayed copy is cut below 8192 bytes and says how much was dropped.
  EXPECT_LT(relayed[0].size(), 8192u);
  EXPECT_THAT(relayed[0], HasSubstr("more bytes dropped"));
}

TEST(ToolOutputMarkers, PlainSearchInAnyLetterCase) {
  struct Case {
    std::string line;
    // The cases show the rules: a case-insensitive search for "atmel smart", or "device" then
    // blanks or tabs then ':', marks a connection; "erase flash" or "erasing" marks an erase,
    // while "Erase done" and "Devices found" match neither.
    bool connected, erasing;
  } cases[] = {
      {"Atmel SMART device 0x10010005 found", true, false},
      {"atmel smart", true, false},
      {"Device       : ATSAMD21G18A", true, false},
      {"device:", true, false},
      {"Devices found: 2", false, false},
      {"Device\t :", true, false},
      {"Erase flash", false, true},
      {"ERASING...", false, true},
      {"Erase done", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bossac_connected(c.line), c.connected) << c.line;
    EXPECT_EQ(bossac_erasing(c.line), c.erasing) << c.line;
  }
}

}  // namespace
}  // namespace orvane
