// Our bossac executable against the device emulator's bootloader over a pseudo-terminal: images
// land at 0x2000 with the bootloader intact, refusals come before the erase, and a silent or
// vanished device ends the run within its time limits.
#include <gtest/gtest.h>

#include "emulator/emulator_fixture.h"
#include "platform/process.h"
#include "samba/bossac_tool.h"
#include "samba/flasher_fixture.h"
#include "samba/samd21.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::EmulatorProcess;

struct Flash {
  ProcessResult r;
  std::chrono::milliseconds took;
};

Flash run_flasher_exe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {test::flasher_exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(argv, 60s);
  return {r, std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - t0)};
}

std::string boot_port(const EmulatorProcess& emu) {
  return emu.wait_port("239a", "000b").path;
}

TEST(BossacExe, InformationOfTheEmulatedBootloader) {
  EmulatorProcess emu({"--mode", "boot"});
  const auto f = run_flasher_exe({"-p", boot_port(emu), "-i"});
  ASSERT_EQ(f.r.exit_code, 0) << f.r.out << f.r.err;
  EXPECT_NE(f.r.out.find("Device       : ATSAMD21G18A\n"), std::string::npos) << f.r.out;
  EXPECT_NE(f.r.out.find("Address      : 0x2000\n"), std::string::npos) << f.r.out;
  EXPECT_EQ(f.r.err, "");
  EXPECT_EQ(emu.summary()["bootloader_intact"], true);
}

// The smallest image, one page, one page and a byte past a 4 KB chunk, and the whole application
// area, through the extensions; and through the registers of a plain monitor (the whole area on
// that path is written in process, where it is quicker).
TEST(BossacExe, WritesImagesAt0x2000AndLeavesTheBootloader) {
  struct Case {
    std::size_t size;
    bool plain;
  } cases[] = {
      {1, false}, {64, false}, {4097, false}, {samba::MAX_IMAGE_SIZE, false}, {4097, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.plain ? " plain monitor" : ""));
    std::vector<std::string> args = {"--mode", "boot"};
    if (c.plain) args.push_back("--no-arduino-extensions");
    EmulatorProcess emu(args);
    test::TempDir dir;
    const std::string img = test::flasher_image(c.size);
    test::write_file(dir / "app.bin", img);
    const auto port = boot_port(emu);
    const auto f =
        run_flasher_exe({"-p", port, "-e", "-w", "-v", "-R", (dir / "app.bin").string()});
    ASSERT_EQ(f.r.exit_code, 0) << f.r.out << f.r.err;
    EXPECT_NE(f.r.out.find("Verify successful\n"), std::string::npos) << f.r.out;
    EXPECT_EQ(f.r.err, "");
    // The reset starts the new image under a new path (an image shorter than its vector table
    // leaves the device in its bootloader).
    const std::string mode = c.size >= 8 ? "application" : "bootloader";
    emu.wait_port([&](const PortInfo& p) {
      return p.path != port && p.pid == (c.size >= 8 ? "f085" : "000b");
    });
    const auto s = emu.summary();
    EXPECT_EQ(s["mode"], mode);
    EXPECT_EQ(s["bootloader_intact"], true);
    EXPECT_EQ(s["app_base"], 0x2000);
    EXPECT_EQ(s["app_size"], c.size);
    EXPECT_EQ(s["app_sha256"], test::sha256_hex(img));
  }
}

TEST(BossacExe, ImageOneByteTooLargeIsRefusedBeforeTheDeviceIsTouched) {
  EmulatorProcess emu({"--mode", "boot"});
  const auto port = boot_port(emu);
  const auto before = emu.summary();
  test::TempDir dir;
  test::write_file(dir / "big.bin", test::flasher_image(samba::MAX_IMAGE_SIZE + 1));
  const auto f = run_flasher_exe({"-p", port, "-e", "-w", "-v", "-R", (dir / "big.bin").string()});
  EXPECT_EQ(f.r.exit_code, 1);
  EXPECT_NE(f.r.err.find("image refused before any erase"), std::string::npos) << f.r.err;
  EXPECT_EQ(f.r.out, "");
  const auto after = emu.summary();
  EXPECT_EQ(after["commands"], 0);
  EXPECT_EQ(after["app_sha256"], before["app_sha256"]);
  EXPECT_EQ(after["bootloader_intact"], true);
}

// A device that goes silent or drops off right after the erase, and one that never answers:
// each run ends with exit 1 and its message, never hangs. The limit that ends a silent run is
// shortened; a device that still answers before its silence keeps replies generous enough for a
// loaded machine, and a vanished one needs no shortening at all.
TEST(BossacExe, SilentOrVanishedDeviceEndsTheRunWithinItsLimits) {
  // Commands of a flash run up to the erase: N, V, the two id reads, the bootloader checksum, X.
  const std::string after_erase = "6";
  struct Case {
    const char* what;
    std::vector<std::string> fault;
    std::optional<std::string> scale;  // of the flasher's limits
    bool info;
    const char* message;
    bool erased;
  } cases[] = {
      // A reply may take 300 ms; the write after the erase waits 1.5 s.
      {"silent after the erase",
       {"--silent-after", after_erase},
       "0.3",
       false,
       "no answer to Y",
       true},
      {"gone after the erase",
       {"--drop-at-command", "7"},
       std::nullopt,
       false,
       "SAM-BA operation failed",
       true},
      // Three handshakes of 50 ms.
      {"never answers, flash", {"--silent-after", "0"}, "0.05", false, "No device found on", false},
      {"never answers, -i", {"--silent-after", "0"}, "0.05", true, "No device found on", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv scale(samba::TIME_SCALE_ENV, c.scale);
    std::vector<std::string> args = {"--mode", "boot"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    EmulatorProcess emu(args);
    test::TempDir dir;
    test::write_file(dir / "app.bin", test::flasher_image(5000));
    const auto port = boot_port(emu);
    const auto f =
        c.info ? run_flasher_exe({"-p", port, "-i"})
               : run_flasher_exe({"-p", port, "-e", "-w", "-v", "-R", (dir / "app.bin").string()});
    EXPECT_EQ(f.r.exit_code, 1) << f.r.out << f.r.err;
    EXPECT_NE(f.r.err.find(c.message), std::string::npos) << f.r.err;
    EXPECT_EQ(f.r.out.find("Erase flash") != std::string::npos, c.erased) << f.r.out;
    // Unshortened, the silent write alone would wait 5 s and the handshakes 3 s.
    EXPECT_LT(f.took, 5000ms);
    EXPECT_EQ(emu.summary()["bootloader_intact"], true);
  }
}

}  // namespace
}  // namespace orvane
