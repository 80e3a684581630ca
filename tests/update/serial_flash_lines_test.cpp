// The console-line handling of STEP-5 (and the password mask the nRF step shares), without a port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/serial_flash.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string IDENT =
    "VKTN-1234|NAME|WIFI|0.0.0.0|1.5.41|1|homenet|pw|STWF|192.168.10.99|255.255.255.0|"
    "192.168.10.1|0|0|0|0|1";
const std::string IDENT_MASKED =
    "VKTN-1234|NAME|WIFI|0.0.0.0|1.5.41|1|homenet|********|STWF|192.168.10.99|255.255.255.0|"
    "192.168.10.1|0|0|0|0|1";

TEST(MaskIdentificationLine, ReplacesOnlyThePasswordField) {
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {IDENT, IDENT_MASKED},
      // 17 fields without the VKTN prefix are still an identification line.
      {"X|N|W|a|v|1|net|pw|S|i|m|g|0|0|0|0|1", "X|N|W|a|v|1|net|********|S|i|m|g|0|0|0|0|1"},
      // An empty password still becomes the mask, so the line's shape says nothing.
      {"VKTN-1|N|W|a|v|1|net||S", "VKTN-1|N|W|a|v|1|net|********|S"},
      {"VKTN-1|N|W", "VKTN-1|N|W"},                // no field 7
      {"WIFI-V:2.0.0|", "WIFI-V:2.0.0|"},          // not an identification line
      {"a|b|c|d|e|f|g|h|i", "a|b|c|d|e|f|g|h|i"},  // neither prefix nor 17 fields
      {"new nameble=NAME", "new nameble=NAME"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_identification_line(c.line), c.expected) << c.line;
}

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

}  // namespace
}  // namespace orvane
