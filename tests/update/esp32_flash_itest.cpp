// STEP-2 with a stand-in ESP32 flasher run as a real child, and a scripted port listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "update/engine_hooks.h"
#include "update/esp32_flash.h"
#include "update/log_recorder.h"
#include "update/stand_in_tools.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Port that the fixture's scripted listing reports as present until gone_ is set. Every flash in
// this file targets it.
constexpr const char* PORT = "/dev/ttyACM3";

// LineCapture treats both CR and LF as line ends, so esptool's CR-redrawn progress becomes
// separate lines, each prefixed with the bracketed label. A partial line waits for a later write
// or for flush.
TEST(LineCapture, SplitsOnCrAndLfAndFlushesTheRest) {
  LineCapture c("STEP-2");
  EXPECT_EQ(c.write(""), 0u);
  // write returns the number of bytes it took. The 28 bytes up to and including the CR plus the 14
  // of "Writing at 0x2" give 42, and only the part before the CR becomes a line here.
  EXPECT_EQ(c.write("Writing at 0x1000... (10 %)\rWriting at 0x2"), 42u);
  // This write completes the held fragment at its CR. The LF after it and the "  " line add
  // nothing, because blank lines are not queued.
  c.write("000... (20 %)\r\n  \n");
  c.flush();  // nothing left
  c.write("   ");
  c.flush();  // white space only: not queued
  c.write("Leaving...");
  c.flush();
  EXPECT_THAT(c.lines_from(0),
              ElementsAre("[STEP-2] Writing at 0x1000... (10 %)",
                          "[STEP-2] Writing at 0x2000... (20 %)", "[STEP-2] Leaving..."));
  // lines_from(i) returns the queued lines from index i on, so a reader can fetch only what
  // arrived since its last look. An index past the end gives an empty list.
  EXPECT_THAT(c.lines_from(2), ElementsAre("[STEP-2] Leaving..."));
  EXPECT_TRUE(c.lines_from(5).empty());
}

// On Linux and Mac the flasher is told not to reset the chip before writing, and on Windows that
// option is left out. In every case the image is written at address 0 at 115200 baud.
TEST(Esp32Args, NoResetBeforeWritingExceptOnWindows) {
  EXPECT_THAT(esp32_args("/dev/ttyACM3", "/fw/nina.bin", Os::Linux),
              ElementsAre("--port", "/dev/ttyACM3", "--before", "no_reset", "--baud", "115200",
                          "write_flash", "0", "/fw/nina.bin"));
  // Mac and Linux build identical argument lists for the same port and image.
  EXPECT_EQ(esp32_args("p", "i", Os::Mac), esp32_args("p", "i", Os::Linux));
  EXPECT_THAT(
      esp32_args("COM5", "C:\\fw\\nina.bin", Os::Windows),
      ElementsAre("--port", "COM5", "--baud", "115200", "write_flash", "0", "C:\\fw\\nina.bin"));
}

TEST(FindEsptool, BundledFlasherFirst) {
  test::TempDir d;
  // With nothing bundled under the directory, the result is still a path whose file name starts
  // with "esptool". rfind(..., 0) == 0 is a starts-with test.
  EXPECT_EQ(find_esptool(d.path(), "linux-x64", Os::Linux).filename().string().rfind("esptool", 0),
            0u);
  // Once the bundled executable exists under bin/<platform>/, that exact path is returned.
  test::write_executable(d / "bin/linux-x64/esptool", "#!/bin/sh\n");
  EXPECT_EQ(find_esptool(d.path(), "linux-x64", Os::Linux), d / "bin/linux-x64/esptool");
}

// Fixture whose serial layer lists PORT with ids alongside an id-less port, so the flasher's
// polling sees the device until a test sets gone_.
class Esp32 : public ::testing::Test {
 protected:
  Esp32() {
    layer_.list = [this] {
      // The id-less port stays listed throughout; only PORT drops out when gone_ is true.
      std::vector<PortInfo> ports = {{"/dev/ttyS0", std::nullopt, std::nullopt}};
      if (!gone_) ports.push_back({PORT, "239a", "800b"});
      return ports;
    };
  }

  // Runs esp32_flash on Linux with a 20 ms poll and the fixture's layer. It returns the
  // runtime_error text, or an empty string on success, so each test compares the outcome as one
  // string.
  std::string flash(const test::StandInTool& tool, const LogFn& log) {
    Esp32Options o;
    o.flasher = tool.path();
    o.os = Os::Linux;
    o.poll = milliseconds(20);
    o.layer = &layer_;
    try {
      esp32_flash(PORT, "/fw/nina.bin", "STEP-2", log, o);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  SerialLayer layer_;
  // Atomic because it is set inside the log callback and read inside the port listing, both called
  // by the flasher rather than by the test body.
  std::atomic<bool> gone_{false};
  test::LogRecorder rec_;
};

TEST_F(Esp32, RedrawnProgressIsRelayedLineByLine) {
  test::StandInTool tool("fake_esptool.sh", "FAKE_SCENARIO=ok");
  EXPECT_EQ(flash(tool, rec_.log()), "");
  EXPECT_THAT(rec_.lines(),
              ElementsAre("[STEP-2] esptool.py v4.7.0", "[STEP-2] Serial port /dev/ttyACM3",
                          "[STEP-2] Chip is ESP32-D0WD-V3 (revision v3.0)",
                          "[STEP-2] Writing at 0x00000000... (0 %)",
                          "[STEP-2] Writing at 0x000061a8... (25 %)",
                          "[STEP-2] Writing at 0x0000c350... (50 %)",
                          "[STEP-2] Writing at 0x000124f8... (75 %)",
                          "[STEP-2] Writing at 0x000186a0... (100 %)",
                          "[STEP-2] Hash of data verified.", "[STEP-2] Exited with code 0"));
  // calls() records each run's arguments joined by spaces, which shows exactly one run with the
  // Linux argument list.
  EXPECT_THAT(tool.calls(), ElementsAre("--port /dev/ttyACM3 --before no_reset --baud 115200 "
                                        "write_flash 0 /fw/nina.bin"));
}

TEST_F(Esp32, ExitStatusAndFinalFragment) {
  // A non-zero exit throws with the code in the message, after the flasher's last line and the
  // exit line have been logged.
  test::StandInTool failing("fake_esptool.sh", "FAKE_SCENARIO=exit2");
  EXPECT_EQ(flash(failing, rec_.log()), "[STEP-2] exited with code 2");
  auto l = rec_.lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "[STEP-2] A fatal error occurred: Failed to connect to ESP32");
  EXPECT_EQ(l.back(), "[STEP-2] Exited with code 2");

  // Empties the recorder so the second scenario's lines are checked on their own.
  rec_.clear();
  // Output that ends without a newline is still relayed as a line once the flasher exits.
  test::StandInTool fragment("fake_esptool.sh", "FAKE_SCENARIO=no-newline");
  EXPECT_EQ(flash(fragment, rec_.log()), "");
  EXPECT_THAT(rec_.starting_with("[STEP-2] L"), ElementsAre("[STEP-2] Leaving..."));
  EXPECT_EQ(rec_.lines().back(), "[STEP-2] Exited with code 0");
}

TEST_F(Esp32, AFlasherThatCannotStart) {
  Esp32Options o;
  // A path that cannot be executed fails before any output. The thrown text begins with the label
  // and ProcessStartError and names the path.
  o.flasher = "/nonexistent/esptool";
  o.poll = milliseconds(20);
  o.layer = &layer_;
  std::string error;
  try {
    esp32_flash(PORT, "/fw/nina.bin", "STEP-2", rec_.log(), o);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_THAT(error, StartsWith("[STEP-2] ProcessStartError: "));
  EXPECT_THAT(error, HasSubstr("/nonexistent/esptool"));
  // The same error text is logged, followed by an exit line with code -1 for a process that never
  // ran.
  EXPECT_THAT(rec_.lines(), ElementsAre(error, "[STEP-2] Exited with code -1"));
}

TEST_F(Esp32, UnplugDuringTheWriteAbortsAtOnce) {
  test::TempDir d;
  const auto stop = d / "stop";
  test::StandInTool tool("fake_esptool.sh", "FAKE_SCENARIO=slow FAKE_STOP='" + stop.string() + "'");
  // The port leaves the listing once the first progress line reached the log.
  const LogFn log = [this, inner = rec_.log()](const std::string& line) {
    inner(line);
    if (line.find("(10 %)") != std::string::npos) gone_ = true;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(flash(tool, log), "[STEP-2] USB device disconnected during flash");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  test::write_file(stop, "");  // let the abandoned stand-in end
  auto l = rec_.lines();
  ASSERT_GE(l.size(), 3u);
  // The two abort lines follow the last progress line directly. No exit line is ever logged,
  // because the process is abandoned instead of waited for.
  EXPECT_EQ(l[l.size() - 3], "[STEP-2] Writing at 0x00001000... (10 %)");
  EXPECT_EQ(l[l.size() - 2], "[STEP-2] USB device disconnected — aborting STEP-2");
  EXPECT_EQ(l.back(), "[ERROR] STEP-2 failed: USB device disconnected during flash");
  for (auto& line : l) EXPECT_THAT(line, ::testing::Not(HasSubstr("Exited with code")));
}

TEST(Esp32TimeLimit, GrowsWithTheImage) {
  // The limit is a base plus one second per ESP32_LIMIT_BYTES_PER_SECOND bytes of image.
  EXPECT_EQ(esp32_time_limit(0), ESP32_LIMIT_BASE);
  EXPECT_EQ(esp32_time_limit(100 * ESP32_LIMIT_BYTES_PER_SECOND),
            ESP32_LIMIT_BASE + std::chrono::seconds(100));
  Esp32Options o;
  o.limit_base = milliseconds(300);
  o.limit_bytes_per_second = 1000;
  // With a 300 ms base and 1000 bytes/s, 500 bytes add 500 ms, so the limit is 800 ms.
  EXPECT_EQ(esp32_time_limit(500, o), milliseconds(800));
}

TEST_F(Esp32, AFlasherThatHangsIsKilledAtItsLimit) {
  test::TempDir d;
  test::write_file(d / "nina.bin", std::string(1000, 'x'));
  // exec replaces the shell with sleep, so killing the started process ends the sleep itself.
  test::write_executable(d / "esptool", "#!/bin/sh\necho 'Connecting...'\nexec sleep 30\n");
  Esp32Options o;
  o.flasher = d / "esptool";
  o.poll = milliseconds(20);
  o.limit_base = milliseconds(300);
  o.limit_bytes_per_second = 1000;  // the image adds a second
  o.layer = &layer_;
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    esp32_flash(PORT, (d / "nina.bin").string(), "STEP-2", rec_.log(), o);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The 300 ms base plus 1000 bytes at 1000 bytes/s gives a 1.3 s limit, so the kill cannot come
  // earlier. The message shows this limit as "2s".
  EXPECT_GE(took, milliseconds(1300));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(error, "[STEP-2] timed out after 2s");
  EXPECT_THAT(rec_.lines(), ElementsAre("[STEP-2] Connecting...",
                                        "[STEP-2] Flasher still running after 2s — killed"));
}

TEST_F(Esp32, AFailingListingOrLogEndsTheStepWithoutLeavingItsThreadBehind) {
  test::TempDir d;
  const auto stop = d / "stop";
  // The listing fails on its second look; the log fails on the first progress line.
  std::atomic<int> looks{0};
  // The first call returns the port and every later call throws, so the step fails at its first
  // poll during the write.
  layer_.list = [&looks]() -> std::vector<PortInfo> {
    if (looks++ > 0) throw std::runtime_error("listing broke");
    return {{PORT, "239a", "800b"}};
  };
  test::StandInTool slow("fake_esptool.sh", "FAKE_SCENARIO=slow FAKE_STOP='" + stop.string() + "'");
  // The listing's exception surfaces unchanged as the step's error text.
  EXPECT_EQ(flash(slow, rec_.log()), "listing broke");

  layer_.list = [] { return std::vector<PortInfo>{{PORT, "239a", "800b"}}; };
  test::StandInTool slow2("fake_esptool.sh",
                          "FAKE_SCENARIO=slow FAKE_STOP='" + stop.string() + "'");
  // A log sink that throws on the first progress line. Its error also surfaces unchanged, and
  // flash must return instead of hanging.
  const LogFn failing_log = [](const std::string& line) {
    if (line.find("(10 %)") != std::string::npos) throw std::runtime_error("log broke");
  };
  EXPECT_EQ(flash(slow2, failing_log), "log broke");
  test::write_file(stop, "");
}

TEST_F(Esp32, OutputWithoutLineEndIsCapped) {
  test::TempDir d;
  // The script writes 200000 'x' bytes with no line end, then a newline and a verify line.
  test::write_executable(d / "esptool",
                         "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\necho\n"
                         "echo 'Hash of data verified.'\n");
  Esp32Options o;
  o.flasher = d / "esptool";
  o.poll = milliseconds(20);
  o.layer = &layer_;
  EXPECT_NO_THROW(esp32_flash(PORT, "/fw/nina.bin", "STEP-2", rec_.log(), o));
  const auto l = rec_.lines();
  ASSERT_EQ(l.size(), 3u);
  // The over-long line is cut below 8192 characters and notes the dropped bytes, and the lines
  // after it still arrive in order.
  EXPECT_LT(l[0].size(), 8192u);
  EXPECT_THAT(l[0], HasSubstr("more bytes dropped"));
  EXPECT_EQ(l[1], "[STEP-2] Hash of data verified.");
  EXPECT_EQ(l[2], "[STEP-2] Exited with code 0");
}

TEST_F(Esp32, SimulationHandsOverToTheStub) {
  auto stubs = std::make_shared<SimStubs>();
  stubs->esp32 = [](const std::string& port, const std::string& fw, const std::string& label,
                    const LogFn& log) { log(port + " " + fw + " " + label); };
  // With simulation stubs set, esp32_flash hands its port, image, label and log to the esp32 stub
  // instead of starting the flasher.
  set_sim_stubs(stubs);
  test::StandInTool tool("fake_esptool.sh", "FAKE_SCENARIO=ok");
  EXPECT_EQ(flash(tool, rec_.log()), "");
  // Clearing the stubs makes later tests take the real path again.
  set_sim_stubs(nullptr);
  EXPECT_THAT(rec_.lines(), ElementsAre("/dev/ttyACM3 /fw/nina.bin STEP-2"));
  EXPECT_TRUE(tool.calls().empty());
}

}  // namespace
}  // namespace orvane
