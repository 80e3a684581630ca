// The console-line handling of STEP-5, without a port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/identification_lines.h"
#include "update/serial_flash.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string IDENT =
    "VKTN-1234|NAME|WIFI|0.0.0.0|1.5.41|1|homenet|pw|STWF|192.168.10.99|255.255.255.0|"
    "192.168.10.1|0|0|0|0|1";
const std::string IDENT_MASKED =
    "VKTN-1234|NAME|WIFI|0.0.0.0|1.5.41|1|homenet|********|STWF|192.168.10.99|255.255.255.0|"
    "192.168.10.1|0|0|0|0|1";

class ConsoleLinesTest : public ::testing::Test {
 protected:
  IdentLineSlot slot;
  std::atomic<bool> quiet{false};
  std::vector<std::string> logged;
  SerialConsoleLines lines{slot, quiet, [this](const std::string& l) { logged.push_back(l); }};
};

TEST_F(ConsoleLinesTest, CutsAtLineFeedTrimsAndSkipsEmptyLines) {
  lines.feed("new nameble=NA");
  EXPECT_THAT(logged, IsEmpty());
  lines.feed("ME\r\n\r\n  \n  new namestring=SN-1 \n tail");
  EXPECT_THAT(logged,
              ElementsAre("[SERIALFLASH] new nameble=NAME", "[SERIALFLASH] new namestring=SN-1"));
}

TEST_F(ConsoleLinesTest, DropsInvalidUtf8ButKeepsCharactersSplitBetweenReads) {
  lines.feed("caf\xc3");
  lines.feed("\xa9 \xff\xfe ok\xe2\x82\n");  // stray bytes and a cut-off sequence are dropped
  EXPECT_THAT(logged, ElementsAre("[SERIALFLASH] caf\xc3\xa9  ok"));
}

TEST_F(ConsoleLinesTest, KeepsIdentificationLinesAndMasksThemWhenRelayed) {
  lines.feed(IDENT + "\n");
  EXPECT_THAT(logged, ElementsAre("[SERIALFLASH] " + IDENT_MASKED));
  EXPECT_EQ(slot.get(), IDENT);  // the worker reads the name from the real line
  lines.feed("VKTNX no bar\n");
  EXPECT_EQ(slot.get(), IDENT);
}

TEST_F(ConsoleLinesTest, QuietStoresButRelaysNothing) {
  quiet = true;
  lines.feed("[HW SERIAL]:#?\n" + IDENT + "\n");
  EXPECT_THAT(logged, IsEmpty());
  EXPECT_EQ(slot.get(), IDENT);
  quiet = false;
  lines.feed("after\n");
  EXPECT_THAT(logged, ElementsAre("[SERIALFLASH] after"));
}

// The relay masks with the one mask of the identification line: the password in none of the
// line's shapes, and nothing in a line that has none (the serial number's echo included).
TEST_F(ConsoleLinesTest, RelaysEveryShapeOfTheIdentificationLineMasked) {
  std::vector<std::string> want;
  for (const auto& c : test::ident_line_cases()) {
    lines.feed(c.line + "\n");
    want.push_back("[SERIALFLASH] " + c.logged);
  }
  for (const auto& l : test::lines_without_password()) {
    lines.feed(l + "\n");
    if (!l.empty()) want.push_back("[SERIALFLASH] " + l);
  }
  EXPECT_EQ(logged, want);
}

TEST_F(ConsoleLinesTest, ALineWithoutEndIsCappedAndTheNextLinesStillCount) {
  const std::string flood(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) lines.feed(flood);
  lines.feed("\nnew nameble=NAME\n");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_LT(logged[0].size(), 8192u);
  EXPECT_THAT(logged[0], HasSubstr("more bytes dropped"));
  EXPECT_EQ(logged[1], "[SERIALFLASH] new nameble=NAME");
}

}  // namespace
}  // namespace orvane
