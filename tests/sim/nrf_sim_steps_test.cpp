// The simulation stand-ins of STEP-4 and STEP-5.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/sim_steps_nrf_serial.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;

// The progress is split across two blocks: "soft" goes from 0 to 50 percent and "firm" from 50 to
// 100, in steps of ten, and "firm" repeats 50 when it starts. Each block is announced before its
// progress lines.
TEST(SimSteps, NrfLogsBothBlocksFromZeroToHundred) {
  std::vector<std::string> lines;
  sim_nrf([&](const std::string& l) { lines.push_back(l); });
  EXPECT_THAT(
      lines,
      ElementsAre("[INFO] Starting Bluetooth Update..", "[INFO] Programming Bluetooth Chip..",
                  "[NRFFLASH] Sending block \"soft\" at 0x0", "[PROGRESS][soft] 0%",
                  "[PROGRESS][soft] 10%", "[PROGRESS][soft] 20%", "[PROGRESS][soft] 30%",
                  "[PROGRESS][soft] 40%", "[PROGRESS][soft] 50%",
                  "[NRFFLASH] Sending block \"firm\" at 0x0", "[PROGRESS][firm] 50%",
                  "[PROGRESS][firm] 60%", "[PROGRESS][firm] 70%", "[PROGRESS][firm] 80%",
                  "[PROGRESS][firm] 90%", "[PROGRESS][firm] 100%",
                  "[NRFFLASH] Flash process completed."));
}

// The serial number is passed first and the name second, yet the name is written first in the log.
TEST(SimSteps, SerialLogsTheFourLines) {
  std::vector<std::string> lines;
  sim_serial("1234", "SIM9001", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_THAT(lines, ElementsAre("[SERIALFLASH]: write SIM9001, 1234...",
                                 "[SERIALFLASH] Sending Name SIM9001...",
                                 "[SERIALFLASH] Sending Serial 1234...",
                                 "[SERIALFLASH] Flash process completed."));
}

}  // namespace
}  // namespace orvane
