// The checks before the SAMD erase, with fixture images and a stand-in bossac that records
// every run: nothing may be erased when a check refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "support/fake_bossac.h"
#include "support/standin_exe.h"
#include "update/log_recorder.h"
#include "update/samd_checks.h"
#include "update/step_io.h"
#include "update/tool_runner.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::FakeBossac;

// The first four bytes are read little-endian as the initial stack pointer. "<!DO" yields
// 0x4f44213c, and 1024 zero bytes yield 0. Only 0x20000000 through 0x20040000 inclusive pass, as
// the cases on both sides of each end show.
TEST(FirmwareLooksValid, InitialStackPointerRange) {
  test::TempDir d;
  struct Case {
    std::string content;
    bool ok;
    std::string detail;
  } cases[] = {
      {"abc", false, "too small (3 bytes)"},
      {"", false, "too small (0 bytes)"},
      {"<!DOCTYPE html><html>", false,
       "bad initial SP 0x4f44213c (not SRAM — corrupt/truncated image?)"},
      {std::string(1024, '\0'), false,
       "bad initial SP 0x00000000 (not SRAM — corrupt/truncated image?)"},
      {test::samd_image(0x20000000), true, "SP=0x20000000"},
      {test::samd_image(0x20040000), true, "SP=0x20040000"},
      {test::samd_image(0x20040001), false,
       "bad initial SP 0x20040001 (not SRAM — corrupt/truncated image?)"},
      {test::samd_image(0x1fffffff), false,
       "bad initial SP 0x1fffffff (not SRAM — corrupt/truncated image?)"},
  };
  for (const auto& c : cases) {
    test::write_file(d / "img.bin", c.content);
    auto [ok, detail] = firmware_looks_valid(d / "img.bin");
    EXPECT_EQ(ok, c.ok) << c.detail;
    EXPECT_EQ(detail, c.detail);
  }
  // An unopenable file fails, and the detail carries the system's error text.
  auto [ok, detail] = firmware_looks_valid(d / "missing.bin");
  EXPECT_FALSE(ok);
  EXPECT_THAT(detail, HasSubstr("No such file or directory"));
}

TEST(FirmwareFingerprint, SizeAndDigest) {
  test::TempDir d;
  test::write_file(d / "abc.bin", "abc");
  // The fingerprint is the byte count plus the first 12 hex digits of the SHA-256. For "abc" that
  // is ba7816bf8f01.
  EXPECT_EQ(firmware_fingerprint(d / "abc.bin"), "3 bytes sha256:ba7816bf8f01");
  EXPECT_THAT(firmware_fingerprint(d / "missing.bin"), StartsWith("UNREADABLE ("));
  // A folder cannot be read as a file, so it is reported as unreadable too.
  EXPECT_THAT(firmware_fingerprint(d.path()), StartsWith("UNREADABLE ("));  // a folder
}

TEST(ComportSnapshot, ListingOrderAndMissingIds) {
  SerialLayer l;
  l.list = [] { return std::vector<PortInfo>{}; };
  EXPECT_EQ(comport_snapshot(l), "(none)");
  l.list = [] {
    return std::vector<PortInfo>{{"/dev/ttyACM0", "a380", "f085"},
                                 {"/dev/ttyS0", std::nullopt, std::nullopt}};
  };
  // Ports are joined with ", " in listing order as path=vid:pid. A missing id prints as None, and
  // an empty listing prints "(none)".
  EXPECT_EQ(comport_snapshot(l), "/dev/ttyACM0=a380:f085, /dev/ttyS0=None:None");
}

class PreErase : public ::testing::Test {
 protected:
  PreErase() {
    reset_bossac_version_cache();
    no_ports_.list = [] { return std::vector<PortInfo>{}; };
    // app.bin is a 1024-byte image whose stack pointer, 0x20008000, lies inside the accepted
    // range.
    test::write_file(dir_ / "app.bin", test::samd_image(0x20008000));
  }
  ~PreErase() override { reset_bossac_version_cache(); }

  // Runs the whole SAMD flash operation against a stand-in with this -i answer.
  std::string flash(const FakeBossac& tool, const std::string& image) {
    // No pause and a one-second -i timeout keep each run short. Returns the error text, or an
    // empty string on success.
    BossacOptions o;
    o.tool = tool.path();
    o.pause = milliseconds(0);
    o.checks.info_timeout = milliseconds(1000);
    try {
      bossac({no_ports_, processes_}, "/dev/ttyACM0", image, "STEP-1", rec_.log(), o);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  static bool erased(const FakeBossac& tool) {
    for (auto& c : tool.calls()) {
      // The erase flag appears with spaces on both sides in the write command, so this substring
      // marks any run that erased.
      if (c.find(" -e ") != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir dir_;
  SerialLayer no_ports_;
  RealProcessRunner processes_;  // runs the stand-in tools
  test::LogRecorder rec_;
};

TEST_F(PreErase, AcceptedFlashBasesGoOnToTheFlash) {
  // The flash base is accepted in decimal (8192) and in hex (0x2000) alike.
  for (std::string info : {"8192", "0x2000"}) {
    FakeBossac tool("FAKE_INFO=" + info + " FAKE_SCENARIO=ok");
    rec_.clear();
    EXPECT_EQ(flash(tool, (dir_ / "app.bin").string()), "") << info;
    EXPECT_TRUE(
        rec_.has("[CTX] STEP-1 bossac flash base=0x2000 → OK, bootloader (0x0-0x2000) "
                 "preserved"))
        << info;
    EXPECT_TRUE(erased(tool)) << info;
    EXPECT_TRUE(rec_.has("[INFO-i] STEP-1 Device       : ATSAMD21G18A")) << info;
    // The last line reports the exit code of the write run.
    EXPECT_EQ(rec_.lines().back(), "[STEP-1] Exited with code 0");
  }
}

TEST_F(PreErase, ContextLineAndCheckOrder) {
  FakeBossac tool("FAKE_INFO=0x2000 FAKE_SCENARIO=ok");
  ASSERT_EQ(flash(tool, (dir_ / "app.bin").string()), "");
  auto l = rec_.lines();
  ASSERT_GE(l.size(), 5u);
  // The context line must come first. The pattern accepts either path separator and an optional
  // .exe, and it carries the fixed 1024-byte size of app.bin.
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex(R"(\[CTX\] STEP-1 host=\S+ \S+ \S+ bossac=\[Version 1\.7\.0-fake\] )"
                       R"(path=\S+[/\\]tool(\.exe)? port=/dev/ttyACM0 fw=app\.bin \[1024 bytes )"
                       R"(sha256:[0-9a-f]{12}\] usb=\(none\))")))
      << l[0];
  EXPECT_EQ(l[1], "[CTX] STEP-1 firmware sanity ok (SP=0x20008000)");
  EXPECT_THAT(std::vector<std::string>(l.begin() + 2, l.begin() + 5),
              ElementsAre("[INFO-i] STEP-1 Device       : ATSAMD21G18A",
                          "[INFO-i] STEP-1 Address      : 0x2000",
                          "[CTX] STEP-1 bossac flash base=0x2000 → OK, bootloader (0x0-0x2000) "
                          "preserved"));
  // The tool runs three times in this order: --help for the version, -i for the probe, and only
  // then erase, write, verify and reset in one run.
  EXPECT_THAT(tool.calls(),
              ElementsAre("--help", "-p /dev/ttyACM0 -i",
                          "-p /dev/ttyACM0 -e -w -v -R " + (dir_ / "app.bin").string()));
}

// Each case has to stop before the erase: a base of 0, a probe that fails or hangs, a 3-byte
// image, and a missing image.
TEST_F(PreErase, RefusalsNeverErase) {
  struct Case {
    std::string info, image, diag, error;
  } cases[] = {
      {"0", "app.bin",
       "[DIAG] STEP-1 bossac would write at 0x0 instead of 0x2000 → REFUSED (would overwrite the "
       "bootloader = brick). Wrong bossac binary: use the Arduino/Adafruit build (Address=0x2000).",
       "[STEP-1] unsafe bossac flash base 0x0 (expected 0x2000) — refusing to avoid bricking"},
      {"fail", "app.bin",
       "[DIAG] STEP-1 SAM-BA silent on -i probe — aborting BEFORE erase (device left recoverable)",
       "[STEP-1] SAM-BA not responding (pre-erase probe)"},
      {"hang", "app.bin",
       "[DIAG] STEP-1 SAM-BA silent on -i probe — aborting BEFORE erase (device left recoverable)",
       "[STEP-1] SAM-BA not responding (pre-erase probe)"},
      {"8192", "tiny.bin",
       "[DIAG] STEP-1 firmware sanity FAILED: too small (3 bytes) — flash refused (no erase)",
       "[STEP-1] firmware sanity failed: too small (3 bytes)"},
      {"8192", "missing.bin", "", ""},
  };
  test::write_file(dir_ / "tiny.bin", "abc");
  for (const auto& c : cases) {
    FakeBossac tool("FAKE_INFO=" + c.info + " FAKE_SCENARIO=ok");
    rec_.clear();
    reset_bossac_version_cache();
    const std::string error = flash(tool, (dir_ / c.image).string());
    EXPECT_FALSE(erased(tool)) << c.info << " " << c.image;
    if (c.error.empty()) {
      // The missing image's error detail is system text, so only its start and the UNREADABLE
      // fingerprint in the first context line are checked.
      EXPECT_THAT(error, StartsWith("[STEP-1] firmware sanity failed: ")) << c.image;
      EXPECT_THAT(rec_.lines().front(), HasSubstr("[UNREADABLE ("));
      continue;
    }
    EXPECT_EQ(error, c.error) << c.info << " " << c.image;
    EXPECT_EQ(rec_.lines().back(), c.diag) << c.info << " " << c.image;
    if (c.image == "tiny.bin") {
      // The sanity refusal comes after the version query but before the -i probe.
      EXPECT_THAT(tool.calls(), ElementsAre("--help"));
    }
  }
}

TEST_F(PreErase, ProbeLinesForSilentAndFailingBootloaders) {
  struct Case {
    std::string info, line;
  } cases[] = {
      {"fail", "[DIAG] STEP-1 bossac -i exit=1 banner=True → SAM-BA injoignable"},
      {"hang", "[DIAG] STEP-1 bossac -i probe TIMEOUT after 1s (SAM-BA silent?)"},
  };
  for (const auto& c : cases) {
    FakeBossac tool("FAKE_INFO=" + c.info);
    test::LogRecorder rec;
    auto info = bossac_info(processes_, tool.path(), "/dev/ttyACM0", "STEP-1", rec.log(),
                            milliseconds(1000));
    EXPECT_FALSE(info.answered) << c.info;
    EXPECT_EQ(rec.lines().back(), c.line);
  }
  test::LogRecorder rec;
  // A tool that cannot be started still yields an unanswered probe and one error line.
  auto info = bossac_info(processes_, "/nonexistent/bossac", "/dev/ttyACM0", "STEP-3", rec.log());
  EXPECT_FALSE(info.answered);
  EXPECT_THAT(rec.lines(), ElementsAre(StartsWith("[DIAG] STEP-3 bossac -i probe error: ")));
}

TEST_F(PreErase, UnknownFlashBaseWarnsAndFlashes) {
  FakeBossac tool("FAKE_INFO=none FAKE_SCENARIO=ok");
  EXPECT_EQ(flash(tool, (dir_ / "app.bin").string()), "");
  EXPECT_TRUE(
      rec_.has("[DIAG] STEP-1 ⚠ 'Address' not reported by bossac -i — write base NOT "
               "verifiable (0x2000 expected). Flashing anyway (unusual binary)."));
  EXPECT_TRUE(erased(tool));
}

// After the first answer, even a path that cannot run gets the cached version. Only a reset forces
// a new start, which then fails.
TEST_F(PreErase, VersionIsAskedOncePerRun) {
  FakeBossac first("");
  EXPECT_EQ(bossac_version(processes_, first.path()), "Version 1.7.0-fake");
  EXPECT_EQ(bossac_version(processes_, "/nonexistent/bossac"), "Version 1.7.0-fake");
  EXPECT_THAT(first.calls(), ElementsAre("--help"));
  reset_bossac_version_cache();
  EXPECT_EQ(bossac_version(processes_, "/nonexistent/bossac"), "unknown (ProcessStartError)");
}

// The word is matched without regard to case and needs a colon, with optional whitespace after it.
// The number is read as hex after 0x or 0X and as decimal otherwise, and trailing text is ignored.
// A "none" after the first colon lets the later "Address: 4" supply the base.
TEST(BossacAddress, FlashBaseFromAnInformationLine) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> base;
  } cases[] = {
      {"Address      : 0x2000", 0x2000},
      {"address:8192", 8192},
      {"ADDRESS :\t0X1F", 0x1f},
      {"Address : 0xzz", 0},  // "0x" without a digit after it: the number is the 0
      {"Address 0x2000", std::nullopt},
      {"Flash Address: none, Address: 4", 4},
      {"Address      : 0x2000 zzzz", 0x2000},
      {"Pages        : 3968", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bossac_address(c.line), c.base) << c.line;
}

// Lines of 30,000 bytes must still be read, with the version and the logged device line kept under
// 8192 characters. The base must still be found on the line that follows.
TEST_F(PreErase, LongRawLinesOfTheToolAreReadWithoutHarm) {
  // 30,000-byte lines in the help text and in the information output.
  test::TempDir d;
#ifdef _WIN32
  const auto long_line = [](char c) { return std::string(30000, c) + "\n"; };
  test::make_standin(d.path(), "bossac", {"out", "Version " + long_line('v')}, "--help");
  const auto tool = test::make_standin(
      d.path(), "bossac",
      {"out", "Device       : " + long_line('d') + "Address      : 0x2000 " + long_line('z')});
#else
  const auto tool = d / "bossac";
  // The shell script prints the same long lines, built from /dev/zero with each zero byte turned
  // into the given letter.
  test::write_executable(
      tool,
      "#!/bin/sh\n"
      "long() { head -c 30000 /dev/zero | tr '\\0' \"$1\"; }\n"
      "if [ \"$1\" = --help ]; then printf 'Version '; long v; echo; exit 0; fi\n"
      "printf 'Device       : '; long d; echo\n"
      "printf 'Address      : 0x2000 '; long z; echo\n");
#endif
  const auto version = bossac_version(processes_, tool);
  EXPECT_THAT(version, StartsWith("Version vvv"));
  EXPECT_LT(version.size(), 8192u);
  auto info =
      bossac_info(processes_, tool, "/dev/ttyACM0", "STEP-1", rec_.log(), milliseconds(5000));
  EXPECT_TRUE(info.answered);
  // The address is parsed even though its line ends with 30,000 bytes of other text.
  EXPECT_EQ(info.flash_base, 0x2000u);
  const auto device = rec_.starting_with("[INFO-i] STEP-1 Device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_LT(device[0].size(), 8192u);
}

}  // namespace
}  // namespace orvane
