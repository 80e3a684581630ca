// Safe names and the text sanitisers: tables of server texts and what may be used or shown.
#include "server/server_text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// n copies of c cut with an ellipsis. Built in place: GCC 12 at -O2 warns wrongly about
// string(n, c) + "…" (a copy past the short-string buffer).
std::string cut_text(std::size_t n, char c) {
  // For example, cut_text(119, 'a') is 119 bytes plus the three-byte ellipsis: 122 bytes, which is
  // 120 code points.
  std::string s(n, c);
  s += "\u2026";
  return s;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each encoded character
// counts once: "é" is C3 A9 and counts 1. The count is only meaningful for valid UTF-8.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A row with no reason expects acceptance. The rows show that trimming happens after the whole
// text is judged: " 2.0.0\t" is refused for its tab although a leading blank alone is trimmed. The
// length limit is 80 bytes, with 81 refused. Device names are refused in any case and with any
// extension, but COM10 and console pass.
TEST(SafeName, KeepsTrimmedPlainNamesOnlyJudgingTheWholeText) {
  const std::string control = "control character or invalid UTF-8";
  const struct {
    Json in;
    std::optional<std::string> out;
    std::string reason = "";
  } cases[] = {
      {"VKT-N_firmware_2.0.0.bin", "VKT-N_firmware_2.0.0.bin"},
      {" 2.0.0 ", "2.0.0"},
      {"caf\u00e9 1", "caf\u00e9 1"},
      {"\u00a02.0.0\u3000", "2.0.0"},  // Unicode blanks trimmed too
      {std::string(80, 'n'), std::string(80, 'n')},
      // A NUL would end the name where the system reads it: "2.0.0" or the folder itself.
      {std::string("\0x", 2), std::nullopt, control},
      {std::string("2.0.0\0", 6), std::nullopt, control},
      {" 2.0.0\t", std::nullopt, control},
      {"a\x1b[0m", std::nullopt, control},
      {"del\x7f", std::nullopt, control},
      {"c1\u0085", std::nullopt, control},
      {"ls\u2028", std::nullopt, control},
      {"", std::nullopt, "empty"},
      {"   ", std::nullopt, "empty"},
      {std::string(81, 'n'), std::nullopt, "longer than 80 bytes"},
      {std::string("bad\xff.bin"), std::nullopt, control},
      {"sub/x.bin", std::nullopt, "separator or drive designator"},
      {"sub\\x.bin", std::nullopt, "separator or drive designator"},
      {"C:x.bin", std::nullopt, "separator or drive designator"},
      {".", std::nullopt, "a folder reference"},
      {"..", std::nullopt, "a folder reference"},
      {"../x", std::nullopt, "leading dot"},
      {".hidden", std::nullopt, "leading dot"},
      {" .hidden", std::nullopt, "leading dot"},
      {"_beta", std::nullopt, "reserved name"},
      {"_Beta", std::nullopt, "reserved name"},
      {"2.0.0.tmp", std::nullopt, "reserved name"},
      {"x.bin.part", std::nullopt, "reserved name"},
      {"2.0.0.bak", std::nullopt, "reserved name"},
      {"tmp4f2a9c.zip", std::nullopt, "reserved name"},
      {"CON", std::nullopt, "a device name"},
      {"nul.bin", std::nullopt, "a device name"},
      {"com1", std::nullopt, "a device name"},
      {"LPT9.txt", std::nullopt, "a device name"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"2.0.0.", std::nullopt, "trailing dot"},
      {5, std::nullopt, "not text"},
      {nullptr, std::nullopt, "not text"},
      {Json::array({"a"}), std::nullopt, "not text"},
  };
  for (const auto& c : cases) {
    // The replace error handler lets dump print rows with invalid UTF-8, such as "bad\xff.bin", in
    // a failure message; the default handler would throw there.
    EXPECT_EQ(safe_name(c.in), c.out) << c.in.dump(-1, ' ', false, Json::error_handler_t::replace);
    // value_or("") makes an accepted name match the empty default reason, so each row checks that
    // the two functions agree: a value is returned exactly when there is no reason.
    EXPECT_EQ(unsafe_name_reason(c.in).value_or(""), c.reason)
        << c.in.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Refused values are shown as escaped JSON. A long string keeps 80 characters plus an ellipsis
// inside the quotes, and non-strings are dumped as they are.
TEST(SafeName, RefusedValuesAreShownEscapedAndShort) {
  EXPECT_EQ(shown_value(Json(std::string("\0x", 2))), "\"\\u0000x\"");
  EXPECT_EQ(shown_value(Json(7)), "7");
  EXPECT_EQ(shown_value(Json::array({"a\nb"})), "[\"a\\nb\"]");
  EXPECT_EQ(shown_value(Json(std::string(200, 'n'))), "\"" + std::string(80, 'n') + "\u2026\"");
}

// Tab, CR and LF become one space each, and LF is kept only when the second argument is true.
// \x01, \x1f and DEL are dropped, while the C1 character U+0085 (C2 85) is kept here, unlike in
// safe_name.
TEST(StripCtrl, TurnsLayoutIntoSpacesAndDropsOtherControls) {
  const std::string in =
      "a\tb\rc\nd\x01"
      "e\x7f"
      "f\xc2\x85g\x1fh";
  EXPECT_EQ(strip_ctrl(in, false),
            "a b c de"
            "f\xc2\x85gh");
  EXPECT_EQ(strip_ctrl(in, true),
            "a b c\nde"
            "f\xc2\x85gh");
}

TEST(SafeLine, OneLineCutToTheLimitInCodePoints) {
  const std::string e = "\u00e9";  // two bytes
  std::string long_ascii(130, 'a'), long_accents;
  for (int i = 0; i < 130; ++i) long_accents += e;
  std::string exact(120, 'b');

  // The limit counts code points, ellipsis included: 130 'a' at 120 gives 119 plus the ellipsis,
  // while exactly 120 stays whole. Runs of blanks, including NBSP and U+2028, collapse to one
  // space and the ends are trimmed. A non-string gives "".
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
  for (const auto& c : cases) EXPECT_EQ(safe_line(c.in, c.limit), c.out) << c.in.dump();

  // With the default limit, 130 "é" cut to 119 whole characters is 238 bytes, plus the ellipsis,
  // for 120 code points; no character is split.
  const std::string cut = safe_line(Json(long_accents));
  EXPECT_EQ(code_points(cut), 120u);
  EXPECT_EQ(cut.substr(0, 238), long_accents.substr(0, 238));  // 119 whole characters
  EXPECT_EQ(cut.substr(238), "\u2026");
  // Emoji are four bytes each: the cut still falls between two of them.
  std::string emoji;
  // 50 four-byte emoji cut with TAG_MAX give 39 emoji plus the ellipsis, so the cut lands on a
  // character boundary and not a byte count.
  for (int i = 0; i < 50; ++i) emoji += "\U0001F600";
  EXPECT_EQ(safe_line(Json(emoji), TAG_MAX), emoji.substr(0, 39 * 4) + "\u2026");
}

TEST(SafeMessage, KeepsLineFeedsAndInnerLayout) {
  // Tracing the first case: the outer line feeds and blanks are trimmed, and the tab before the
  // final line feeds goes too. Each CR becomes a space while LF stays, so "\r\n" turns into " \n".
  // The inner double space is kept. The default limit gives 1199 + ellipsis for 1300 characters.
  EXPECT_EQ(safe_message(Json("\n\n  First  para.\r\n\r\nSecond.\t\n\n")),
            "First  para. \n \nSecond.");
  EXPECT_EQ(safe_message(Json(std::string(1300, 'n'))), cut_text(1199, 'n'));
  EXPECT_EQ(safe_message(Json("ab\ncd"), 3), "ab\u2026");
  EXPECT_EQ(safe_message(Json(7)), "");
}

}  // namespace
}  // namespace orvane
