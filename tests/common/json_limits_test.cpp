/*
 * Checks the depth and size guard of check_json_limits and parse_json: only brackets and braces
 * outside strings count, siblings do not add up, and refusals are nlohmann::json exceptions naming
 * the limit hit.
 */
#include "common/json_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

using ::testing::HasSubstr;

std::string nested(std::size_t depth, const std::string& open = "[",
                   const std::string& close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonLimits, DepthIsCountedOutsideStringsOnly) {
  // Each "{\"a\":[" opens two levels, so JSON_MAX_DEPTH / 2 + 1 repeats go two past an even limit;
  // after an escaped backslash the next quote closes the string, so the arrays after it count.
  const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", nested(JSON_MAX_DEPTH), true},
      {"arrays one deeper", nested(JSON_MAX_DEPTH + 1), false},
      {"objects holding arrays", nested(JSON_MAX_DEPTH / 2 + 1, "{\"a\":[", "]}"), false},
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"an escaped backslash closes it", "[\"\\\\\"" + nested(JSON_MAX_DEPTH) + "]", false},
      {"siblings do not add up", "[" + nested(60) + "," + nested(60) + "]", true},
      {"the hostile index of 50,000 levels", "{\"versions\":" + nested(50000) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.accepted) {
      EXPECT_NO_THROW(check_json_limits(c.text));
    } else {
      EXPECT_THROW(check_json_limits(c.text), JsonLimitError);
    }
  }
}

TEST(JsonLimits, RefusalsAreTheReadersOwnErrorsAndSayWhy) {
  try {
    parse_json(nested(100));
    FAIL() << "parsed";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels refused");
  }
  try {
    // "[1,2,3]" is 7 bytes, one over the limit of 6.
    parse_json<nlohmann::json>("[1,2,3]", {.max_bytes = 6});
    FAIL() << "parsed";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_STREQ(e.what(), "JSON text of 7 bytes refused: the limit is 6");
  }
  EXPECT_EQ(parse_json(R"({"a":[1,{"b":"]]"}]})")["a"][1]["b"], "]]");
  // Malformed texts within the limits are the parser's to reject.
  EXPECT_THROW(parse_json("[1,"), nlohmann::json::parse_error);
  // This text never nests deeper than zero, so the parser's own parse_error is expected.
  EXPECT_THROW(parse_json("]]]"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace orvane
