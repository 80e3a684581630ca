// orvane-espflash as a child process against the emulator's ESP32 ROM loader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "emulator/emulator_fixture.h"
#include "esp/rom_peer.h"
#include "platform/process.h"
#include "update/esp32_flash.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The tool is expected in the same directory as the emulator executable.
std::filesystem::path espflash_exe() {
  return test::emulator_exe().parent_path() / "orvane-espflash";
}

// Runs the tool with a 60 s limit. Standard error is captured separately into err.
ProcessResult espflash(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {espflash_exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, 60s, /*capture_stderr=*/true);
}

// Writes the updater's own argument list against the emulator in stuck mode, once per baud rate.
TEST(Espflash, WritesAnImageWithTheUpdatersArguments) {
  test::EmulatorProcess emu({"--mode", "stuck"});
  test::TempDir d;
  const std::string port = emu.wait_port("239a", "800b").path;
  // The second run also switches the loader to a higher speed after connecting.
  for (const std::string baud : {"115200", "921600"}) {
    SCOPED_TRACE(baud);
    const std::string image = test::test_image(70000, static_cast<std::uint32_t>(std::stoi(baud)));
    test::write_file(d / "nina.bin", image);
    // The updater's own argument list for this write, with the speed of this round.
    auto args = esp32_args(port, (d / "nina.bin").string(), Os::Linux);
    *(std::find(args.begin(), args.end(), "--baud") + 1) = baud;
    const auto r = espflash(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("\nManufacturer: ef\nDevice: 4016\nDetected flash size: 4MB\n"));
    EXPECT_THAT(r.out, HasSubstr("\nWriting at 0x00000000... ("));
    EXPECT_THAT(r.out, HasSubstr("\nHash of data verified.\n"));
    if (baud != "115200") {
      EXPECT_THAT(r.out, HasSubstr("\nChanging baud rate to 921600\nChanged.\n"));
    }
    // The summary's MD5 must match this round's image, so the second run overwrites the first.
    EXPECT_EQ(emu.summary()["esp_md5"], test::md5_hex(image));
  }
  EXPECT_EQ(emu.stop(), 0);
}

// The emulator is started so its MD5 check does not match. The remaining cases fail on arguments,
// files or ports.
TEST(Espflash, FailuresExitWithCodeTwoAndSayWhy) {
  test::EmulatorProcess emu({"--mode", "stuck", "--esp-bad-md5"});
  test::TempDir d;
  test::write_file(d / "nina.bin", test::test_image(3000));
  const std::string port = emu.wait_port("239a", "800b").path;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Some expected messages are only prefixes, because the tool appends further detail to them.
  const Case cases[] = {
      {{"--port", port, "write_flash", "0", (d / "nina.bin").string()},
       "A fatal error occurred: MD5 of file does not match data in flash!\n"},
      {{"--port", port, "write_flash", "0", (d / "missing.bin").string()},
       "A fatal error occurred: Cannot read " + (d / "missing.bin").string() + "\n"},
      {{"--port", (d / "no-port").string(), "write_flash", "0x1000", (d / "nina.bin").string()},
       "A fatal error occurred: could not open port " + (d / "no-port").string()},
      {{"--port", port, "write_flash", "0x10zz", (d / "nina.bin").string()},
       "A fatal error occurred: Bad flash address '0x10zz'\n"},
      {{"--port", port, "--baud", "12345", "write_flash", "0", (d / "nina.bin").string()},
       "A fatal error occurred: Baud rate 12345 is not one the loader is offered ("},
      {{"--port", port, "write_flash", "0x400000", (d / "nina.bin").string()},
       "A fatal error occurred: The image does not fit in the 4MB flash: 3000 bytes at 0x00400000 "
       "end at 0x00400fff, past its last address 0x003fffff; nothing was erased\n"},
  };
  for (const auto& c : cases) {
    const auto r = espflash(c.args);
    // Every failure must exit with 2, and standard error must begin with its message.
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.error));
  }
  EXPECT_EQ(emu.stop(), 0);
}

}  // namespace
}  // namespace orvane
