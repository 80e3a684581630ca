#include "update/step_progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

// Each case: a step and its lines in order, with the percentage each line reports (-1: none).
TEST(StepProgress, ReadsEachFlashersOwnLines) {
  struct Line {
    const char* text;
    int percent;
  };
  struct Case {
    const char* step;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"STEP-1",
       {{"[STEP-1] Erase flash", -1},
        {"[STEP-1] Write 14592 bytes to flash (228 pages)", -1},
        {"[STEP-1] [==========                    ] 33% (76/228 pages)", 16},
        {"[STEP-1] [==========                    ] 33% (76/228 pages)", -1},    // no change
        {"[STEP-3] [==============================] 100% (228/228 pages)", -1},  // other step
        {"[STEP-1] [==============================] 100% (228/228 pages)", 50},
        {"[STEP-1] Verify 14592 bytes of flash", -1},
        {"[STEP-1] [===============               ] 50% (114/228 pages)", 75},
        {"[STEP-1] [==============================] 100% (228/228 pages)", 100},
        {"[STEP-1] 1000% (1/2 pages)", -1}}},  // not a percentage
      {"STEP-2",
       {{"[STEP-2] Writing at 0x00010000... (20 %)", 20},
        {"[STEP-2] Writing at 0x00020000... (100%)", 100},
        {"[STEP-2] Writing at 0x00030000... (x %)", -1},
        {"[STEP-1] Writing at 0x00010000... (50 %)", -1}}},
      {"STEP-4",
       {{"[PROGRESS][soft] 40%", 40}, {"[PROGRESS][firm] 7%", 7}, {"[PROGRESS][other] 9%", -1}}},
      {"STEP-5",
       {{"[SERIALFLASH]: write VKTN-0001", 10},
        {"[SERIALFLASH] Sending Name X", 35},
        {"[SERIALFLASH] Sending Serial Y", 65},
        {"[SERIALFLASH] Flash process completed.", 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    StepProgress p;
    p.start(c.step);
    for (const Line& l : c.lines) {
      const auto got = p.read(l.text);
      EXPECT_EQ(got.value_or(-1), l.percent) << l.text;
    }
  }
}

TEST(StepProgress, ANewStepStartsFromZero) {
  StepProgress p;
  p.start("STEP-1");
  p.read("[STEP-1] Verify 64 bytes of flash");
  EXPECT_EQ(p.read("[STEP-1] [=] 100% (1/1 pages)").value_or(-1), 100);
  p.start("STEP-3");
  EXPECT_EQ(p.read("[STEP-3] [=] 100% (1/1 pages)").value_or(-1), 50);  // the write half
}

}  // namespace
}  // namespace orvane
