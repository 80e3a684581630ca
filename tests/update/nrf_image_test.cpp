// nRF image files and chunk frames, without a port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/firmware_fixture.h"
#include "update/nrf_flasher.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;

// The reader must accept a JSON array of integers from 0 to 255, including an empty array and
// whitespace around it, and must reject everything else with std::runtime_error.
TEST(ReadNrfImage, AcceptsOnlyAnArrayOfBytes) {
  test::TempDir dir;
  test::write_file(dir / "ok.json", " [0, 255, 16]\n");
  EXPECT_THAT(read_nrf_image(dir / "ok.json"), ElementsAre(0, 255, 16));
  test::write_file(dir / "empty.json", "[]");
  EXPECT_TRUE(read_nrf_image(dir / "empty.json").empty());

  // Each text breaks one rule: empty input, an unclosed array, an object, values above 255 or
  // below 0, a fraction, a boolean, a string, null, a nested array, a bare number, and content
  // after the array.
  const char* bad[] = {"",       "[1, 2",   "{\"a\": 1}", "[256]", "[-1]", "[1.5]",
                       "[true]", "[\"1\"]", "[null]",     "[[1]]", "17",   "[1] [2]"};
  for (const char* content : bad) {
    test::write_file(dir / "bad.json", content);
    EXPECT_THROW(read_nrf_image(dir / "bad.json"), std::runtime_error) << content;
  }
  try {
    read_nrf_image(dir / "missing.json");
    ADD_FAILURE() << "missing file read";
  } catch (const std::runtime_error& e) {
    // rfind with start position 0 only matches at the front, so this checks that the message
    // begins with the image prefix.
    EXPECT_EQ(std::string(e.what()).rfind("[NRFFLASH] image ", 0), 0u) << e.what();
  }
}

TEST(ChunkFrame, HeaderIsLittleEndianAndCheckByteCancelsTheFrame) {
  const std::vector<std::uint8_t> data = {0xAA, 0x55, 0x01};
  // The address 0x27234 must appear little-endian as 34 72 02 00, after the leading 0x01 byte. The
  // data length 3 follows as 03 00, then the data, then one check byte: 1+4+2+3+1 gives 11 bytes.
  const auto frame = build_chunk_frame(0x26000 + 0x1234, data);
  ASSERT_EQ(frame.size(), 11u);
  EXPECT_EQ(frame.substr(0, 10), std::string("\x01\x34\x72\x02\x00\x03\x00\xaa\x55\x01", 10));
  // Because the check byte is the CRC of the first ten bytes, running the CRC over the whole frame
  // must give 0.
  EXPECT_EQ(NrfFlasher::compute_crc(frame), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(frame.back()),
            NrfFlasher::compute_crc(std::string_view(frame).substr(0, 10)));

  const std::vector<std::uint8_t> full(CHUNK_SIZE, 0x7F);
  const auto big = build_chunk_frame(0, full);
  // A frame always adds 8 bytes to its data. The length field at offset 5 reads 00 02, which is
  // 0x0200 little-endian, so a full chunk here is expected to be 512 bytes.
  EXPECT_EQ(big.size(), CHUNK_SIZE + 8);
  EXPECT_EQ(big.substr(5, 2), std::string("\x00\x02", 2));
  // Data one byte longer than CHUNK_SIZE must be refused, not split.
  EXPECT_THROW(build_chunk_frame(0, std::vector<std::uint8_t>(CHUNK_SIZE + 1)),
               std::invalid_argument);
}

}  // namespace
}  // namespace orvane
