// The simulated steps run by the sequence: the run succeeds with the lines of every step,
// and nothing lists or opens a port or starts a program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/sim_steps.h"
#include "update/log_recorder.h"
#include "update/step_io.h"
#include "update/update_sequence.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;

TEST(SimulatedUpdate, RunsTheWholeTableWithoutTouchingTheDevice) {
  int touched = 0;  // the sequence runs on this thread
  SerialLayer serial;
  serial.list = [&] {
    ++touched;
    return std::vector<PortInfo>{};
  };
  serial.open = [&](const std::string& p, const SerialSettings&) -> std::unique_ptr<SerialPort> {
    ++touched;
    throw SerialError("cannot open " + p);
  };
  test::FakeProcessRunner processes;

  FirmwareSet fw;
  fw.passthr = "/fw/p.bin";
  fw.bossac = "/fw/a.bin";
  test::LogRecorder rec;
  SequenceTiming fast;
  fast.sleep = [](std::chrono::milliseconds) {};
  SimUpdateSteps steps;
  const bool failed = run_update_sequence("/dev/pts/9", "VKTN-1234", "MYDEV", fw, 0, rec.log(),
                                          rec.emit(), steps, {serial, processes}, fast);

  EXPECT_FALSE(failed);
  EXPECT_EQ(touched, 0);
  EXPECT_TRUE(processes.calls().empty());
  EXPECT_EQ(rec.lines().back(), "✅ Update sequence completed! ✅");
  EXPECT_EQ(rec.starting_with("EVENT step-done").size(), 5u);
  EXPECT_EQ(rec.starting_with("[BOOT] Triggering bootloader...").size(), 2u);
  EXPECT_THAT(rec.starting_with("[STEP-1] Exited"), ElementsAre("[STEP-1] Exited with code 0"));
  EXPECT_EQ(rec.starting_with("[STEP-2] Writing at").size(), 6u);
  EXPECT_TRUE(rec.has("[STEP-3] Verify successful"));
  EXPECT_TRUE(rec.has("[NRFFLASH] Flash process completed."));
  EXPECT_TRUE(rec.has("[SERIALFLASH]: write MYDEV, VKTN-1234..."));
  EXPECT_TRUE(rec.starting_with("[ERROR]").empty());
}

}  // namespace
}  // namespace orvane
