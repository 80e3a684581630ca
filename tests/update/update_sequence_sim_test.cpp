// The real step table in simulation mode: every step hands over to its stub, nothing touches a
// port or starts a flasher (the tools given do not exist), and the run succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/engine_hooks.h"
#include "update/log_recorder.h"
#include "update/sim_steps.h"
#include "update/update_sequence.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;

TEST(SimulatedUpdate, RunsTheWholeTableThroughTheStubs) {
  auto stubs = std::make_shared<SimStubs>();
  add_engine_sim_stubs(*stubs);
  set_sim_stubs(stubs);

  FirmwareSet fw;
  fw.passthr = "/fw/p.bin";
  fw.bossac = "/fw/a.bin";
  test::LogRecorder rec;
  SequenceTiming fast;
  fast.sleep = [](std::chrono::milliseconds) {};
  const bool failed =
      run_update_sequence("/dev/pts/9", "VKTN-1234", "MYDEV", fw, 0, rec.log(), rec.emit(),
                          default_update_steps({"/nonexistent/bossac"}), fast);
  set_sim_stubs(nullptr);

  EXPECT_FALSE(failed);
  EXPECT_EQ(rec.lines().back(), "✅ Update sequence completed! ✅");
  EXPECT_EQ(rec.starting_with("EVENT step-done").size(), 5u);
  EXPECT_EQ(rec.starting_with("[BOOT] Triggering bootloader...").size(), 2u);
  EXPECT_THAT(rec.starting_with("[STEP-1] Exited"), ElementsAre("[STEP-1] Exited with code 0"));
  EXPECT_EQ(rec.starting_with("[STEP-2] Writing at").size(), 6u);
  EXPECT_TRUE(rec.has("[STEP-3] Verify successful"));
  EXPECT_TRUE(rec.has("[SERIALFLASH]: write MYDEV, VKTN-1234..."));
  EXPECT_TRUE(rec.starting_with("[ERROR]").empty());
}

}  // namespace
}  // namespace orvane
