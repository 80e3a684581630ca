// The SAM-BA client and the SAMD21 flash model against the emulator's monitor, in process: the
// guard that keeps every changing request off the bootloader, the exchanges and their failures,
// and whole images written and verified through the extensions and through the registers.
#include "samba/samba_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "samba/monitor_port.h"
#include "samba/samd21.h"

namespace orvane::samba {
namespace {

using test::MonitorDevice;
using test::MonitorPort;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

SambaLimits quick() {
  SambaLimits l;
  l.settle = milliseconds(0);
  return l;
}

struct Session {
  MonitorDevice dev;
  SambaClient client{std::make_unique<MonitorPort>(dev), quick()};
};

// An image that starts like a real one (stack pointer, reset handler above 0x2000) and ends in
// a byte other than 0xFF, so the stored application shows its full length.
std::vector<std::uint8_t> image_of(std::size_t size) {
  std::vector<std::uint8_t> img(size);
  for (std::size_t i = 0; i < size; ++i)
    img[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
  const std::uint8_t head[8] = {0x00, 0x80, 0x00, 0x20, 0x01, 0x21, 0x00, 0x00};
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) img[i] = head[i];
  img.back() = 0x5A;
  return img;
}

TEST(SambaClient, ChecksumAndExtensionLetters) {
  EXPECT_EQ(crc16(bytes("123456789")), 0x31C3);
  EXPECT_EQ(crc16(std::vector<std::uint8_t>(64, 0xFF)), 0x278E);
  EXPECT_EQ(crc16(bytes(std::string_view("\x34\x12\x56\x00\xbe\xba\xfe\xca", 8))), 0xC121);

  struct Case {
    const char* version;
    bool x, y, z;
  } cases[] = {
      {"v2.0 [Arduino:XYZ] Mar 21 2019 10:00:00", true, true, true},
      {"v2.0 [Arduino:X] Mar 21 2019", true, false, false},
      {"v2.0 [Arduino:Z]", false, false, true},
      {"v2.0 [Arduino:XY]", true, true, false},
      {"v1.1 Mar 21 2019 10:00:00", false, false, false},
      {"v2.0 [Arduino:XYZ", false, false, false},  // no closing bracket
  };
  for (const auto& c : cases) {
    const Extensions e = parse_extensions(c.version);
    EXPECT_EQ(e.erase, c.x) << c.version;
    EXPECT_EQ(e.program, c.y) << c.version;
    EXPECT_EQ(e.checksum, c.z) << c.version;
  }
}

// Every request that could reach the bootloader, the user row, the chip id or the lock and
// security commands is refused before a byte is sent; the allowed neighbours pass.
TEST(SambaClient, GuardRefusesEveryRequestOutsideTheApplicationArea) {
  using Op = std::function<void(SambaClient&)>;
  const std::vector<std::uint8_t> page(64, 0);
  struct Case {
    const char* what;
    Op op;
  } refused[] = {
      {"erase from 0", [](SambaClient& c) { c.erase_from(0); }},
      {"erase from a later row", [](SambaClient& c) { c.erase_from(0x2100); }},
      {"Y below 0x2000", [](SambaClient& c) { c.program_from_source(0x1FC0, 64); }},
      {"Y not page aligned", [](SambaClient& c) { c.program_from_source(0x2010, 64); }},
      {"Y partial page", [](SambaClient& c) { c.program_from_source(0x2000, 65); }},
      {"Y past the end", [](SambaClient& c) { c.program_from_source(0x3FFC0, 128); }},
      {"Y source in flash", [](SambaClient& c) { c.set_program_source(0x4000); }},
      {"S into flash", [&](SambaClient& c) { c.write_memory(0x2000, page); }},
      {"S past SRAM", [&](SambaClient& c) { c.write_memory(0x20007FF0, page); }},
      {"page buffer below 0x2000", [](SambaClient& c) { c.write_word(0x1FFC, 0); }},
      {"user row", [](SambaClient& c) { c.write_word(USER_ROW, 0xFFFFFFFF); }},
      {"DSU", [](SambaClient& c) { c.write_word(0x41002100, 1); }},
      {"erase user row", [](SambaClient& c) { c.write_word(NVMCTRL_CTRLA, 0xA505); }},
      {"set security bit", [](SambaClient& c) { c.write_word(NVMCTRL_CTRLA, 0xA545); }},
      {"lock region", [](SambaClient& c) { c.write_word(NVMCTRL_CTRLA, 0xA540); }},
      {"command without key", [](SambaClient& c) { c.write_word(NVMCTRL_CTRLA, 0x0002); }},
      {"erase row, address unknown", [](SambaClient& c) { c.write_word(NVMCTRL_CTRLA, 0xA502); }},
      {"erase row in the bootloader",
       [](SambaClient& c) {
         c.write_word(NVMCTRL_ADDR, 0x1F00 / 2);
         c.write_word(NVMCTRL_CTRLA, 0xA502);
       }},
      {"write page in the bootloader",
       [](SambaClient& c) {
         c.write_word(0x2000, 0);        // loads ADDR with 0x2000 ...
         c.write_word(NVMCTRL_ADDR, 0);  // ... then moved to 0
         c.write_word(NVMCTRL_CTRLA, 0xA504);
       }},
      {"other system register", [](SambaClient& c) { c.write_word(0xE000ED08, 0); }},
      {"reset without key", [](SambaClient& c) { c.write_word(AIRCR, 0x00000004); }},
  };
  for (const auto& c : refused) {
    Session s;
    try {
      c.op(s.client);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const SambaRefused&) {
    }
    // Only the allowed set-up requests of the case went out, never the refused one.
    EXPECT_EQ(s.dev.sent.find("A50"), std::string::npos) << c.what << ": " << s.dev.sent;
    EXPECT_EQ(s.dev.sent.find('X'), std::string::npos) << c.what;
    EXPECT_EQ(s.dev.sent.find('S'), std::string::npos) << c.what;
    EXPECT_TRUE(s.dev.flash.bootloader_intact()) << c.what;
  }

  Session s;
  s.client.write_word(NVMCTRL_ADDR, APP_BASE / 2);
  s.client.write_word(NVMCTRL_CTRLA, 0xA502);  // the first application row: allowed
  s.client.write_word(0x3FFFC, 0);             // the last word of flash: allowed
  s.client.erase_from(APP_BASE);
  s.client.program_from_source(0x3FFC0, 64);
  EXPECT_TRUE(s.dev.flash.bootloader_intact());
}

TEST(SambaClient, HandshakeSkipsStrayBytesAndReadsTheVersion) {
  Session s;
  s.dev.replies = "\n\r>junk";  // left over from an earlier session in terminal mode
  s.client.connect();
  EXPECT_EQ(s.client.version().substr(0, 18), "v2.0 [Arduino:XYZ]");
  EXPECT_TRUE(s.client.extensions().erase && s.client.extensions().program &&
              s.client.extensions().checksum);
  EXPECT_EQ(s.client.read_word(DSU_DID), 0x10010005u);
  EXPECT_EQ(s.client.read_half(NVMCTRL_LOCK), 0xFFFF);
  EXPECT_EQ(s.client.read_byte(0x00804001), 0xC7);
}

TEST(SambaClient, SilenceAndADroppedDeviceFailTheExchange) {
  {
    Session s;
    s.dev.monitor.set_silent(true);
    try {
      s.client.connect();
      FAIL() << "a silent monitor passed the handshake";
    } catch (const SambaError& e) {
      EXPECT_NE(std::string(e.what()).find("no answer to N#"), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.dev.sent, "N#N#N#");  // tried three times, nothing else sent
  }
  {
    Session s;
    s.client.connect();
    s.dev.before_command = [](int) { return false; };
    EXPECT_THROW(s.client.read_word(CPUID), SambaError);
    EXPECT_THROW(s.client.read_word(CPUID), SambaError);
  }
  {
    Session s;  // a reply cut short
    s.client.connect();
    s.dev.monitor.set_silent(true);
    s.dev.before_command = [&](int) {
      s.dev.replies = std::string("\x05\x00", 2);
      return true;
    };
    EXPECT_THROW(s.client.read_word(DSU_DID), SambaError);
  }
}

TEST(SambaClient, ReadsMemoryInPiecesThatAreNeverAMultipleOf64) {
  Session s;
  s.client.connect();
  const auto got = s.client.read_memory(0, 0x2000);
  const auto want = s.dev.flash.bytes().subspan(0, 0x2000);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
  const std::regex r("R([0-9A-F]{8}),([0-9A-F]{8})#");
  int reads = 0;
  for (std::sregex_iterator it(s.dev.sent.begin(), s.dev.sent.end(), r), end; it != end; ++it) {
    ++reads;
    EXPECT_NE(std::stoul((*it)[2], nullptr, 16) % 64, 0u) << it->str();
  }
  EXPECT_GT(reads, 1);
}

std::vector<std::uint8_t> stored(const MonitorDevice& d, std::size_t size) {
  const auto b = d.flash.bytes();
  return {b.begin() + APP_BASE, b.begin() + APP_BASE + static_cast<std::ptrdiff_t>(size)};
}

// Whole images through both programming paths: the flash holds the image at 0x2000, erased
// bytes after it, and the bootloader untouched; the verify passes and the progress ends at the
// total. Without the extensions no X, Y or Z is ever sent.
TEST(Samd21, WritesAndVerifiesImagesThroughBothPaths) {
  for (bool extensions : {true, false}) {
    for (std::size_t size :
         {std::size_t{1}, std::size_t{64}, std::size_t{4097}, std::size_t{MAX_IMAGE_SIZE}}) {
      SCOPED_TRACE(std::to_string(size) + (extensions ? " with extensions" : " plain"));
      Session s;
      s.dev.monitor.set_arduino_extensions(extensions);
      s.client.connect();
      EXPECT_EQ(s.client.extensions().program, extensions);
      Samd21 chip(s.client);
      chip.identify();
      const auto boot = chip.bootloader_checksum();
      const auto img = image_of(size);
      chip.erase_application();
      std::uint32_t last = 0, total = 0;
      chip.write(img, [&](std::uint32_t d, std::uint32_t t) {
        EXPECT_GE(d, last);
        last = d;
        total = t;
      });
      EXPECT_EQ(total, pages_for(size));
      EXPECT_EQ(last, total);
      EXPECT_EQ(stored(s.dev, size), img);
      const auto after = s.dev.flash.bytes().subspan(APP_BASE + size);
      EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0xFF; }));
      EXPECT_TRUE(chip.verify(img, [](std::uint32_t, std::uint32_t) {}).ok());
      EXPECT_EQ(chip.bootloader_checksum(), boot);
      EXPECT_TRUE(s.dev.flash.bootloader_intact());
      if (!extensions) {
        EXPECT_EQ(s.dev.sent.find_first_of("XYZ"), std::string::npos);
      }
    }
  }
}

TEST(Samd21, VerifyCountsWhatDiffersOnBothPaths) {
  for (bool extensions : {true, false}) {
    Session s;
    s.dev.monitor.set_arduino_extensions(extensions);
    s.client.connect();
    Samd21 chip(s.client);
    const auto img = image_of(5000);
    chip.erase_application();
    chip.write(img, [](std::uint32_t, std::uint32_t) {});
    // Two bytes of one page and one of another change behind the client's back.
    const std::uint8_t zero[1] = {0};
    s.dev.flash.program(APP_BASE + 100, zero);
    s.dev.flash.program(APP_BASE + 101, zero);
    s.dev.flash.program(APP_BASE + 4500, zero);
    const VerifyResult r = chip.verify(img, [](std::uint32_t, std::uint32_t) {});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.page_errors, 2u) << extensions;
    EXPECT_EQ(r.byte_errors, 3u) << extensions;
  }
}

TEST(Samd21, RefusesImagesThatDoNotBelongAt0x2000) {
  EXPECT_EQ(image_problem(image_of(1)), std::nullopt);
  EXPECT_EQ(image_problem(image_of(MAX_IMAGE_SIZE)), std::nullopt);
  EXPECT_NE(image_problem({}), std::nullopt);
  EXPECT_NE(image_problem(image_of(MAX_IMAGE_SIZE + 1)), std::nullopt);
  auto linked_at_0 = image_of(64);
  linked_at_0[4] = 0xC5;  // reset handler 0x21C5 ...
  linked_at_0[5] = 0x01;  // ... now 0x1C5, inside the bootloader
  EXPECT_NE(image_problem(linked_at_0), std::nullopt);
}

}  // namespace
}  // namespace orvane::samba
