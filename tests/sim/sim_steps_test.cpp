// The simulated SAMD and ESP32 steps (the lines the page reads its progress from), and the
// simulated bootloader entry and port resolution.
#include "sim/sim_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/engine_hooks.h"
#include "update/log_recorder.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;

// 33 lines in all: two header lines, 13 write-progress lines, a done line, a verify header, 13
// verify-progress lines, a done line and two closing lines. Progress moves 19 pages per line (228
// / 12), so the line for 19/228 pages shows 8 percent and two of the 30 bar characters.
TEST(SimBossac, TwoPhasesOfThirteenProgressLines) {
  test::LogRecorder rec;
  sim_bossac("STEP-1", rec.log());
  auto l = rec.lines();
  ASSERT_EQ(l.size(), 2u + 13 + 1 + 1 + 13 + 1 + 2);
  EXPECT_EQ(l[0], "[STEP-1] Erase flash");
  EXPECT_EQ(l[1], "[STEP-1] Write 14592 bytes to flash (228 pages)");
  EXPECT_EQ(l[2], "[STEP-1] [" + std::string(30, ' ') + "] 0% (0/228 pages)");
  EXPECT_EQ(l[14], "[STEP-1] [" + std::string(30, '=') + "] 100% (228/228 pages)");
  EXPECT_EQ(l[15], "[STEP-1] Done in 0.5 seconds");
  EXPECT_EQ(l[16], "[STEP-1] Verify 14592 bytes of flash");
  EXPECT_EQ(l[l.size() - 3], "[STEP-1] Done in 0.5 seconds");
  EXPECT_EQ(l[l.size() - 2], "[STEP-1] Verify successful");
  EXPECT_EQ(l.back(), "[STEP-1] Exited with code 0");
  std::vector<std::string> pcts;
  for (int i = 2; i < 15; ++i) {
    // The search starts at position 10 to skip the "[STEP-1] " prefix, so it finds the bracket
    // that closes the bar. The percentage is the text between that bracket and '%'.
    auto close = l[i].find("] ", 10);
    pcts.push_back(l[i].substr(close + 2, l[i].find('%') - close - 2));
  }
  EXPECT_THAT(pcts, ElementsAre("0", "8", "17", "25", "33", "42", "50", "58", "67", "75", "83",
                                "92", "100"));
  EXPECT_EQ(l[3], "[STEP-1] [==                            ] 8% (19/228 pages)");
}

// With 8 pages every page gets a line, so each phase has 9 progress lines (0 to 8) and both phases
// together have 18.
TEST(SimBossac, SmallPageCountsStepByOne) {
  test::LogRecorder rec;
  sim_bossac("STEP-3", rec.log(), 8);
  // 8 pages: 0, 1, ..., 8; 1/8 is 12.5 %, rounded to the even 12.
  EXPECT_EQ(rec.starting_with("[STEP-3] [").size(), 18u);
  // One page of eight fills three of the 30 bar characters.
  EXPECT_TRUE(rec.has("[STEP-3] [===                           ] 12% (1/8 pages)"));
}

// The percent in each line rises in steps of 20, while the address in the same line rises by a
// fixed amount.
TEST(SimEsp32, BannerChipAndWritingLines) {
  test::LogRecorder rec;
  sim_esp32("STEP-2", rec.log());
  EXPECT_THAT(
      rec.lines(),
      ElementsAre(
          "[STEP-2] esptool.py v4.11.0", "[STEP-2] Chip is ESP32-D0WD-V3 (SIM)",
          "[STEP-2] Writing at 0x0000000... (0 %)", "[STEP-2] Writing at 0x0000014... (20 %)",
          "[STEP-2] Writing at 0x0000028... (40 %)", "[STEP-2] Writing at 0x000003c... (60 %)",
          "[STEP-2] Writing at 0x0000050... (80 %)", "[STEP-2] Writing at 0x0000064... (100 %)",
          "[STEP-2] Hash of data verified.", "[STEP-2] Exited with code 0"));
}

// The bootloader entry logs its wait lines and keeps the port, the port resolution keeps it with
// no line; neither lists, opens, runs anything or reaches an injection point.
TEST(SimTable, PortStepsKeepThePortAndTouchNothing) {
  // Every way a step could reach the outside world is recorded here. open also throws, so a step
  // that tried to use a port would fail.
  std::vector<std::string> touched;
  SerialLayer serial;
  serial.list = [&] {
    touched.push_back("list");
    return std::vector<PortInfo>{};
  };
  serial.open = [&](const std::string& p, const SerialSettings&) -> std::unique_ptr<SerialPort> {
    touched.push_back("open " + p);
    throw SerialError("no port in simulation");
  };
  test::FakeProcessRunner processes;
  // The trigger handler is set for the whole process, so it is cleared again before the checks to
  // keep it out of other tests.
  set_trigger_handler([&](const std::string& label) { touched.push_back("hook " + label); });
  const StepContext io{serial, processes};
  SimUpdateSteps steps;
  test::LogRecorder rec;

  // Both steps return the port they were given unchanged. Only the bootloader entry writes lines.
  EXPECT_EQ(steps.trigger_bootloader(io, "/dev/pts/7", rec.log()), "/dev/pts/7");
  EXPECT_EQ(steps.resolve_port(io, "/dev/pts/7", APP_TARGETS, rec.log(), "device"), "/dev/pts/7");
  set_trigger_handler(nullptr);
  EXPECT_THAT(rec.lines(),
              ElementsAre("[BOOT] Triggering bootloader...", "[BOOT] Waiting for Bootloader...",
                          "[WAIT] Waiting.", "[WAIT] Waiting..", "[WAIT] Waiting..."));
  EXPECT_TRUE(touched.empty());
  EXPECT_TRUE(processes.calls().empty());
}

}  // namespace
}  // namespace orvane
