// The SAM-BA monitor model: its checksum, the parser's rules, both ways of programming the flash
// (the monitor's Y command and the NVM controller's page buffer), and the reset.
#include "emulator/samba_monitor.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvane::emu {
namespace {

struct Monitor {
  SamdFlash flash;
  std::string out;
  int resets = 0;
  SambaMonitor m{flash, [this](std::string_view b) { out += b; }, [this] { ++resets; }};

  std::string run(const std::string& cmds) {
    out.clear();
    m.feed(cmds);
    return out;
  }
};

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(SambaMonitor, Crc16MatchesTheKnownVectors) {
  EXPECT_EQ(crc16_xmodem(bytes("123456789")), 0x31C3);
  EXPECT_EQ(crc16_xmodem(std::vector<std::uint8_t>(64, 0xFF)), 0x278E);
  EXPECT_EQ(crc16_xmodem(bytes(std::string_view("\x34\x12\x56\x00\xbe\xba\xfe\xca", 8))), 0xC121);
}

TEST(SambaMonitor, AnswersTheIdentificationReads) {
  Monitor t;
  EXPECT_EQ(t.run("N#"), "\n\r");
  EXPECT_EQ(t.run("V#").substr(0, 19), "v2.0 [Arduino:XYZ] ");
  EXPECT_EQ(t.run("w41002018,4#"), std::string("\x05\x00\x01\x10", 4));  // SAMD21G18A
  EXPECT_EQ(t.run("wE000ED00,4#"), std::string("\x01\xC6\x0C\x41", 4));
  EXPECT_EQ(t.run("w00000000,4#"), std::string("\xFC\x7F\x00\x20", 4));  // bootloader's SP
  EXPECT_EQ(t.run("o00804001,4#"), std::string("\xC7", 1));
  EXPECT_EQ(t.run("Q#"), "");  // unknown letters get no answer
  EXPECT_TRUE(t.flash.bootloader_intact());
}

// Erase from 0x2000, data through SRAM in two splits, Y into flash, Z over it: the checksum
// covers exactly what was written and the bootloader stays.
TEST(SambaMonitor, ErasesWritesAndChecksTheApplicationArea) {
  Monitor t;
  std::string data;
  for (int i = 0; i < 128; ++i) data += static_cast<char>(i * 3);
  EXPECT_EQ(t.run("X00002000#"), "X\n\r");
  t.run("S20004034,00000080#" + data.substr(0, 50));
  t.run(data.substr(50));
  EXPECT_EQ(t.run("Y20004034,0#"), "Y\n\r");
  EXPECT_EQ(t.run("Y00002000,00000080#"), "Y\n\r");
  char z[16];
  std::snprintf(z, sizeof z, "Z%08X#\n\r", crc16_xmodem(bytes(data)));
  EXPECT_EQ(t.run("Z00002000,00000080#"), z);
  EXPECT_EQ(t.run("R00002000,00000080#"), data);
  EXPECT_EQ(t.flash.application(), bytes(data));
  EXPECT_TRUE(t.flash.bootloader_intact());
  EXPECT_EQ(t.run("X00000000#"), "X\n\r");
  EXPECT_FALSE(t.flash.bootloader_intact());
}

TEST(SambaMonitor, PageBufferWritesNeedTheWriteCommandAndOnlyClearBits) {
  Monitor t;
  t.run("X00002000#");
  t.run("W41004000,0000A544#");  // page buffer clear
  for (int w = 0; w < 16; ++w) {
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "W%08X,%08X#", 0x2040 + 4 * w, 0x11223300 + w);
    t.run(cmd);
  }
  EXPECT_EQ(t.run("w00002040,4#"), std::string(4, '\xFF'));  // manual write: not yet in flash
  t.run("W4100401C,00001020#");                              // ADDR is in half-words
  t.run("W41004000,0000A504#");                              // write page
  EXPECT_EQ(t.run("w00002040,4#"), std::string("\x00\x33\x22\x11", 4));
  // Without the key the command is refused and flagged.
  t.run("W41004000,00000002#");
  EXPECT_EQ(t.run("h41004018,4#")[0] & 0x04, 0x04);
  EXPECT_EQ(t.run("w00002040,4#"), std::string("\x00\x33\x22\x11", 4));
  // Programming over programmed bytes can only clear bits.
  t.run("W00002040,FFFF00FF#");
  t.run("W41004000,0000A504#");
  EXPECT_EQ(t.run("w00002040,4#"), std::string("\x00\x00\x22\x11", 4));
}

// Without the [Arduino:XYZ] commands a client fills each page with an applet that copies words
// from SRAM, run by G on its mailbox (stack, entry, destination, source, word count), then
// commits the page itself. A G whose mailbox is no such copy changes nothing and is told.
TEST(SambaMonitor, GRunsTheWordCopyApplet) {
  Monitor t;
  std::vector<std::string> notes;
  t.m.set_note([&](const std::string& n) { notes.push_back(n); });
  t.m.set_arduino_extensions(false);
  t.run("X00002000#");
  std::string page;
  for (int i = 0; i < 64; ++i) page += static_cast<char>(0x80 + i);
  const auto mailbox = [&](std::uint32_t entry) {
    char cmd[160];
    std::snprintf(cmd, sizeof cmd,
                  "W20004020,20008000#W20004024,%08X#W20004028,00002100#W2000402C,20004034#"
                  "W20004030,00000010#",
                  static_cast<unsigned>(entry));
    return std::string(cmd);
  };
  t.run("S20004000,00000034#" + std::string(0x34, '\x5A'));  // the applet's code
  t.run("S20004034,00000040#" + page);
  t.run("W41004004,00040082#W41004000,0000A544#");           // manual page write, page buffer clear
  EXPECT_EQ(t.run(mailbox(0x20004000) + "G20004020#"), "");  // no Thumb bit: not an applet
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(t.run(mailbox(0x20004001) + "G20004020#"), "");
  EXPECT_EQ(t.run("R00002100,00000040#"), std::string(64, '\xFF'));  // still in the buffer
  t.run("W4100401C,00001080#W41004000,0000A504#");
  EXPECT_EQ(t.run("R00002100,00000040#"), page);
  EXPECT_EQ(notes.size(), 1u);
}

TEST(SambaMonitor, TheResetRequestEndsTheMonitor) {
  Monitor t;
  t.run("WE000ED0C,05FA0004#");
  EXPECT_EQ(t.resets, 1);
  EXPECT_EQ(t.run("N#"), "");
}

}  // namespace
}  // namespace orvane::emu
