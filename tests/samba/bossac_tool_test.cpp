// The flasher's command lines, output and exit codes, run in process against the emulator's
// monitor: the exact lines the update engine and the page read, and every failure ending with a
// message and a non-zero code before or after the erase as it happens.
#include "samba/bossac_tool.h"

#include <gtest/gtest.h>

#include <regex>

#include "samba/monitor_port.h"
#include "samba/samd21.h"
#include "support/firmware_fixture.h"

namespace orvane::samba {
namespace {

using test::MonitorDevice;
using test::MonitorPort;

// Wires the flasher's environment to an emulated monitor device. Output and error text collect
// into strings, and each port open is counted and returns a new MonitorPort over the same dev, so
// faults set on dev reach every connection.
struct Tool {
  MonitorDevice dev;
  std::string out, err;
  int opens = 0;
  FlasherEnv env;
  test::TempDir dir;

  Tool() {
    env.out = [this](std::string_view s) { out += s; };
    env.err = [this](std::string_view s) { err += s; };
    env.open = [this](const std::string&, const SerialSettings&) {
      ++opens;
      return std::make_unique<MonitorPort>(dev);
    };
    env.limits.settle = std::chrono::milliseconds(0);
  }
  // Byte i of the image is i*13+1 (mod 256), and up to its first 8 bytes are replaced by the fixed
  // head. An image shorter than 8 bytes takes only that many head bytes. Each call rewrites the
  // same file path.
  std::string image(std::size_t size) {
    std::string img(size, '\0');
    for (std::size_t i = 0; i < size; ++i) img[i] = static_cast<char>(i * 13 + 1);
    const char head[8] = {0x00, static_cast<char>(0x80), 0x00, 0x20, 0x01, 0x21, 0x00, 0x00};
    img.replace(0, std::min<std::size_t>(size, 8), head, std::min<std::size_t>(size, 8));
    test::write_file(dir / "image.bin", img);
    return (dir / "image.bin").string();
  }
  int flash(std::size_t size) {
    // The one accepted flash line: port, erase, write, verify and reset, with the image path last.
    return run_flasher({"-p", "/dev/ttyACM0", "-e", "-w", "-v", "-R", image(size)}, env);
  }
};

// "Done in 0.004 seconds" with the figure fixed, for exact comparisons.
std::string steady(const std::string& s) {
  return std::regex_replace(s, std::regex("Done in [0-9]+\\.[0-9]{3} seconds"),
                            "Done in T seconds");
}

TEST(BossacTool, TakesOnlyItsThreeCommandLines) {
  using Kind = FlasherCommand::Kind;
  struct Case {
    std::vector<std::string> args;
    std::optional<Kind> kind;  // nothing: refused
  } cases[] = {
      {{"--help"}, Kind::help},
      {{"-h"}, Kind::help},
      {{"-p", "/dev/ttyACM0", "-i"}, Kind::info},
      {{"--port=/dev/ttyACM0", "--info"}, Kind::info},
      {{"-p", "/dev/ttyACM0", "-e", "-w", "-v", "-R", "a.bin"}, Kind::flash},
      {{"-p", "/dev/ttyACM0", "-ewvR", "a.bin"}, Kind::flash},
      {{"-i"}, std::nullopt},                                             // no port
      {{"-p", "/dev/ttyACM0", "-e", "-w", "-v", "a.bin"}, std::nullopt},  // no reset
      {{"-p", "/dev/ttyACM0", "-w", "-v", "-R", "a.bin"}, std::nullopt},  // no erase
      {{"-p", "/dev/ttyACM0", "-e", "-w", "-v", "-R"}, std::nullopt},     // no file
      {{"-p", "/dev/ttyACM0", "-i", "-e"}, std::nullopt},                 // mixed
      {{"-p", "/dev/ttyACM0", "-ewvR", "a.bin", "b.bin"}, std::nullopt},  // extra file
      {{"-p", "/dev/ttyACM0", "--offset=0x0", "-ewvR", "a.bin"}, std::nullopt},
      {{"-p", "/dev/ttyACM0", "-o", "0x0", "-ewvR", "a.bin"}, std::nullopt},
      {{"-p", "/dev/ttyACM0", "-ewvRx", "a.bin"}, std::nullopt},
      {{"-p"}, std::nullopt},
  };
  // A case with a kind must parse to that command. A case without one must come back as a message
  // string, so any offset, extra file, unknown bundled letter or missing flag is refused.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const auto r = parse_flasher_args(c.args);
    if (c.kind) {
      ASSERT_TRUE(std::holds_alternative<FlasherCommand>(r)) << line << std::get<std::string>(r);
      EXPECT_EQ(std::get<FlasherCommand>(r).kind, *c.kind) << line;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(r)) << line;
    }
  }
  // A refused line exits with code 1 before any port is opened, which is why opens stays zero.
  Tool t;
  EXPECT_EQ(run_flasher({"-p", "x", "--offset=0x0", "-ewvR", "a.bin"}, t.env), 1);
  EXPECT_NE(t.err.find("always writes at 0x2000"), std::string::npos) << t.err;
  EXPECT_EQ(t.opens, 0);
  EXPECT_EQ(run_flasher({"--help"}, t.env), 0);
  EXPECT_TRUE(std::regex_search(
      t.out, std::regex("\nVersion 1\\.0\\.0 \\(Orvane SAMD flasher, base 0x2000\\)\n")))
      << t.out;
}

// Percent and bar length both round down. For 64 of 469 pages, 13.6% shows as 13%, and 30*64/469 =
// 4.09 gives 4 marks. For 468 of 469, 29.94 marks give 29 and the percent shows 99, so only the
// last page fills the bar.
TEST(BossacTool, ProgressBarRoundsDown) {
  EXPECT_EQ(progress_bar(0, 469), "[                              ] 0% (0/469 pages)");
  EXPECT_EQ(progress_bar(64, 469), "[====                          ] 13% (64/469 pages)");
  EXPECT_EQ(progress_bar(468, 469), "[============================= ] 99% (468/469 pages)");
  EXPECT_EQ(progress_bar(469, 469), "[==============================] 100% (469/469 pages)");
  EXPECT_EQ(progress_bar(1, 1), "[==============================] 100% (1/1 pages)");
}

TEST(BossacTool, InformationListsTheApplicationAreaAt0x2000) {
  Tool t;
  ASSERT_EQ(run_flasher({"-p", "/dev/ttyACM0", "-i"}, t.env), 0) << t.err;
  EXPECT_EQ(t.out,
            "Device       : ATSAMD21G18A\n"
            "Version      : v2.0 [Arduino:XYZ] Dec  1 2026 12:00:00\n"
            "Address      : 0x2000\n"
            "Pages        : 3968\n"
            "Page Size    : 64 bytes\n"
            "Total Size   : 248KB\n"
            "Planes       : 1\n"
            "Lock Regions : 16\n"
            "Locked       : none\n"
            "Security     : false\n"
            "BOD          : true\n"
            "BOR          : true\n");
  EXPECT_EQ(t.err, "");
  // None of S, W, X or Y may appear in what was sent. Those are SAM-BA's write and erase commands;
  // the address digits are hex, so they cannot match.
  EXPECT_EQ(t.dev.sent.find_first_of("SWXY"), std::string::npos) << "-i changed something";
}

TEST(BossacTool, FlashPrintsTheLinesTheEngineReads) {
  Tool t;
  // The bar is printed at 0, 64 and 65 pages. The 4097 bytes go as one 4 KB chunk of 64 pages and
  // then a last page holding the extra byte.
  ASSERT_EQ(t.flash(4097), 0) << t.err;
  EXPECT_EQ(steady(t.out),
            "Device       : ATSAMD21G18A\n"
            "Erase flash\n"
            "\nDone in T seconds\n"
            "Write 4097 bytes to flash (65 pages)\n"
            "\r[                              ] 0% (0/65 pages)"
            "\r[============================= ] 98% (64/65 pages)"
            "\r[==============================] 100% (65/65 pages)\n"
            "Done in T seconds\n"
            "Verify 4097 bytes of flash\n"
            "\r[                              ] 0% (0/65 pages)"
            "\r[============================= ] 98% (64/65 pages)"
            "\r[==============================] 100% (65/65 pages)\n"
            "Verify successful\n"
            "Done in T seconds\n");
  EXPECT_EQ(t.err, "");
  // A successful run resets the device exactly once. Every failure case below expects zero resets.
  EXPECT_EQ(t.dev.resets, 1);
  EXPECT_TRUE(t.dev.flash.bootloader_intact());
}

// Each failure: its exit code, the line on standard error, whether the erase had begun, and no
// reset.
TEST(BossacTool, FailuresEndWithAMessageAndNoReset) {
  struct Case {
    const char* what;
    std::size_t size;
    std::function<void(Tool&)> fault;
    int code;
    const char* message;
    bool erased;
  } cases[] = {
      {"image one byte too large", MAX_IMAGE_SIZE + 1, [](Tool&) {}, 1,
       "image refused before any erase", false},
      {"silent device", 64, [](Tool& t) { t.dev.monitor.set_silent(true); }, 1,
       "No device found on /dev/ttyACM0", false},
      {"not a SAMD21G18A (a G17)", 64,
       [](Tool& t) {
         // Runs before each command. When the last command sent reads the word at 0x41002018, the
         // monitor's own answer is silenced and replies is set to the bytes 06 00 01 10. Read
         // little-endian, that word is 0x10010006, the DID the message names.
         t.dev.before_command = [&t](int) {
           const bool did = t.dev.sent.ends_with("w41002018,00000004#");
           t.dev.monitor.set_silent(did);
           if (did) t.dev.replies = std::string("\x06\x00\x01\x10", 4);
           return true;
         };
       },
       1, "Device unsupported: DID 0x10010006", false},
      {"device gone after the erase", 5000,
       [](Tool& t) {
         // From the first command after the erase command X00002000#, the hook returns false. The
         // flasher must then report "SAM-BA operation failed" with "Erase flash" already printed.
         t.dev.before_command = [&t, erased = false](int) mutable {
           if (erased) return false;
           erased = t.dev.sent.ends_with("X00002000#");
           return true;
         };
       },
       1, "SAM-BA operation failed", true},
      {"silent after the erase", 5000,
       [](Tool& t) {
         // The flag is updated after the silence check. So the erase command itself still gets its
         // answer, and the device goes silent from the next command on.
         t.dev.before_command = [&t, erased = false](int) mutable {
           if (erased) t.dev.monitor.set_silent(true);
           erased = erased || t.dev.sent.ends_with("X00002000#");
           return true;
         };
       },
       1, "no answer to Y", true},
      {"a byte changed after the write", 5000,
       [](Tool& t) {
         // When the first 4 KB chunk at 0x2000 is sent, one byte at APP_BASE+10 is zeroed on the
         // emulated flash. Its image value is 10*13+1 = 131, so verify finds one page and one byte
         // wrong and the run exits with code 2.
         t.dev.before_command = [&t](int) {
           if (t.dev.sent.ends_with("Z00002000,00001000#")) {
             const std::uint8_t zero[1] = {0};
             t.dev.flash.program(APP_BASE + 10, zero);
           }
           return true;
         };
       },
       2, "", true},
  };
  // Each case gets a fresh Tool, so no device state or collected output carries over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tool t;
    c.fault(t);
    EXPECT_EQ(t.flash(c.size), c.code) << t.out << t.err;
    EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
    EXPECT_EQ(t.out.find("Erase flash") != std::string::npos, c.erased) << t.out;
    EXPECT_EQ(t.dev.resets, 0);
    EXPECT_TRUE(t.dev.flash.bootloader_intact());
    // Only the verify failure uses code 2, and it must print its page and byte error counts.
    if (c.code == 2) {
      EXPECT_NE(t.out.find("Verify failed\nPage errors: 1\nByte errors: 1\n"), std::string::npos)
          << t.out;
    }
  }
}

// The bootloader's checksum is taken before the erase and after the verify: a change in between
// (which no request of ours can make) ends the run without the reset.
TEST(BossacTool, BootloaderChangedDuringTheRunIsNotReset) {
  Tool t;
  // Zeroes a byte at 0x100, inside the bootloader region, right after the erase command. The image
  // itself verifies, because only the area from 0x2000 is compared, so the run fails only on the
  // later checksum.
  t.dev.before_command = [&t](int) {
    if (t.dev.sent.ends_with("X00002000#")) {
      const std::uint8_t zero[1] = {0};
      t.dev.flash.program(0x100, zero);
    }
    return true;
  };
  EXPECT_EQ(t.flash(4097), 1);
  EXPECT_NE(t.out.find("Verify successful"), std::string::npos) << t.out;
  EXPECT_NE(t.err.find("the bootloader region (0x0-0x2000) changed"), std::string::npos) << t.err;
  EXPECT_EQ(t.dev.resets, 0);
}

}  // namespace
}  // namespace orvane::samba
