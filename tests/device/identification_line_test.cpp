// Reading and masking the device's identification line: the WiFi password must not show in any
// shape the line can take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "device/console_protocol.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fields 0-6, then the password, then the fixed tail (eight network settings, edition).
const std::string HEAD = "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|";
const std::string TAIL = "|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|1";

std::string line(const std::string& ssid, const std::string& password) {
  return HEAD + ssid + "|" + password + TAIL;
}

// A line as the listeners deliver it once the splitter's cap cut it.
std::string capped(const std::string& raw, std::size_t max_line) {
  LineSplitter s(LineSplitter::Options{.max_line = max_line});
  std::string out;
  s.feed(raw + "\n", [&](std::string_view l) { out = std::string(l); });
  return out;
}

TEST(MaskIdentificationLine, ThePasswordNeverShows) {
  struct Case {
    std::string line, expected, secret;
  };
  const std::string masked_tail = "|********" + TAIL;
  const Case cases[] = {
      {line("homenet", "Pw-secret-77"), HEAD + "homenet" + masked_tail, "secret"},
      // A '|' in the network name or the password moves the password; all that lies between
      // field 7 and the fixed tail is masked.
      {line("Home|net", "Pw-secret-77"), HEAD + "Home" + masked_tail, "secret"},
      {line("homenet", "Pw|secret|77"), HEAD + "homenet" + masked_tail, "secret"},
      {"VKTN-1234|Ho|me|WIFI|0.0.0.0|1.5.41|1|homenet|Pw-secret-77" + TAIL,
       "VKTN-1234|Ho|me|WIFI|0.0.0.0|1.5.41|1|********" + TAIL, "secret"},
      // Stray bytes before the line.
      {"\x01" + line("homenet", "Pw-secret-77"), "\x01" + HEAD + "homenet" + masked_tail, "secret"},
      {"x|" + line("homenet", "Pw-secret-77"), "x|" + HEAD + "********" + TAIL, "secret"},
      // Without its tail the end of the password cannot be told: the whole line goes.
      {HEAD + "homenet|Pw-secret-77|STWF|192.168.10.99", "********", "secret"},
      {capped(line("homenet", "Pw-secret-77"), 56), "********", "secret"},
      {capped(line("homenet", "Pw|s|e|c|r|e|t|-|7|7|x|y|z"), 70), "********", "e|c"},
      {"VKTN-1|N|W", "********", "VKTN-1|N|W"},
      // 17 fields without the prefix still carry a password in field 7.
      {"X|N|W|a|v|1|net|pw-secret|S|i|m|g|0|0|0|0|1", "X|N|W|a|v|1|net|********|S|i|m|g|0|0|0|0|1",
       "secret"},
  };
  for (const auto& c : cases) {
    const auto out = mask_identification_line(c.line);
    EXPECT_EQ(out, c.expected) << c.line;
    EXPECT_THAT(out, Not(HasSubstr(c.secret))) << c.line;
  }
}

TEST(MaskIdentificationLine, OtherLinesAreUnchanged) {
  for (const std::string l : {"WIFI-V:2.0.0|", "a|b|c|d|e|f|g|h|i", "new nameble=NAME", ""}) {
    EXPECT_EQ(mask_identification_line(l), l);
  }
}

TEST(ParseIdentificationLine, ReadsTheFieldsAndTheEditionFromTheEnd) {
  auto clean = parse_identification_line(line("homenet", "pw"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->id, "VKTN-1234");
  EXPECT_EQ(clean->name, "Home");
  EXPECT_EQ(clean->firmware, "1.5.41");
  EXPECT_FALSE(clean->lite);

  // A '|' in the password leaves the edition last, not at index 16.
  auto lite =
      parse_identification_line(HEAD + "homenet|p|w" + TAIL.substr(0, TAIL.size() - 1) + "2");
  ASSERT_TRUE(lite);
  EXPECT_TRUE(lite->lite);

  auto short_line = parse_identification_line("VKTN-9|Nm");
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->name, "Nm");
  EXPECT_EQ(short_line->firmware, "");
  EXPECT_FALSE(short_line->lite);

  EXPECT_FALSE(parse_identification_line("\x01" + line("homenet", "pw")));
  EXPECT_FALSE(parse_identification_line("WIFI-V:2.0.0|"));
  // Not an identification line, so not read as one (it would stand for the device's answer).
  EXPECT_FALSE(parse_identification_line("VKTN boot banner"));
}

TEST(IsIdentificationLine, PrefixAndSeparator) {
  EXPECT_TRUE(is_identification_line("VKTN-1|x"));
  EXPECT_FALSE(is_identification_line("VKTNX no bar"));
  EXPECT_FALSE(is_identification_line("xVKTN-1|x"));
}

}  // namespace
}  // namespace orvane
