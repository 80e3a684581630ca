// Safe names and the text sanitisers: tables of server texts and what may be used or shown.
#include "server/server_text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// n copies of c cut with an ellipsis. Built in place: GCC 12 at -O2 warns wrongly about
// string(n, c) + "…" (a copy past the short-string buffer).
std::string cut_text(std::size_t n, char c) {
  std::string s(n, c);
  s += "\u2026";
  return s;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(SafeName, KeepsTrimmedPlainNamesOnly) {
  const struct {
    Json in;
    std::optional<std::string> out;
  } cases[] = {
      {"VKT-N_firmware_2.0.0.bin", "VKT-N_firmware_2.0.0.bin"},
      {" 2.0.0\t", "2.0.0"},
      {"caf\u00e9 1", "caf\u00e9 1"},
      {"\u00a02.0.0\u3000", "2.0.0"},  // Unicode blanks trimmed too
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"sub/x.bin", std::nullopt},
      {"sub\\x.bin", std::nullopt},
      {"C:x.bin", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {".hidden", std::nullopt},
      {" .hidden", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({"a"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_safe_name(c.in), c.out) << c.in.dump();
}

TEST(StripCtrl, TurnsLayoutIntoSpacesAndDropsOtherControls) {
  const std::string in =
      "a\tb\rc\nd\x01"
      "e\x7f"
      "f\xc2\x85g\x1fh";
  EXPECT_EQ(_strip_ctrl(in, false),
            "a b c de"
            "f\xc2\x85gh");
  EXPECT_EQ(_strip_ctrl(in, true),
            "a b c\nde"
            "f\xc2\x85gh");
}

TEST(SafeLine, OneLineCutToTheLimitInCodePoints) {
  const std::string e = "\u00e9";  // two bytes
  std::string long_ascii(130, 'a'), long_accents;
  for (int i = 0; i < 130; ++i) long_accents += e;
  std::string exact(120, 'b');

  const struct {
    Json in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {long_ascii, 120, cut_text(119, 'a')},
      {exact, 120, exact},
      {"  one\ttwo\n three  \r four ", 120, "one two three four"},
      {"x\u00a0\u00a0y\u2028z", 120, "x y z"},
      {"\x01\x02", 120, ""},
      {"0123456789", 5, "0123\u2026"},
      {5, 120, ""},
      {nullptr, 120, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_safe_line(c.in, c.limit), c.out) << c.in.dump();

  const std::string cut = _safe_line(Json(long_accents));
  EXPECT_EQ(code_points(cut), 120u);
  EXPECT_EQ(cut.substr(0, 238), long_accents.substr(0, 238));  // 119 whole characters
  EXPECT_EQ(cut.substr(238), "\u2026");
  // Emoji are four bytes each: the cut still falls between two of them.
  std::string emoji;
  for (int i = 0; i < 50; ++i) emoji += "\U0001F600";
  EXPECT_EQ(_safe_line(Json(emoji), _TAG_MAX), emoji.substr(0, 39 * 4) + "\u2026");
}

TEST(SafeMessage, KeepsLineFeedsAndInnerLayout) {
  EXPECT_EQ(_safe_message(Json("\n\n  First  para.\r\n\r\nSecond.\t\n\n")),
            "First  para. \n \nSecond.");
  EXPECT_EQ(_safe_message(Json(std::string(1300, 'n'))), cut_text(1199, 'n'));
  EXPECT_EQ(_safe_message(Json("ab\ncd"), 3), "ab\u2026");
  EXPECT_EQ(_safe_message(Json(7)), "");
}

}  // namespace
}  // namespace orvane
