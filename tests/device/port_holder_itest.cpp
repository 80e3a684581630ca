// Port holder detection against stand-in lsof, pgrep and tasklist scripts, written to a fresh
// folder that is the whole PATH of the test process. The Windows build runs the tasklist cases
// with a stand-in tasklist.exe (support/standin_exe.h); lsof and pgrep are not asked there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "device/port_holder.h"
#include "platform/serial_port.h"
#include "support/firmware_fixture.h"
#include "support/null_port.h"
#include "support/scoped_env.h"
#include "support/standin_exe.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Limits for the stand-ins that answer (generous: a loaded machine starts sh slowly), and
// shortened ones for those that hang.
constexpr HolderLimits LIMITS{5000ms, 5000ms};
constexpr HolderLimits SHORT{300ms, 300ms};

#ifdef _WIN32
#define LINUX_ONLY(why) GTEST_SKIP() << "on Linux only: " why
#else
#define LINUX_ONLY(why) (void)0
#endif

class StandInTools : public ::testing::Test {
 protected:
  // A stand-in tool: a small sh script that first appends its arguments to calls.log.
  void tool(const std::string& name, const std::string& body) {
    const std::string calls = calls_file().string();
    test::write_executable(dir_ / name, "#!/bin/sh\nprintf '%s|' \"" + name + "\" \"$@\" >> '" +
                                            calls + "'\necho >> '" + calls + "'\n" + body + "\n");
  }
  std::filesystem::path calls_file() const { return dir_ / "calls.log"; }
  std::vector<std::string> calls() const { return test::read_lines(calls_file()); }

  // A stand-in tasklist that prints `out` and ends with `status`, or hangs.
  void tasklist(const std::string& out, int status = 0, bool hang = false) {
#ifdef _WIN32
    std::vector<std::string> steps = {"calls", calls_file().string()};
    if (hang) {
      steps.insert(steps.end(), {"sleep", "30000"});
    } else {
      steps.insert(steps.end(), {"out", out, "exit", std::to_string(status)});
    }
    test::make_standin(dir_.path(), "tasklist", steps);
#else
    tool("tasklist",
         hang ? "exec /bin/sleep 30" : "printf '%s' '" + out + "'; exit " + std::to_string(status));
#endif
  }

  // The runner of the stand-ins.
  ProcessRunner& processes() {
#ifdef _WIN32
    return stand_ins_;
#else
    return real_.processes;
#endif
  }

  // The rules of `os`, with the notes of skipped checks kept in notes_.
  HolderSystem system(Os os) {
    return {processes(), os, [this](const std::string& n) { notes_.push_back(n); }};
  }

  test::RealIo real_;
  test::TempDir dir_;
  test::ScopedEnv path_{"PATH", dir_.path().string()};
#ifdef _WIN32
  test::StandInRunner stand_ins_{dir_.path()};
#endif
  std::vector<std::string> notes_;
};

// ---- lsof ---------------------------------------------------------------------------------------

TEST_F(StandInTools, LsofNamesAnotherProcessAndSkipsOurOwn) {
  LINUX_ONLY("lsof is not asked on Windows");
  // $PPID is the updater itself: the stand-in reports it first, as lsof may.
  tool("lsof",
       "printf 'p%s\\ncorvane-updater\\nf7\\nn%s\\np4242\\ncminicom\\nf3\\nn%s\\n' "
       "\"$PPID\" \"$2\" \"$2\"");
  EXPECT_EQ(find_port_holder(real_.io, "/dev/ttyACM0", LIMITS, Os::Linux), "minicom");
  EXPECT_EQ(calls(), (std::vector<std::string>{"lsof|-FcRn|/dev/ttyACM0|"}));
}

TEST_F(StandInTools, LsofListingOnlyOurselvesMeansFree) {
  LINUX_ONLY("lsof is not asked on Windows");
  tool("lsof", "printf 'p%s\\ncorvane-updater\\nf7\\nn/dev/ttyACM0\\n' \"$PPID\"");
  EXPECT_EQ(find_port_holder(real_.io, "/dev/ttyACM0", LIMITS, Os::Linux), std::nullopt);
}

TEST_F(StandInTools, LsofFailuresMeanFree) {
  LINUX_ONLY("lsof is not asked on Windows");
  EXPECT_EQ(find_port_holder(real_.io, "/dev/ttyACM0", LIMITS, Os::Linux),
            std::nullopt);  // missing

  tool("lsof", "printf 'p4242\\ncminicom\\n'; exit 1");  // no user: non-zero status
  EXPECT_EQ(find_port_holder(real_.io, "/dev/ttyACM0", LIMITS, Os::Linux), std::nullopt);

  tool("lsof", "exec /bin/sleep 30");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(find_port_holder(real_.io, "/dev/ttyACM0", SHORT, Os::Linux), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// PATH holds no tools here: only the context's runner can answer.
TEST_F(StandInTools, ChecksRunThroughTheGivenRunner) {
  test::FakeProcessRunner fake;
  fake.answer("lsof", {0, false, "p4242\ncminicom\nf3\nn/dev/ttyACM0\n", ""});
  fake.answer("pgrep", {0, false, "", ""});
  SerialLayer serial;
  EXPECT_EQ(find_port_holder({serial, fake}, "/dev/ttyACM0", LIMITS, Os::Linux), "minicom");
  EXPECT_TRUE(orvane_control_running(LIMITS, {fake, Os::Linux}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"lsof", "-FcRn", "/dev/ttyACM0"}));
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{"pgrep", "-x", "OrvaneControl|Orvane Control"}));
}

TEST(LsofOutput, CommandNamesAreTakenPerProcess) {
  EXPECT_EQ(lsof_holder("p1\ncscreen\nf3\nn/dev/x\n", 2), "screen");
  EXPECT_EQ(lsof_holder("p2\ncself\nf3\np1\ncscreen\n", 2), "screen");
  EXPECT_EQ(lsof_holder("p2\ncself\nf3\nn/dev/x\nf4\nn/dev/x\n", 2), std::nullopt);
  EXPECT_EQ(lsof_holder("", 2), std::nullopt);
  // A child of ours between its spawn and its exec (another session starting a tool).
  EXPECT_EQ(lsof_holder("p7\nR2\ncself\nf3\n", 2), std::nullopt);
  EXPECT_EQ(lsof_holder("p7\ncself\nR2\np8\nR1\ncscreen\n", 2), "screen");
  EXPECT_EQ(lsof_holder("p1\r\ncArduino IDE\r\n", 2), "Arduino IDE");
  EXPECT_EQ(lsof_holder("p1\nc\xff"
                        "cu\n",
                        2),
            "cu");  // invalid bytes dropped
}

// ---- pgrep --------------------------------------------------------------------------------------

TEST_F(StandInTools, CompanionNamesAreAskedInOneQuery) {
  LINUX_ONLY("pgrep is not asked on Windows");
  tool("pgrep", "[ \"$2\" = 'OrvaneControl|Orvane Control' ] && exit 0; exit 1");
  EXPECT_TRUE(orvane_control_running(LIMITS, {real_.processes, Os::Linux}));
  tool("pgrep", "exit 1");
  EXPECT_FALSE(orvane_control_running(LIMITS, {real_.processes, Os::Linux}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"pgrep|-x|OrvaneControl|Orvane Control|",
                                               "pgrep|-x|OrvaneControl|Orvane Control|"}));
}

// The system's own pgrep against processes of those names: either name alone is found, a name
// that only begins like one is not.
TEST(CompanionQuery, RealPgrepMatchesEitherWholeName) {
  LINUX_ONLY("pgrep is not asked on Windows");
  test::RealIo real;
  test::TempDir dir;
  const auto run_as = [&](const std::string& name) {
    std::filesystem::copy_file("/bin/sleep", dir.path() / name,
                               std::filesystem::copy_options::overwrite_existing);
    // posix_spawn returns once the child runs the copy: its name is already the new one.
    return real.processes.start({(dir.path() / name).string(), "30"}, false);
  };
  for (const auto& [name, found] : std::vector<std::pair<std::string, bool>>{
           {"Orvane Control", true}, {"OrvaneControl", true}, {"Orvane Controller", false}}) {
    auto child = run_as(name);
    EXPECT_EQ(orvane_control_running(LIMITS, {real.processes, Os::Linux}), found) << name;
    child->kill();
    child->wait();
  }
}

TEST_F(StandInTools, CompanionCheckOffWhenPgrepIsMissingFailsOrHangs) {
  LINUX_ONLY("pgrep is not asked on Windows");
  EXPECT_FALSE(orvane_control_running(LIMITS, system(Os::Linux)));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].rfind("(orvane control detection skipped: could not start pgrep: ", 0), 0u)
      << notes_[0];

  tool("pgrep", "exit 3");
  EXPECT_FALSE(orvane_control_running(LIMITS, system(Os::Linux)));
  tool("pgrep", "exec /bin/sleep 30");
  EXPECT_FALSE(orvane_control_running(SHORT, system(Os::Linux)));
  EXPECT_EQ(calls().size(), 2u);  // a failed query ends the check at once
  ASSERT_EQ(notes_.size(), 3u);
  EXPECT_EQ(notes_[1], "(orvane control detection skipped: pgrep ended with status 3 )");
  EXPECT_EQ(notes_[2], "(orvane control detection skipped: pgrep gave no answer within 300 ms )");
}

// ---- tasklist (Windows rules, run here with a stand-in) -----------------------------------------

constexpr const char* TASKS =
    "\"System\",\"4\",\"Services\",\"0\",\"144 K\"\n"
    "\"TTERMPRO.EXE\",\"5120\",\"Console\",\"1\",\"9,000 K\"\n"
    "\"putty.exe\",\"4410\",\"Console\",\"1\",\"8,100 K\"\n";

TEST(TasklistOutput, KnownProgramsInOrderOfPreference) {
  EXPECT_EQ(serial_app_in_tasklist(TASKS), "PuTTY");
  EXPECT_EQ(serial_app_in_tasklist(std::string(TASKS) + "\"OrvaneControl.exe\",\"9\"\n"),
            "Orvane Control");
  EXPECT_EQ(serial_app_in_tasklist("\"Arduino IDE.exe\",\"1\"\n"), "Arduino IDE");
  EXPECT_EQ(serial_app_in_tasklist("\"myputty.exe\",\"1\"\n\"ttermpro.exe.bak\",\"2\"\n"),
            std::nullopt);
  EXPECT_EQ(serial_app_in_tasklist(""), std::nullopt);

  EXPECT_TRUE(companion_in_tasklist("\"ORVANECONTROL.APP.EXE\",\"1\"\n"));
  EXPECT_FALSE(companion_in_tasklist(TASKS));
  EXPECT_FALSE(companion_in_tasklist("\"notorvanecontrol.exe\",\"1\"\n"));
}

struct WindowsPorts {
  explicit WindowsPorts(ProcessRunner& processes) : io{layer, processes} {}
  std::vector<std::string> opened;
  bool held = false;
  SerialLayer layer{
      [] {
        return std::vector<PortInfo>{{"COM3", "a380", "f085"}};
      },
      [this](const std::string& path, const SerialSettings&) -> std::unique_ptr<SerialPort> {
        opened.push_back(path);
        if (held) throw SerialError("could not open port " + path + ": Access is denied.");
        return std::make_unique<test::NullPort>();
      }};
  // The ports above, with the runner of the stand-in tasklist.
  StepContext io;
};

TEST_F(StandInTools, WindowsHolderByOpeningThePort) {
  tasklist(TASKS);
  WindowsPorts ports(processes());

  EXPECT_EQ(find_port_holder(ports.io, "COM7", LIMITS, Os::Windows), std::nullopt);
  EXPECT_TRUE(ports.opened.empty());  // not listed: never opened

  EXPECT_EQ(find_port_holder(ports.io, "COM3", LIMITS, Os::Windows), std::nullopt);  // opens: free
  EXPECT_EQ(ports.opened, std::vector<std::string>{"COM3"});

  ports.held = true;
  EXPECT_EQ(find_port_holder(ports.io, "COM3", LIMITS, Os::Windows), "PuTTY");
  EXPECT_EQ(calls(), (std::vector<std::string>{"tasklist|/fo|csv|/nh|"}));
}

TEST_F(StandInTools, WindowsHolderWithoutAKnownProgram) {
  WindowsPorts ports(processes());
  ports.held = true;
  EXPECT_EQ(find_port_holder(ports.io, "COM3", LIMITS, Os::Windows),
            "another process");  // no tasklist

  tasklist("\"System\",\"4\"\n");
  EXPECT_EQ(find_port_holder(ports.io, "COM3", LIMITS, Os::Windows), "another process");
}

TEST_F(StandInTools, WindowsCompanionCheckAndHint) {
  tasklist("\"OrvaneControl.App.exe\",\"77\"\n");
  EXPECT_TRUE(orvane_control_running(LIMITS, {processes(), Os::Windows}));
  EXPECT_EQ(windows_serial_holder_hint(LIMITS, {processes(), Os::Windows}), "Orvane Control");

  tasklist(TASKS, 1);  // failed command
  EXPECT_FALSE(orvane_control_running(LIMITS, system(Os::Windows)));
  EXPECT_EQ(windows_serial_holder_hint(LIMITS, {processes(), Os::Windows}), std::nullopt);

  tasklist("", 0, true);
  EXPECT_FALSE(orvane_control_running(SHORT, system(Os::Windows)));
  EXPECT_EQ(notes_,
            (std::vector<std::string>{
                "(orvane control detection skipped: tasklist ended with status 1 )",
                "(orvane control detection skipped: tasklist gave no answer within 300 ms )"}));
}

}  // namespace
}  // namespace orvane
