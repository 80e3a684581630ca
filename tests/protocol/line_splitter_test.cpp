/*
 * Checks how LineSplitter turns fed chunks into lines: a line ends at '\n', and also at '\r' only
 * when cr_ends_line is set; a trailing partial line waits as pending until taken; an over-long
 * line keeps its first max_line bytes and counts the rest as dropped; and a callback that returns
 * false stops the feed and gets the unread bytes back. The callback may return nothing, as in
 * feed_all, or a bool.
 */
#include "protocol/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

std::vector<std::string> feed_all(LineSplitter& s, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  for (const auto& c : chunks) s.feed(c, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST(LineSplitter, JoinsChunksAndKeepsThePartialLine) {
  LineSplitter s;
  // By default only '\n' ends a line, so the '\r' of "f\r\n" stays in "def\r". "g" has no newline
  // after it and is held as pending.
  EXPECT_EQ(feed_all(s, {"ab", "c\nde", "f\r\n", "g"}), (std::vector<std::string>{"abc", "def\r"}));
  EXPECT_TRUE(s.has_pending());
  EXPECT_EQ(s.take_pending(), "g");
  EXPECT_FALSE(s.has_pending());
}

TEST(LineSplitter, CarriageReturnEndsALineWhenAsked) {
  LineSplitter s({.cr_ends_line = true});
  EXPECT_EQ(feed_all(s, {"[=  ] 10%\r[== ] 20%\rdone\n"}),
            (std::vector<std::string>{"[=  ] 10%", "[== ] 20%", "done"}));
}

TEST(LineSplitter, AnEndlessLineKeepsItsHeadAndNotesTheRest) {
  LineSplitter s({.max_line = 8});
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i)
    s.feed("0123456789", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(lines.empty());
  // Ten thousand bytes arrive with no newline and only eight are kept, so 9992 are counted as
  // dropped before any line is emitted.
  EXPECT_EQ(s.dropped(), 10000u - 8u);
  s.feed("x\nnext\n", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 2u);
  // The "x" before the newline is one more byte past the cap, giving 9993. Ending the line emits
  // the head with that count and resets dropped() to zero.
  EXPECT_EQ(lines[0], "01234567 [... 9993 more bytes dropped]");
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(s.dropped(), 0u);
}

TEST(LineSplitter, ACallerThatStopsGetsTheRestUntouched) {
  // A peer that leaves its text console mid-stream: what follows the line is not text.
  LineSplitter s;
  std::vector<std::string> lines;
  const std::string_view rest = s.feed("#?\nDAP\n\x01\n\x02", [&](std::string_view l) {
    lines.emplace_back(l);
    return l != "DAP";
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"#?", "DAP"}));
  EXPECT_EQ(rest, "\x01\n\x02");
  EXPECT_FALSE(s.has_pending());
  // A caller that never stops gets nothing back.
  EXPECT_EQ(s.feed("a\nb", [](std::string_view) { return true; }), "");
  EXPECT_EQ(s.take_pending(), "b");
}

}  // namespace
}  // namespace orvane
