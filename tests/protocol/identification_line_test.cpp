// Reading and masking the device's identification line: the WiFi password must not show in any
// shape the line can take.
#include "protocol/identification_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "protocol/identification_lines.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::ident_fields;

TEST(MaskIdentificationLine, ThePasswordNeverShowsAndNothingElseIsMasked) {
  for (const auto& c : test::ident_line_cases()) {
    SCOPED_TRACE(c.what);
    const auto out = mask_identification_line(c.line);
    EXPECT_EQ(out, c.logged);
    for (const auto& secret : c.secrets) EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
}

TEST(MaskIdentificationLine, LinesWithoutAPasswordAreUnchanged) {
  for (const auto& l : test::lines_without_password()) {
    EXPECT_EQ(mask_identification_line(l), l);
  }
}

TEST(ParseIdentificationLine, ReadsTheFieldsAndTheEditionFromTheEnd) {
  auto clean = parse_identification_line(ident_fields("Home", "homenet", "pw", "1"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->id, "VKTN-1234");
  EXPECT_EQ(clean->name, "Home");
  EXPECT_EQ(clean->firmware, "1.5.41");
  EXPECT_FALSE(clean->lite);

  // A '|' in the password leaves the edition last, not at index 16.
  auto lite = parse_identification_line(ident_fields("Home", "homenet", "p|w", "2"));
  ASSERT_TRUE(lite);
  EXPECT_TRUE(lite->lite);

  auto short_line = parse_identification_line("VKTN-9|Nm");
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->name, "Nm");
  EXPECT_EQ(short_line->firmware, "");
  EXPECT_FALSE(short_line->lite);

  EXPECT_FALSE(parse_identification_line("\x01" + ident_fields("Home", "homenet", "pw", "1")));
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
