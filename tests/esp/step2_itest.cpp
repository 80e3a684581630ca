// STEP-2 with the in-process flasher: against the emulator's ROM loader behind its bus, and
// against the loader model behind a scripted serial layer (the unplug injection's view of a
// pulled cable: reads and writes fail with ENXIO and the port leaves the listing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "emulator/emulator_fixture.h"
#include "esp/rom_peer.h"
#include "support/scoped_env.h"
#include "update/esp32_flash.h"
#include "update/log_recorder.h"
#include "update/ports.h"
#include "update/real_steps.h"
#include "update/step_io.h"
#include "update/update_sequence.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The listing in Step2Peer reports this path with ids 239a:800b, and it also appears in the
// expected open error "could not open port /dev/ttyACM3".
constexpr const char* PORT = "/dev/ttyACM3";

// A line ends at either CR or LF; text without an end waits for the next write or a flush, and
// empty or white-space-only lines are never queued.
TEST(LineCapture, SplitsOnCrAndLfAndFlushesTheRest) {
  LineCapture c("STEP-2");
  EXPECT_EQ(c.write(""), 0u);
  // write returns the count of bytes it was given: 28 for "Writing at 0x1000... (10 %)\r" plus 14
  // for "Writing at 0x2" is 42.
  EXPECT_EQ(c.write("Writing at 0x1000... (10 %)\rWriting at 0x2"), 42u);
  // Only one line comes out here: the LF right after the CR and the "  " line are both empty or
  // blank, so neither is queued.
  c.write("000... (20 %)\r\n  \n");
  c.flush();  // nothing left
  c.write("   ");
  c.flush();  // white space only: not queued
  c.write("Leaving...");
  c.flush();
  // Each queued line gets the "[STEP-2] " prefix; lines_from(n) returns the lines from index n on,
  // and an index past the end gives an empty list.
  EXPECT_THAT(c.lines_from(0),
              ElementsAre("[STEP-2] Writing at 0x1000... (10 %)",
                          "[STEP-2] Writing at 0x2000... (20 %)", "[STEP-2] Leaving..."));
  EXPECT_THAT(c.lines_from(2), ElementsAre("[STEP-2] Leaving..."));
  EXPECT_TRUE(c.lines_from(5).empty());
}

// A 200000-byte run with no line end becomes one line shorter than 8192 that says how many bytes
// were dropped, and the line after it still comes out whole.
TEST(LineCapture, OutputWithoutLineEndIsCapped) {
  LineCapture c("STEP-2");
  c.write(std::string(200000, 'x'));
  c.write("\nHash of data verified.\n");
  const auto l = c.lines_from(0);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_LT(l[0].size(), 8192u);
  EXPECT_THAT(l[0], HasSubstr("more bytes dropped"));
  EXPECT_EQ(l[1], "[STEP-2] Hash of data verified.");
}

// Linux and Mac add "--before no_reset"; Windows leaves that pair out. Every form uses 115200 baud
// and writes the image at offset 0.
TEST(Esp32Args, NoResetBeforeWritingExceptOnWindows) {
  EXPECT_THAT(esp32_args("/dev/ttyACM3", "/fw/nina.bin", Os::Linux),
              ElementsAre("--port", "/dev/ttyACM3", "--before", "no_reset", "--baud", "115200",
                          "write_flash", "0", "/fw/nina.bin"));
  EXPECT_EQ(esp32_args("p", "i", Os::Mac), esp32_args("p", "i", Os::Linux));
  EXPECT_THAT(
      esp32_args("COM5", "C:\\fw\\nina.bin", Os::Windows),
      ElementsAre("--port", "COM5", "--baud", "115200", "write_flash", "0", "C:\\fw\\nina.bin"));
}

std::size_t thread_count() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process, so this count works only where
  // that directory exists.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A step that gives up on its flasher does not wait for it; the test does, so that no thread is
// still ending while the process exits (the leak checker can deadlock with one).
class StepTest : public ::testing::Test {
 protected:
  StepTest() {
    // A sanitizer starts a helper thread of its own with the first thread: counted before.
    std::thread([] {}).join();
    // The baseline is taken after the helper thread exists, so that thread is not later reported
    // as a leaked flasher thread.
    threads_ = thread_count();
  }
  ~StepTest() override {
    // Polls every 5 ms for up to 10 s for the count to fall back to the baseline; after that, a
    // thread still running fails the test.
    const auto until = Clock::now() + 10s;
    while (thread_count() > threads_ && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(thread_count(), threads_) << "a flasher thread was left running";
  }

 private:
  std::size_t threads_ = 0;
};

// Runs the step on the given ports; returns its error, empty on success.
std::string flash(SerialLayer& layer, const std::string& port, const std::string& image,
                  const LogFn& log, const Esp32Options& o) {
  test::FakeProcessRunner processes;  // the step runs no program
  // Only std::runtime_error and its subclasses become the returned message; any other exception
  // reaches the test.
  try {
    esp32_flash({layer, processes}, port, image, "STEP-2", log, o);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class Step2Emulator : public StepTest {
 protected:
  void start(std::vector<std::string> faults = {}) {
    // The fault flags follow "--mode stuck". Each call starts a new emulator, and assigning it to
    // emu_ destroys the previous one.
    faults.insert(faults.begin(), {"--mode", "stuck"});
    emu_ = std::make_unique<test::EmulatorProcess>(faults);
    port_ = emu_->wait_port("239a", "800b").path;
    // The listing reads the emulator's bus, so the step sees the same ports as the emulator that
    // wait_port just found.
    layer_.list = [bus = emu_->bus().string()] { return read_emulated_bus(bus); };
    test::write_file(dir_ / "nina.bin", image_);
  }
  std::string run() {
    Esp32Options o;
    o.poll = 20ms;
    // This 200 ms limit is the "no reply within 0.2 s" in the expected timeout error.
    o.limits.command = 200ms;
    return flash(layer_, port_, (dir_ / "nina.bin").string(), rec_.log(), o);
  }

  test::TempDir dir_;
  // test_image ends in a byte that is not 0xFF, so the emulator's esp_md5 covers all 30000 bytes
  // and can equal md5_hex(image_).
  const std::string image_ = test::test_image(30000);
  std::unique_ptr<test::EmulatorProcess> emu_;
  std::string port_;
  SerialLayer layer_;
  test::LogRecorder rec_;
};

TEST_F(Step2Emulator, WritesTheImageAndRelaysTheFlashersLines) {
  start();
  EXPECT_EQ(run(), "");
  EXPECT_EQ(emu_->summary()["esp_md5"], test::md5_hex(image_));
  const auto l = rec_.lines();
  // At least four lines are needed both for the header line and for the slice of the last four at
  // the end.
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l.front(), "[STEP-2] Serial port " + port_);
  EXPECT_THAT(l, Contains("[STEP-2] Chip is ESP32-D0WD-V3 (revision v3.0)"));
  EXPECT_THAT(l, Contains(StartsWith("[STEP-2] Writing at 0x00000000... (")));
  EXPECT_THAT(l, Contains(::testing::AllOf(StartsWith("[STEP-2] Writing at 0x"),
                                           ::testing::EndsWith("... (100 %)"))));
  EXPECT_THAT(l, Contains(StartsWith("[STEP-2] Wrote 30000 bytes (")));
  EXPECT_THAT(std::vector<std::string>(l.end() - 4, l.end()),
              ElementsAre("[STEP-2] Hash of data verified.", "[STEP-2] Leaving...",
                          "[STEP-2] Staying in bootloader.", "[STEP-2] Exited with code 0"));
  EXPECT_EQ(emu_->stop(), 0);
}

TEST_F(Step2Emulator, FailuresOfTheFlasherEndTheStepWithTheirKindAndMessage) {
  struct Case {
    std::vector<std::string> fault;
    std::string error;
  };
  // Each case's error takes the form "[STEP-2] Kind: message", and the same text is also the
  // second-to-last log line.
  const Case cases[] = {
      {{"--esp-bad-md5"}, "[STEP-2] VerifyError: MD5 of file does not match data in flash!"},
      {{"--esp-nak-block", "1"},
       "[STEP-2] CommandError: Failed to write compressed data to flash after seq 1 (result was "
       "01070000: Invalid CRC in message)"},
      {{"--esp-silent-at-block", "1"},
       "[STEP-2] TimeoutError: Timed out waiting to write compressed data to flash after seq 1 "
       "(no reply within 0.2 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault[0]);
    // Clears the recorder so each case's lines begin empty; start then replaces the emulator with
    // one that has this case's fault.
    rec_.clear();
    start(c.fault);
    const auto began = Clock::now();
    EXPECT_EQ(run(), c.error);
    EXPECT_LT(Clock::now() - began, 5s);
    const auto l = rec_.lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[l.size() - 2], c.error);
    EXPECT_EQ(l.back(), "[STEP-2] Exited with code -1");
    EXPECT_EQ(emu_->stop(), 0);
  }
}

TEST_F(Step2Emulator, UnplugDuringTheWriteAbortsWithTheDisconnectLines) {
  // The emulator drops the device at data block 3, after some progress has been logged.
  start({"--esp-drop-at-block", "3"});
  const auto began = Clock::now();
  EXPECT_EQ(run(), "[STEP-2] USB device disconnected during flash");
  EXPECT_LT(Clock::now() - began, 5s);
  const auto l = rec_.lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_THAT(l, Contains(StartsWith("[STEP-2] Writing at 0x")));
  EXPECT_EQ(l[l.size() - 2], "[STEP-2] USB device disconnected — aborting STEP-2");
  EXPECT_EQ(l.back(), "[ERROR] STEP-2 failed: USB device disconnected during flash");
  // A disconnect ends the step without the flasher's exit line, unlike the failures above, which
  // log exit code -1.
  EXPECT_THAT(l, Not(Contains(HasSubstr("Exited with code"))));
  EXPECT_EQ(emu_->stop(), 0);
}

// The real STEP-2 (its port resolution, then its run) on the real serial layer, as the engine
// calls it, against the emulator's passthrough.
TEST(Step2Engine, ResolvesThePassthroughAndWritesTheImage) {
  test::EmulatorProcess emu({"--mode", "stuck"});
  // The real serial layer lists the emulator's bus through this variable, so resolve_port can find
  // the passthrough.
  test::ScopedEnv bus(EMULATED_BUS_ENV, emu.bus().string());
  test::TempDir d;
  const std::string image = test::test_image(50000, 7);
  test::write_file(d / "nina.bin", image);
  test::LogRecorder rec;
  test::RealIo real;
  RealUpdateSteps steps;
  // With no port given, resolve_port looks for the 239a:800b pair; the test checks the result
  // against the emulator's own port path.
  const std::string port =
      steps.resolve_port(real.io, "", {{"239a", "800b"}}, rec.log(), "passthrough");
  EXPECT_EQ(port, emu.wait_port("239a", "800b").path);
  steps.esp32_flash(real.io, port, (d / "nina.bin").string(), "STEP-2", rec.log());
  EXPECT_EQ(rec.lines().back(), "[STEP-2] Exited with code 0");
  EXPECT_EQ(emu.summary()["esp_md5"], test::md5_hex(image));
  EXPECT_EQ(emu.stop(), 0);
}

// The loader model behind a port that a test can pull: from the given data block on, reads and
// writes fail with ENXIO and the listing no longer shows it.
struct Cable {
  // pulled is set from inside hear and read by the listing and by every port opened on this cable.
  std::atomic<bool> pulled{false};
  std::optional<int> pull_at_block;
  std::atomic<bool> silent{false};  // the loader hears nothing
  // Set by PullablePort::read whenever it finds no bytes buffered, before the base read starts its
  // wait.
  Gate waiting;                     // a read found nothing and waits
  // Counts calls to the listing; the failing listing uses it to let its first call succeed.
  std::atomic<int> looks{0};
};

class PullablePort : public test::RomPeerPort {
 public:
  explicit PullablePort(std::shared_ptr<Cable> cable) : cable_(std::move(cable)) {
    hear = [this](std::string_view frame) {
      // Byte 2 of a frame, after the opening 0xC0 and the direction byte, is the command. The
      // count starts at 0, so pull_at_block 2 pulls at the third data frame, and the frame that
      // pulls is swallowed too.
      if (frame.size() > 2 && frame[2] == esp::FLASH_DEFL_DATA &&
          cable_->pull_at_block == blocks_++) {
        cable_->pulled = true;
      }
      return !cable_->pulled && !cable_->silent;
    };
  }
  std::string read(std::size_t max) override {
    // A pulled cable fails before any wait; otherwise the base read may still block until its
    // timeout or cancel_read.
    check();
    if (bytes_waiting() == 0) cable_->waiting.set();
    return RomPeerPort::read(max);
  }
  void write(std::string_view data) override {
    check();
    RomPeerPort::write(data);
  }

 private:
  void check() const {
    // ENXIO with this message is what a read or write on an unplugged device reports.
    if (cable_->pulled) throw SerialError("Device not configured", ENXIO);
  }
  std::shared_ptr<Cable> cable_;
  int blocks_ = 0;
};

class Step2Peer : public StepTest {
 protected:
  Step2Peer() {
    layer_.list = [cable = cable_] {
      ++cable->looks;
      // /dev/ttyS0 is always listed without ids; PORT drops out of the list once the cable is
      // pulled.
      std::vector<PortInfo> ports = {{"/dev/ttyS0", std::nullopt, std::nullopt}};
      if (!cable->pulled) ports.push_back({PORT, "239a", "800b"});
      return ports;
    };
    // Every open makes a new PullablePort that shares this cable, so a pull seen by one port shows
    // in the listing too.
    layer_.open = [cable = cable_](const std::string&, const SerialSettings&) {
      return std::unique_ptr<SerialPort>(std::make_unique<PullablePort>(cable));
    };
    test::write_file(dir_ / "nina.bin", test::test_image(20000));
  }
  std::string run(const LogFn& log) {
    Esp32Options o;
    o.poll = 20ms;
    // No command limit is set here, so the Limits defaults apply.
    return flash(layer_, PORT, (dir_ / "nina.bin").string(), log, o);
  }

  std::shared_ptr<Cable> cable_ = std::make_shared<Cable>();
  SerialLayer layer_;
  test::TempDir dir_;
  test::LogRecorder rec_;
};

TEST_F(Step2Peer, APulledCableAbortsTheStep) {
  cable_->pull_at_block = 2;
  EXPECT_EQ(run(rec_.log()), "[STEP-2] USB device disconnected during flash");
  const auto l = rec_.lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[l.size() - 2], "[STEP-2] USB device disconnected — aborting STEP-2");
  EXPECT_EQ(l.back(), "[ERROR] STEP-2 failed: USB device disconnected during flash");
  EXPECT_THAT(l, Not(Contains(HasSubstr("Exited with code"))));
}

TEST_F(Step2Peer, PortAndImageFailuresAreTheFlashersOwn) {
  struct Case {
    std::function<void()> arrange;
    std::string image;
    std::string error;
  };
  const Case cases[] = {
      {[] {}, "/nonexistent/nina.bin", "[STEP-2] ImageError: Cannot read /nonexistent/nina.bin"},
      {[this] {
         // This replacement of open lasts for the rest of the test, which is why this case comes
         // last.
         layer_.open = [](const std::string& p,
                          const SerialSettings&) -> std::unique_ptr<SerialPort> {
           throw SerialError("could not open port " + p + ": Device or resource busy", EBUSY);
         };
       },
       (dir_ / "nina.bin").string(),
       "[STEP-2] SerialError: could not open port /dev/ttyACM3: Device or resource busy"},
  };
  for (const auto& c : cases) {
    rec_.clear();
    c.arrange();
    Esp32Options o;
    o.poll = 20ms;
    EXPECT_EQ(flash(layer_, PORT, c.image, rec_.log(), o), c.error);
    // When the port or the image fails, the log holds only the error and the exit line; there is
    // no serial port line or progress.
    EXPECT_THAT(rec_.lines(), ElementsAre(c.error, "[STEP-2] Exited with code -1"));
  }
}

TEST_F(Step2Peer, AFailingListingOrLogEndsTheStepAndLetsTheFlasherGo) {
  // The loader never answers, so the flasher sits in its first wait until told to stop.
  cable_->silent = true;
  layer_.list = [cable = cable_]() -> std::vector<PortInfo> {
    // The first look succeeds; a later one fails once the flasher waits in a read. The step
    // returns this text even though the flasher is still blocked.
    if (cable->looks++ > 0 && cable->waiting.is_set()) throw std::runtime_error("listing broke");
    return {{PORT, "239a", "800b"}};
  };
  const auto began = Clock::now();
  EXPECT_EQ(run(rec_.log()), "listing broke");

  cable_->silent = false;
  // The second run uses a loader that answers, and it fails at the first progress line that the
  // log callback receives.
  layer_.list = [] { return std::vector<PortInfo>{{PORT, "239a", "800b"}}; };
  const LogFn failing_log = [](const std::string& line) {
    if (line.find("Writing at") != std::string::npos) throw std::runtime_error("log broke");
  };
  EXPECT_EQ(run(failing_log), "log broke");
  // Both runs end well within the waits of a loader that stays silent, so the step does not wait
  // for its flasher; the StepTest destructor does that waiting.
  EXPECT_LT(Clock::now() - began, 5s);
}

}  // namespace
}  // namespace orvane
