// The ESP32 ROM loader model against hand-made packets: framing, the answers a flasher relies on,
// and the refusals that protect the flash.
#include "emulator/esp_rom.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "platform/digest.h"

namespace orvane::emu {
namespace {

// One decoded reply frame. op echoes the command and value is the little-endian word at bytes
// 4..7. status and error are the fourth- and third-last bytes, and data runs from byte 8 up to,
// but not including, the trailing four.
struct Reply {
  std::uint8_t op;
  std::uint32_t value;
  std::string data;  // without the status bytes
  std::uint8_t status;
  std::uint8_t error;
};

// Host side of the link. command SLIP-frames a request and feeds it to rom_. It then decodes
// everything the ROM has written into wire_ since the last call, so each call returns only the
// replies to its own request.
class Loader {
 public:
  // The ROM's output callback appends to wire_. decode clears wire_ once it has read it.
  Loader() : rom_([this](std::string_view b) { wire_ += b; }) {}

  // Request layout: a zero byte, op, a 16-bit little-endian data length, a 32-bit checksum, then
  // the data. For example, op 0x0A with 4 data bytes starts 00 0A 04 00.
  std::vector<Reply> command(std::uint8_t op, const std::string& data, std::uint32_t chk = 0) {
    std::string p{'\0', static_cast<char>(op)};
    p += static_cast<char>(data.size() & 0xFF);
    p += static_cast<char>(data.size() >> 8);
    // The checksum is sent little-endian. Only the data-block commands pass a nonzero one.
    for (int i = 0; i < 4; ++i) p += static_cast<char>((chk >> (8 * i)) & 0xFF);
    p += data;
    std::string framed(1, '\xC0');
    for (char c : p) {
      // SLIP escapes: 0xC0 becomes DB DC and 0xDB becomes DB DD, so no byte inside the packet can
      // end the frame early.
      if (c == '\xC0') {
        framed += "\xDB\xDC";
      } else if (c == '\xDB') {
        framed += "\xDB\xDD";
      } else {
        framed += c;
      }
    }
    framed += '\xC0';
    // Fed one byte at a time: the decoder must not depend on how the host's writes are cut.
    for (char c : framed) rom_.feed(std::string_view(&c, 1));
    return decode();
  }

  // Little-endian encoding, e.g. 0x400 gives 00 04 00 00.
  static std::string u32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  }
  // XOR of every payload byte, starting from 0xEF. An empty payload gives 0xEF.
  static std::uint32_t checksum(const std::string& payload) {
    std::uint8_t c = 0xEF;
    for (char b : payload) c ^= static_cast<std::uint8_t>(b);
    return c;
  }

  EspRom rom_;

 private:
  // Splits wire_ on 0xC0 and undoes the escapes. The back-to-back C0 between one frame's end and
  // the next frame's start yields an empty frame, which is skipped. Each reply is taken to carry
  // the 8-byte header and 4 trailing status bytes.
  std::vector<Reply> decode() {
    std::vector<Reply> out;
    std::string frame;
    bool in = false, esc = false;
    for (char c : wire_) {
      if (c == '\xC0') {
        if (in && !frame.empty()) {
          Reply r;
          r.op = static_cast<std::uint8_t>(frame[1]);
          std::memcpy(&r.value, frame.data() + 4, 4);
          r.data = frame.substr(8, frame.size() - 12);
          r.status = static_cast<std::uint8_t>(frame[frame.size() - 4]);
          r.error = static_cast<std::uint8_t>(frame[frame.size() - 3]);
          out.push_back(r);
        }
        in = true;
        frame.clear();
      } else if (esc) {
        frame += c == '\xDC' ? '\xC0' : '\xDB';
        esc = false;
      } else if (c == '\xDB') {
        esc = true;
      } else {
        frame += c;
      }
    }
    wire_.clear();
    return out;
  }

  std::string wire_;
};

// Data-command body: payload length, sequence number, two zero words, then the payload. The
// checksum covers only the payload and travels in the header.
std::string data_block(const std::string& payload, std::uint32_t seq) {
  return Loader::u32(static_cast<std::uint32_t>(payload.size())) + Loader::u32(seq) +
         Loader::u32(0) + Loader::u32(0) + payload;
}

// A sync request (4 fixed bytes plus 32 bytes of 0x55) is answered eight times. Reading register
// 0x40001000 must then return the value the test expects for an ESP32.
TEST(EspRom, SyncIsAnsweredEightTimesAndTheMagicRegisterNamesAnEsp32) {
  Loader l;
  const auto sync = l.command(0x08, std::string("\x07\x07\x12\x20", 4) + std::string(32, 0x55));
  ASSERT_EQ(sync.size(), 8u);
  for (const auto& r : sync) EXPECT_EQ(r.op, 0x08);
  const auto magic = l.command(0x0A, Loader::u32(0x40001000));
  ASSERT_EQ(magic.size(), 1u);
  EXPECT_EQ(magic[0].value, 0x00F01D83u);
  EXPECT_EQ(magic[0].status, 0);
}

// Plain and deflated writes of an image containing both SLIP special bytes, each checked by the
// loader's own MD5 and by the summary's image.
TEST(EspRom, WritesPlainAndDeflatedImagesAndHashesThem) {
  // Every 7th byte is 0xC0 and every other 5th byte is 0xDB, so both escapes occur in requests and
  // in the written data.
  std::string image;
  for (int i = 0; i < 3000; ++i)
    image += static_cast<char>(i % 7 == 0 ? 0xC0 : (i % 5 == 0 ? 0xDB : i));
  for (bool deflate : {false, true}) {
    Loader l;
    ASSERT_EQ(l.command(0x0D, std::string(8, '\0'))[0].status, 0);  // SPI attach
    std::string body = image;
    if (deflate) {
      uLongf n = compressBound(image.size());
      std::string z(n, '\0');
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n,
                          reinterpret_cast<const Bytef*>(image.data()), image.size(), 9),
                Z_OK);
      body = z.substr(0, n);
    }
    // Block count rounded up, e.g. plain 3000 bytes gives (3000 + 1023) / 1024 = 3.
    const std::uint32_t blocks = static_cast<std::uint32_t>((body.size() + 0x3FF) / 0x400);
    // Begin parameters are size, block count, block size 0x400 and offset 0. For deflate the size
    // is 0x0C00, which is three 0x400 blocks, enough to cover the 3000-byte image.
    const auto begin =
        l.command(deflate ? 0x10 : 0x02,
                  Loader::u32(deflate ? 0x0C00 : static_cast<std::uint32_t>(image.size())) +
                      Loader::u32(blocks) + Loader::u32(0x400) + Loader::u32(0));
    ASSERT_EQ(begin.at(0).status, 0);
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
      std::string part = body.substr(seq * 0x400, 0x400);
      // Plain blocks are padded with 0xFF to a full 0x400 bytes. Deflated blocks are sent as cut,
      // so the last one may be short.
      if (!deflate) part.resize(0x400, '\xFF');
      const auto r =
          l.command(deflate ? 0x11 : 0x03, data_block(part, seq), Loader::checksum(part));
      ASSERT_EQ(r.at(0).status, 0) << "block " << seq;
    }
    // Op 0x13 hashes flash from address 0 over the image's length. The reply data is compared with
    // the hex MD5 of the image.
    const auto md5 =
        l.command(0x13, Loader::u32(0) + Loader::u32(static_cast<std::uint32_t>(image.size())) +
                            Loader::u32(0) + Loader::u32(0));
    ASSERT_EQ(md5.size(), 1u);
    EXPECT_EQ(md5[0].data, md5_hex(image));
    const auto written = l.rom_.written_image();
    EXPECT_EQ(std::string(written.begin(), written.end()), image);
  }
}

TEST(EspRom, RefusesWhatWouldCorruptTheFlash) {
  Loader l;
  const std::string begin =
      Loader::u32(0x400) + Loader::u32(1) + Loader::u32(0x400) + Loader::u32(0);
  // Writing before the SPI attach (0x0D) fails with 0x06.
  EXPECT_EQ(l.command(0x02, begin).at(0).error, 0x06);  // flash not attached yet
  l.command(0x0D, std::string(8, '\0'));
  ASSERT_EQ(l.command(0x02, begin).at(0).status, 0);
  const std::string block(0x400, 'a');
  // A checksum with one bit flipped is refused with 0x07. A sequence number of 1 where 0 is
  // expected is refused with 0x05. The correct block still succeeds afterwards, so neither refusal
  // advanced the sequence.
  EXPECT_EQ(l.command(0x03, data_block(block, 0), Loader::checksum(block) ^ 1).at(0).error, 0x07);
  EXPECT_EQ(l.command(0x03, data_block(block, 1), Loader::checksum(block)).at(0).error, 0x05);
  EXPECT_EQ(l.command(0x03, data_block(block, 0), Loader::checksum(block)).at(0).status, 0);
  // Outside the flash, and a deflate stream that is not one.
  EXPECT_EQ(l.command(0x02, Loader::u32(0x1000) + Loader::u32(1) + Loader::u32(0x400) +
                                Loader::u32(0x3FFFF000))
                .at(0)
                .error,
            0x06);
  l.command(0x10, Loader::u32(0x400) + Loader::u32(1) + Loader::u32(0x400) + Loader::u32(0));
  const std::string junk(64, 'z');
  // Sixty-four 'z' bytes are not a zlib stream, so they are refused with 0x0B.
  EXPECT_EQ(l.command(0x11, data_block(junk, 0), Loader::checksum(junk)).at(0).error, 0x0B);
}

// As a real 4 MB module: its flash answers the read-id command run through the SPI controller's
// registers, and the loader takes a larger declared size, its addresses then wrapping around.
TEST(EspRom, TheFlashIsThatOfARealFourMegabyteChip) {
  Loader l;
  // Op 0x09 takes address, value, a mask of all ones and a zero delay.
  const auto write_reg = [&](std::uint32_t addr, std::uint32_t value) {
    return l
        .command(0x09,
                 Loader::u32(addr) + Loader::u32(value) + Loader::u32(0xFFFFFFFF) + Loader::u32(0))
        .at(0)
        .status;
  };
  const auto read_reg = [&](std::uint32_t addr) {
    return l.command(0x0A, Loader::u32(addr)).at(0).value;
  };
  EXPECT_EQ(write_reg(0x3FF4201C, (1u << 31) | (1u << 28)), 0);  // command and read phases
  EXPECT_EQ(write_reg(0x3FF42024, (7u << 28) | 0x9F), 0);        // read id, 8 bits
  EXPECT_EQ(write_reg(0x3FF4202C, 23), 0);                       // 24 bits back
  EXPECT_EQ(write_reg(0x3FF42080, 0), 0);
  EXPECT_EQ(write_reg(0x3FF42000, 1u << 18), 0);  // run it
  EXPECT_EQ(read_reg(0x3FF42000) & (1u << 18), 0u);
  EXPECT_EQ(read_reg(0x3FF42080), 0x1640EFu);

  l.command(0x0D, std::string(8, '\0'));
  // Op 0x0B parameters; only the declared size varies between calls.
  const auto params = [](std::uint32_t size) {
    return Loader::u32(0) + Loader::u32(size) + Loader::u32(0x10000) + Loader::u32(0x1000) +
           Loader::u32(0x100) + Loader::u32(0xFFFF);
  };
  // The declared 8 MB is accepted even though the flash itself is 4 MB.
  ASSERT_EQ(l.command(0x0B, params(0x800000)).at(0).status, 0);
  ASSERT_EQ(l.command(0x02, Loader::u32(0x400) + Loader::u32(1) + Loader::u32(0x400) +
                                Loader::u32(0x400000))
                .at(0)
                .status,
            0);
  const std::string block(0x400, 'w');
  ASSERT_EQ(l.command(0x03, data_block(block, 0), Loader::checksum(block)).at(0).status, 0);
  // Written at the flash's start, and read back there through the same wrap.
  EXPECT_EQ(l.rom_.flash()[0], 'w');
  const auto md5 = [&](std::uint32_t addr) {
    return l.command(0x13, Loader::u32(addr) + Loader::u32(0x400) + Loader::u32(0) + Loader::u32(0))
        .at(0)
        .data;
  };
  EXPECT_EQ(md5(0x400000), md5_hex(block));
  EXPECT_EQ(md5(0), md5_hex(block));
}

}  // namespace
}  // namespace orvane::emu
