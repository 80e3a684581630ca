// SLIP framing: escapes both ways, frames cut across feeds, noise kept apart, bad escapes marked.
#include "esp/slip.h"

#include <gtest/gtest.h>

namespace orvane::esp {
namespace {

using namespace std::string_literals;

TEST(Slip, EncodesEscapesAndRoundTripsThroughTheDecoder) {
  const std::string packet = "\x01\xC0\x02\xDB\x03\xDB\xDC"s;
  const std::string wire = slip_encode(packet);
  EXPECT_EQ(wire, "\xC0\x01\xDB\xDC\x02\xDB\xDD\x03\xDB\xDD\xDC\xC0"s);
  // Fed one byte at a time: frames do not depend on how reads are cut.
  SlipDecoder d;
  std::optional<SlipDecoder::Frame> f;
  for (char c : wire) {
    d.feed(std::string(1, c));
    if (auto got = d.next()) f = got;
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->packet, packet);
  EXPECT_TRUE(f->noise.empty());
  EXPECT_FALSE(f->bad_escape);
}

TEST(Slip, BackToBackFramesNoiseAndBadEscapes) {
  SlipDecoder d;
  d.feed(
      "\xC0"
      "A\xC0\xC0"
      "B\xC0"
      "boot text\xC0"
      "C\xDB\x01\xC0\xC0\xC0"
      "D"s);
  std::vector<SlipDecoder::Frame> frames;
  while (auto f = d.next()) frames.push_back(*f);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].packet, "A");
  EXPECT_EQ(frames[1].packet, "B");
  EXPECT_EQ(frames[2].noise, "boot text");
  EXPECT_TRUE(frames[2].bad_escape);
  d.feed("\xC0"s);  // the open frame "D" ends
  auto last = d.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->packet, "D");
  d.feed(
      "\xC0"
      "E"s);
  d.reset();  // a half frame is forgotten
  d.feed("F\xC0"s);
  auto after = d.next();
  EXPECT_FALSE(after);
  // A damaged frame that held nothing else does not mark the good one after it.
  d.reset();
  d.feed("\xC0\xDB\x01\xC0G\xC0"s);
  auto good = d.next();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->packet, "G");
  EXPECT_FALSE(good->bad_escape);
}

}  // namespace
}  // namespace orvane::esp
