// The text helpers shared by everything that reads devices and child processes.
#include "common/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane {
namespace {

using ::testing::ElementsAre;

TEST(TextHelpers, InvalidUtf8IsDroppedAndBlanksTrimmed) {
  EXPECT_EQ(valid_utf8("ok \xff\xfe é \xe2\x82 €"), "ok  é  €");
  EXPECT_EQ(valid_utf8("\xc0\xaf\xed\xa0\x80x"), "x");  // overlong and surrogate
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t\r\n"), "");
}

TEST(TextHelpers, OnlyWellFormedSequencesSurvive) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\xe0\x80\xaf"
       "a",
       "a"},  // overlong three-byte form
      {"\xf0\x80\x80\xaf"
       "a",
       "a"},  // overlong four-byte form
      {"\xf4\x90\x80\x80"
       "a",
       "a"},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80"
       "a",
       "a"},                                     // lead byte that starts nothing
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"a\xe2\x82", "a"},                        // cut at the end
      {"\xe2(\xa1", "("},                        // resynchronises on the next byte
  };
  for (const auto& c : cases) {
    const std::string out = valid_utf8(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Whatever comes out can be sent to the page.
    EXPECT_NO_THROW((void)nlohmann::json(out).dump()) << c.in;
  }
}

TEST(TextHelpers, TrimViewPointsIntoTheText) {
  const std::string text = "\v\f x y \t";
  const std::string_view v = trim_view(text);
  EXPECT_EQ(v, "x y");
  EXPECT_EQ(v.data(), text.data() + 3);
  EXPECT_TRUE(trim_view(" \n").empty());
}

TEST(TextHelpers, SplitKeepsEmptyPieces) {
  EXPECT_THAT(split("a|b||c", '|'), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(split("", '|'), ElementsAre(""));
  EXPECT_THAT(split("|", '|'), ElementsAre("", ""));
  EXPECT_EQ(ascii_lower("Ab-ÄZ"), "ab-Äz");
}

}  // namespace
}  // namespace orvane
