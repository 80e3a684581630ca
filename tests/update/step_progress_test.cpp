#include "update/step_progress.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/types.h"
#include "esp/flasher.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

// The table the page's reader is tested against too.
Json shared_cases() {
  std::ifstream in(test::tests_dir() / "fixtures" / "step_progress_lines.json");
  return Json::parse(in);
}

TEST(StepProgress, ReadsTheSharedTableAsThePageDoes) {
  const Json table = shared_cases();
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    StepProgress reader;
    std::map<std::string, int> percent;  // what the reader reported so far, per step
    for (const auto& row : c["rows"]) {
      const auto line = row[0].get<std::string>();
      const auto got = reader.read(line);
      if (row[1].is_null()) {
        EXPECT_FALSE(got) << line << " moved " << got->step << " to " << got->percent;
        continue;
      }
      if (got) percent[got->step] = got->percent;
      EXPECT_EQ(percent[row[1].get<std::string>()], row[2].get<int>()) << line;
    }
  }
}

// The in-process ESP32 flasher counts its progress itself: the number is the step's progress,
// and the line written from it reads back as the same number.
TEST(StepProgress, AFlashersOwnNumbersOutrankItsLines) {
  StepProgress reader;
  EXPECT_FALSE(reader.report(10)) << "no step runs yet";
  reader.read("[INFO] Running: STEP-2");
  for (int pct = 1; pct <= 100; ++pct) {
    const auto line = "[STEP-2] " + esp::writing_line(0x1000u * static_cast<unsigned>(pct),
                                                      static_cast<unsigned>(pct));
    const auto got = reader.read(line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(got->percent, pct) << line;
  }
  auto got = reader.report(30);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->step, "STEP-2");
  EXPECT_EQ(got->percent, 30);
  // The batch of lines relayed after the number says nothing new.
  EXPECT_FALSE(reader.read("[STEP-2] " + esp::writing_line(0x1000, 20)));
  EXPECT_FALSE(reader.report(30));
  EXPECT_EQ(reader.report(140)->percent, 100);
  // A new attempt reads its lines again until it counts.
  EXPECT_EQ(reader.read("[INFO] Running: STEP-2")->percent, 0);
  EXPECT_EQ(reader.read("[STEP-2] " + esp::writing_line(0x1000, 20))->percent, 20);
}

}  // namespace
}  // namespace orvane
