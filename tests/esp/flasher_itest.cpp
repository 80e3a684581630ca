// Images written through the emulator's ESP32 ROM loader and checked against the flash it
// reports; the loader's faults end the write with the right error and lines, within limits;
// requests that would harm the chip are refused before they reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/emulator_fixture.h"
#include "esp/flasher.h"
#include "esp/rom_peer.h"
#include "esp/slip.h"

namespace orvane::esp {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // "<kind>: <message>", empty on success
  WriteReport report;
};

// One write over a fresh open of the passthrough port, as STEP-2 and the command line do it.
Outcome write_image(const std::string& path, const std::string& image, WriteOptions o = {}) {
  Outcome r;
  std::string text;
  try {
    SerialSettings s;
    s.write_timeout = 3000ms;
    auto port = SerialLayer{}.open(path, s);
    r.report = write_flash(*port, image, o, [&](std::string_view t) { text += t; });
  } catch (const EspError& e) {
    r.error = std::string(e.kind_name()) + ": " + e.what();
  } catch (const SerialError& e) {
    r.error = std::string("SerialError: ") + e.what();
  }
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    r.lines.push_back(text.substr(start, nl - start));
  }
  return r;
}

std::vector<std::string> progress(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("Writing at ", 0) == 0) out.push_back(l);
  }
  return out;
}

std::string passthrough_port(const test::EmulatorProcess& emu) {
  return emu.wait_port("239a", "800b").path;
}

TEST(FlashWrite, ImagesOfEverySizeAreWrittenAndVerified) {
  test::EmulatorProcess emu({"--mode", "stuck"});
  const std::string port = passthrough_port(emu);
  struct Case {
    std::size_t size;
    bool compress;
  };
  for (const Case c : {Case{1, true}, Case{4097, true}, Case{1200000, true}, Case{4097, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.compress ? " compressed" : " plain"));
    const std::string image = test::test_image(c.size, static_cast<std::uint32_t>(c.size));
    WriteOptions o;
    o.compress = c.compress;
    const Outcome r = write_image(port, image, o);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(emu.summary()["esp_md5"], test::md5_hex(image));
    // One progress line per block, before it; the last one at 100 %.
    const std::uint64_t blocks = (r.report.payload_bytes + FLASH_WRITE_SIZE - 1) / FLASH_WRITE_SIZE;
    const auto p = progress(r.lines);
    ASSERT_EQ(p.size(), blocks);
    EXPECT_EQ(p.front(), "Writing at 0x00000000... (" + std::to_string(100 / blocks) + " %)");
    EXPECT_THAT(p.back(), ::testing::EndsWith("(100 %)"));
    EXPECT_THAT(r.lines, Contains("Hash of data verified."));
    EXPECT_THAT(
        r.lines,
        Contains(StartsWith(c.compress ? "Wrote " + std::to_string(r.report.image_bytes) +
                                             " bytes (" + std::to_string(r.report.payload_bytes) +
                                             " compressed) at 0x00000000 in "
                                       : "Wrote " + std::to_string(blocks * FLASH_WRITE_SIZE) +
                                             " bytes at 0x00000000 in ")));
    EXPECT_EQ(r.report.image_bytes, (c.size + 3) / 4 * 4);
    EXPECT_GT(r.report.wire_bytes, r.report.payload_bytes);
  }
  EXPECT_EQ(emu.stop(), 0);
}

TEST(FlashWrite, LoaderFaultsEndTheWriteWithTheirErrorWithinLimits) {
  struct Case {
    std::vector<std::string> fault;
    std::string error;
  };
  const Case cases[] = {
      {{"--esp-nak-block", "2"},
       "CommandError: Failed to write compressed data to flash after seq 2 (result was 01070000: "
       "Invalid CRC in message)"},
      {{"--esp-silent-at-block", "2"},
       "TimeoutError: Timed out waiting to write compressed data to flash after seq 2 (no reply "
       "within 0.3 s)"},
      {{"--esp-drop-at-block", "2"}, "SerialError: "},
  };
  const std::string image = test::test_image(20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault[0]);
    std::vector<std::string> args = {"--mode", "stuck"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    test::EmulatorProcess emu(args);
    WriteOptions o;
    o.limits.command = 300ms;
    const auto start = Clock::now();
    const Outcome r = write_image(passthrough_port(emu), image, o);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_THAT(r.error, StartsWith(c.error));
    // The write stopped at the block that failed.
    EXPECT_THAT(progress(r.lines).back(), StartsWith("Writing at 0x"));
    EXPECT_EQ(progress(r.lines).size(), 3u);
    EXPECT_THAT(r.lines, ::testing::Not(Contains("Hash of data verified.")));
    EXPECT_EQ(emu.stop(), 0);
  }
}

TEST(FlashWrite, AMismatchedHashIsAFailure) {
  test::EmulatorProcess emu({"--mode", "stuck", "--esp-bad-md5"});
  const std::string image = test::test_image(5001);
  const Outcome r = write_image(passthrough_port(emu), image);
  EXPECT_EQ(r.error, "VerifyError: MD5 of file does not match data in flash!");
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[r.lines.size() - 2],
            "File  md5: " + test::md5_hex(image + std::string(3, '\xFF')));
  EXPECT_THAT(r.lines.back(), StartsWith("Flash md5: "));
  EXPECT_NE(r.lines.back(), r.lines[r.lines.size() - 2].substr(0, 11) + test::md5_hex(image));
  EXPECT_EQ(emu.stop(), 0);
}

// Requests refused before anything is sent: the chip is never told of a rate the host cannot
// follow it to.
TEST(FlashWrite, RefusedRequestsNeverReachTheLine) {
  test::RomPeerPort port;
  bool heard = false;
  port.hear = [&](std::string_view) { return heard = true; };
  const auto with = [](std::uint32_t offset, int baud) {
    WriteOptions o;
    o.offset = offset;
    o.baud = baud;
    // This host's ports run at every rate the loader is offered, save one.
    o.baud_settable = [](int b) { return b != 1500000; };
    return o;
  };
  struct Case {
    std::string image;
    WriteOptions o;
    EspError::Kind kind;
    std::string error;
  };
  const std::string rates =
      " is not one the loader is offered (9600, 19200, 38400, 57600, 115200, 230400, 460800, "
      "921600, 1500000, 2000000)";
  const Case cases[] = {
      {"", {}, EspError::Kind::image, "The image is empty"},
      {"x", with(0x800, ROM_BAUD), EspError::Kind::image,
       "Offset 0x00000800 is not a multiple of 0x1000: the ROM loader writes whole sectors"},
      {"x", with(0, 12345), EspError::Kind::option, "Baud rate 12345" + rates},
      {"x", with(0, 5000000), EspError::Kind::option, "Baud rate 5000000" + rates},
      {"x", with(0, 1500000), EspError::Kind::option,
       "This system's serial ports cannot run at 1500000 baud"},
  };
  for (const auto& c : cases) {
    try {
      write_flash(port, c.image, c.o, [](std::string_view) {});
      ADD_FAILURE() << c.error;
    } catch (const EspError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_FALSE(heard);
  // Every rate offered can be set on this system's ports.
  for (int b : ROM_BAUDS) EXPECT_TRUE(serial_baud_settable(b)) << b;
}

// The flash ignores the address bits it lacks: a write past its end would land on its start (the
// bootloader) and verify through the same wrap. The chip's own size, from its flash id, bounds
// every write before anything is erased.
TEST(FlashWrite, WritesPastTheFlashChipsEndAreRefusedBeforeAnyErase) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    std::size_t size;
    std::optional<std::uint32_t> flash_id;  // what the id reads instead of the chip's own
    std::string error;
  };
  const Case cases[] = {
      {"at the end", 0x400000, 0x1000, std::nullopt,
       "The image does not fit in the 4MB flash: 4096 bytes at 0x00400000 end at 0x00400fff, "
       "past its last address 0x003fffff; nothing was erased"},
      {"across the end", 0x3f0000, 0x10001, std::nullopt,
       "The image does not fit in the 4MB flash: 65537 bytes at 0x003f0000 end at 0x00400fff, "
       "past its last address 0x003fffff; nothing was erased"},
      {"up to the end", 0x3f0000, 0x10000, std::nullopt, ""},
      // No size in the id: the least this module carries.
      {"no flash id", 0x200000, 0x1000, 0xFFFFFF,
       "The image does not fit in the 2MB flash: 4096 bytes at 0x00200000 end at 0x00200fff, "
       "past its last address 0x001fffff; nothing was erased"},
  };
  const std::string boot = test::test_image(0x1000, 99);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RomPeerPort port;
    ASSERT_NO_THROW(write_flash(port, boot, {}, [](std::string_view) {}));
    int erases = 0;
    port.hear = [&](std::string_view frame) {
      SlipDecoder d;
      d.feed(frame);
      const std::string p = d.next()->packet;
      const auto op = static_cast<std::uint8_t>(p[1]);
      if (op == FLASH_BEGIN || op == FLASH_DEFL_BEGIN) ++erases;
      if (op == READ_REG && p.substr(8, 4) == std::string("\x80\x20\xF4\x3F", 4) && c.flash_id) {
        std::string reply("\x01\x0A\x04\x00", 4);
        for (int i = 0; i < 4; ++i) reply += static_cast<char>(*c.flash_id >> (8 * i));
        port.inject(slip_encode(reply + std::string(4, '\0')));
        return false;
      }
      return true;
    };
    WriteOptions o;
    o.offset = c.offset;
    const std::string image = test::test_image(c.size);
    std::string text, error;
    try {
      write_flash(port, image, o, [&](std::string_view t) { text += t; });
    } catch (const EspError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    const auto& flash = port.rom().flash();
    EXPECT_TRUE(std::string(flash.begin(), flash.begin() + 0x1000) == boot)
        << "the bootloader was hit";
    if (c.error.empty()) {
      EXPECT_THAT(text, ::testing::HasSubstr("\nDetected flash size: 4MB\n"));
      EXPECT_EQ(test::md5_hex(
                    std::string(flash.begin() + c.offset, flash.begin() + c.offset + image.size())),
                test::md5_hex(image));
    } else {
      EXPECT_EQ(erases, 0);
    }
  }
  EXPECT_EQ(flash_size_from_id(0x1540C8), 0x200000u);
  EXPECT_EQ(flash_size_from_id(0x1940EF), 0x1000000u);  // all the ESP32 addresses
  EXPECT_EQ(flash_size_from_id(0x000000), std::nullopt);
}

TEST(FlashWrite, ChipThatIsNotAnEsp32IsRefused) {
  test::RomPeerPort port;
  // Any other chip answers the magic register with its own value.
  port.hear = [&](std::string_view f) {
    if (f.size() > 2 && f[2] == READ_REG) {
      port.inject(std::string("\xC0\x01\x0A\x04\x00\x01\x00\x00\x00\x00\x00\x00\x00\xC0", 14));
      return false;
    }
    return true;
  };
  try {
    write_flash(port, "x", {}, [](std::string_view) {});
    FAIL() << "wrote to another chip";
  } catch (const EspError& e) {
    EXPECT_EQ(e.kind(), EspError::Kind::chip);
    EXPECT_STREQ(e.what(),
                 "This chip is not an ESP32 (chip magic value 0x00000001, expected 0x00f01d83)");
  }
}

}  // namespace
}  // namespace orvane::esp
