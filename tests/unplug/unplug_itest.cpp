// The unplug injection at each trigger point the real engine reaches today, against the device
// emulator: the real steps run in a child process (the injection is one-shot for a process) with
// ORVANE_UNPLUG_AT set, and each run must end, well within its limit, on the failure lines of
// the step the unplug hits, with the injection's exact messages on standard output. A device that
// is pulled and comes back under a new path must be found there by the step's retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "emulator/emulator_fixture.h"
#include "platform/process.h"
#include "platform/unplug_sim.h"
#include "samba/flasher_fixture.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"
#include "update/stand_in_tools.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::EmulatorProcess;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;

constexpr auto LIMIT = 40s;  // the driver is killed past this; a run takes a few seconds

struct DriverRun {
  ProcessResult result;
  std::vector<std::string> log;  // the engine's lines
  std::chrono::steady_clock::duration took;
};

class UnplugAtPoint : public ::testing::Test {
 protected:
  UnplugAtPoint() {
    test::write_file(fw_ / "passthr.bin", test::samd_image());
    test::write_file(fw_ / "app.bin", test::samd_image());
    // Bytes that do not compress: at the paced line of the STEP-2 point the write lasts about
    // 6 s, well past the unplug.
    std::string esp(64 * 1024, '\0');
    std::uint32_t x = 12345;
    for (auto& c : esp) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    test::write_file(fw_ / "esp.bin", esp);
    test::write_file(fw_ / "firm.json", "[1,2,3,4]");
    test::write_file(fw_ / "soft.json", "[5,6,7,8]");
  }

  // The emulator's n-th port (from 0): each enumeration gets the next name beside the bus.
  std::string port(const EmulatorProcess& emu, int n) const {
    return (emu.bus().parent_path() / ("ttyACM" + std::to_string(n))).string();
  }

  // `at` null: no injection. `exit`: 1 when the update must fail, 0 when it must succeed.
  DriverRun drive(const EmulatorProcess& emu, const char* at, const char* after,
                  std::vector<std::string> args, int exit = 1) {
    test::ScopedEnv bus("ORVANE_EMULATED_BUS", emu.bus().string());
    test::ScopedEnv point(UNPLUG_AT_ENV, at);
    test::ScopedEnv delay(UNPLUG_AFTER_ENV, after);
    test::ScopedEnv sim("ORVANE_SIM", nullptr);
    std::vector<std::string> argv = {ORVANE_UNPLUG_DRIVER, "--fw-dir", fw_.path().string(),
                                     "--bossac", "bossac"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto t0 = std::chrono::steady_clock::now();
    DriverRun r{run_process(argv, LIMIT, true), {}, {}};
    r.took = std::chrono::steady_clock::now() - t0;
    std::istringstream err(r.result.err);
    for (std::string line; std::getline(err, line);) r.log.push_back(line);
    EXPECT_FALSE(r.result.timed_out);
    EXPECT_EQ(r.result.exit_code, exit) << "the update's result\n" << r.result.err;
    EXPECT_LT(r.took, 25s);  // no hang
    return r;
  }

  // The injection's messages on standard output, for one arming.
  static std::string messages(const std::string& at, const std::string& delay,
                              const std::string& target) {
    return ">>> UNPLUG_SIM: enabled (ORVANE_UNPLUG_AT=" + at + ")\n" +
           ">>> UNPLUG_SIM: armed for " + at + " (+" + delay + "s)\n" +
           "\n>>> UNPLUG_SIM: simulating USB unplug now (" + at + ", device=" + target + ")\n\n";
  }

  // The run's last lines: the step's own failure lines, then the sequence's closing lines. A
  // line ending in "*" stands for any line that begins with the rest.
  static void ends_with(const DriverRun& r, std::vector<std::string> tail) {
    tail.push_back("❌ Update failed. Please check the logs and try again.");
    tail.push_back("[ERROR UPDATE FAILED]");
    std::vector<Matcher<std::string>> want;
    for (const auto& l : tail) {
      if (l.ends_with('*')) {
        want.push_back(StartsWith(l.substr(0, l.size() - 1)));
      } else {
        want.push_back(l);
      }
    }
    ASSERT_GE(r.log.size(), tail.size()) << r.result.err;
    EXPECT_THAT(std::vector<std::string>(r.log.end() - static_cast<long>(tail.size()), r.log.end()),
                ElementsAreArray(want))
        << r.result.err;
  }

  test::TempDir fw_;
};

// One trigger point: how the emulator starts, how the driver runs the sequence, which of the
// emulator's ports (by enumeration) the injection takes, and the step's failure lines, which
// end the run right before the closing lines. <P0> and <P1> in the lines stand for those ports.
struct Point {
  const char* name;
  const char* at;
  const char* after;  // ORVANE_UNPLUG_AFTER_S, null: unset (2.0)
  std::vector<std::string> emulator;
  std::vector<std::string> driver;
  int target;
  std::vector<std::string> tail;
  // The flasher the step abandoned may still write to standard output after the messages.
  bool abandons_flasher = false;
};

std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << p.name;
}

const Point POINTS[] = {
    // The application's port is gone before the bootloader entry: every attempt looks for the
    // device under its other identities, and none comes.
    {"Step1",
     "STEP-1",
     "0",
     {},
     {"--fire", "hook"},
     0,
     {"[ERROR] STEP-1 failed: [BOOT] Device not found again after <P0>"}},
    // The bootloader's port is lost as it shows up: the wait misses it, and the retries, finding
    // the application's port gone as well, look for the device in vain.
    {"WaitBoot",
     "WAIT_BOOT",
     "0",
     {},
     {"--fire", "hook"},
     1,
     {"[ERROR] STEP-1 failed: [BOOT] Device not found again after <P0>"}},
    {"WaitPassthru",
     "WAIT_PASSTHRU",
     "0",
     {"--mode", "stuck"},
     {"--from", "STEP-2", "--fire", "hook"},
     0,
     {"[ERROR] STEP-2 failed: [WAIT] passthrough port not found after re-enumeration"}},
    // The default delay, from the moment the flasher starts writing through the passthrough,
    // on a line paced like the real UART so that the write is still going.
    {"Step2",
     "STEP-2",
     nullptr,
     {"--mode", "stuck", "--pace-baud", "115200"},
     {"--from", "STEP-2", "--fire", "run"},
     0,
     {"[STEP-2] USB device disconnected — aborting STEP-2",
      "[ERROR] STEP-2 failed: USB device disconnected during flash",
      "[ERROR] STEP-2 failed: [STEP-2] USB device disconnected during flash"},
     true},
    // A device whose WiFi module is current: STEP-1 and STEP-2 skipped, the unplug lands right
    // after the bootloader touch opened the port.
    {"Step3",
     "STEP-3",
     "0",
     {},
     {"--skipmode", "1", "--fire", "open"},
     0,
     {"[ERROR] STEP-3 failed: [STEP-3] *"}},
    {"WaitAppStep4",
     "WAIT_APP",
     "0",
     {},
     {"--from", "STEP-4", "--fire", "hook"},
     0,
     {"[ERROR] STEP-4 failed: [WAIT] device port not found after re-enumeration"}},
    // Port found and opened, then the handshake write meets the vanished device.
    {"Step4",
     "STEP-4",
     "0",
     {},
     {"--from", "STEP-4", "--fire", "run"},
     0,
     {"[NRFFLASH] Sending DAP handshake...", "[ERROR] NRFFLASH Failed",
      "[ERROR] STEP-4 failed: STEP-4 reported an error (see log above)"}},
    {"Step5",
     "STEP-5",
     "0",
     {},
     {"--from", "STEP-5", "--fire", "open"},
     0,
     {"[SERIALFLASH] Sending Name UNPLUGGED...",
      "[SERIALFLASH] Error During flashing: write failed on <P0>: [Errno 6] Device not configured",
      "[ERROR] SERIALFLASH write failed", "[SERIALFLASH] Port closed properly.",
      "[SERIALFLASH] Flash process completed.",
      "[ERROR] STEP-5 failed: STEP-5 reported an error (see log above)"}},
    {"WaitAppStep5",
     "WAIT_APP",
     "0",
     {},
     {"--from", "STEP-5", "--fire", "hook"},
     0,
     {"[SERIALFLASH] NO PORT", "[ERROR] SERIALFLASH no app port — serial number NOT written",
      "[ERROR] STEP-5 failed: STEP-5 reported an error (see log above)"}},
};

class AtEachPoint : public UnplugAtPoint, public ::testing::WithParamInterface<Point> {};

TEST_P(AtEachPoint, EndsOnTheFailureLinesOfTheStepItHits) {
  const Point& p = GetParam();
  EmulatorProcess emu(p.emulator);
  emu.wait_port([](const PortInfo& info) { return info.vid.has_value(); });
  auto args = p.driver;
  args.insert(args.end(), {"--port", port(emu, 0)});
  const auto r = drive(emu, p.at, p.after, args);

  const auto said = messages(p.at, p.after ? "0.0" : "2.0", port(emu, p.target));
  EXPECT_EQ(p.abandons_flasher ? r.result.out.substr(0, said.size()) : r.result.out, said);
  auto tail = p.tail;
  for (auto& line : tail) {
    for (int n : {0, 1}) {
      const std::string mark = "<P" + std::to_string(n) + ">", path = port(emu, n);
      for (auto at = line.find(mark); at != std::string::npos;
           at = line.find(mark, at + path.size()))
        line.replace(at, mark.size(), path);
    }
  }
  ends_with(r, tail);
  if (!p.after) {
    EXPECT_GE(r.took, 2s);  // the armed point waited out the default delay
  }
}

INSTANTIATE_TEST_SUITE_P(Unplug, AtEachPoint, ::testing::ValuesIn(POINTS),
                         [](const auto& info) { return std::string(info.param.name); });

// The cable is pulled while STEP-3 writes the application, and the device, whose application is
// now incomplete, comes back in its bootloader under a new path: the retry finds it there, writes
// the whole application, and the update goes on to its end.
TEST_F(UnplugAtPoint, Step3RetryAfterAReplugWritesOnTheBootloadersNewPath) {
  // SAM-BA commands before the write: the probe's seven, then six up to the erase; the pull
  // lands among the page writes.
  EmulatorProcess emu({"--fw", "1.5.30", "--drop-at-command", "15", "--return-after-ms", "300"});
  emu.wait_port([](const PortInfo& info) { return info.vid.has_value(); });
  std::filesystem::copy_file(test::source_root() / "firmwares" / "VKT-N_firmware_1.5.41.bin",
                             fw_ / "app.bin", std::filesystem::copy_options::overwrite_existing);
  const auto r = drive(emu, nullptr, nullptr,
                       {"--skipmode", "1", "--from", "STEP-3", "--bossac",
                        test::flasher_exe().string(), "--port", port(emu, 0)},
                       0);
  const auto has = [&](const std::string& line) {
    return std::find(r.log.begin(), r.log.end(), line) != r.log.end();
  };
  // Application port ttyACM0, the bootloader ttyACM1, the bootloader again after the pull.
  EXPECT_TRUE(has("[BOOT] Bootloader port detected: " + port(emu, 1))) << r.result.err;
  EXPECT_TRUE(std::any_of(r.log.begin(), r.log.end(), [](const std::string& l) {
    return l.starts_with("[INFO] STEP-3 transient failure (") && l.ends_with("retry 1/2");
  })) << r.result.err;
  EXPECT_TRUE(has("[BOOT] " + port(emu, 1) + " is gone — looking for the device again..."))
      << r.result.err;
  EXPECT_TRUE(has("[BOOT] Bootloader port detected: " + port(emu, 2))) << r.result.err;
  EXPECT_TRUE(has("[OK] STEP-3 done.")) << r.result.err;
  EXPECT_TRUE(has("✅ Update sequence completed! ✅")) << r.result.err;
  for (const auto& line : r.log) EXPECT_EQ(line.find("Failed to open port"), std::string::npos);
  const auto s = emu.summary();
  EXPECT_EQ(s["app_version"], "1.5.41");
  EXPECT_EQ(s["mode"], "application");
}

}  // namespace
}  // namespace orvane
