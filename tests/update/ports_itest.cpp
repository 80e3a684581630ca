// The 1200-baud touch against a real pseudo-terminal, then the wait for the bootloader's port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/pty.h"
#include "update/engine_hooks.h"
#include "update/log_recorder.h"
#include "update/ports.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// The fixture wires a real pseudo-terminal into a SerialLayer. touched_ is written by the open
// callback and read by the listing callback, so the listing only changes after the touch.
class Touch : public ::testing::Test {
 protected:
  // The trigger handler is process-wide. Clearing it here keeps a handler that captures this
  // fixture from being called after the fixture is gone.
  ~Touch() override { set_trigger_handler(nullptr); }
  PtyPair pty_;
  test::LogRecorder rec_;
  std::atomic<bool> touched_{false};
  std::atomic<int> baud_{0};
  test::FakeProcessRunner processes_;

  // The bootloader's port shows up once the touch has opened and closed the device's port.
  SerialLayer layer() {
    SerialLayer l;
    // The baud is recorded before opening. touched_ is set only after open_serial_port returns, so
    // a failed open never makes the bootloader port appear.
    l.open = [this](const std::string& path, const SerialSettings& s) {
      baud_ = s.baud;
      auto port = open_serial_port(path, s);
      touched_ = true;
      return port;
    };
    // The device's own pty slave is always listed, with no ids. The bootloader entry, with ids
    // 03eb:000b, joins it once the port has been opened.
    l.list = [this] {
      std::vector<PortInfo> ports = {{pty_.slave_path(), std::nullopt, std::nullopt}};
      if (touched_) {
        ports.push_back({"/dev/ttyBOOT", "03eb", "000b"});
      }
      return ports;
    };
    return l;
  }
};

TEST_F(Touch, OpensAt1200BaudThenReturnsTheBootloaderPort) {
  set_trigger_handler([this](const std::string& label) { rec_.log()("HOOK " + label); });
  BootTiming t;
  t.hold = milliseconds(10);
  t.timeout = milliseconds(5000);
  t.poll = milliseconds(5);
  SerialLayer l = layer();
  // The touch must open the port at 1200 baud. The log order shows the WAIT_BOOT hook firing after
  // the waiting line and before the port is reported.
  EXPECT_EQ(trigger_bootloader({l, processes_}, pty_.slave_path(), rec_.log(), t), "/dev/ttyBOOT");
  EXPECT_EQ(baud_.load(), 1200);
  EXPECT_THAT(rec_.lines(),
              ElementsAre("[BOOT] Triggering bootloader...", "[BOOT] Waiting for Bootloader...",
                          "HOOK WAIT_BOOT", "[BOOT] Bootloader port detected: /dev/ttyBOOT"));
}

// The listing never offers a bootloader port, so the 30 ms wait, polled every 5 ms, must end in
// the reset error.
TEST_F(Touch, NoBootloaderPortIsAFailure) {
  SerialLayer l = layer();
  l.list = [this] {
    return std::vector<PortInfo>{{pty_.slave_path(), std::nullopt, std::nullopt}};
  };
  BootTiming t;
  t.hold = milliseconds(1);
  t.timeout = milliseconds(30);
  t.poll = milliseconds(5);
  try {
    trigger_bootloader({l, processes_}, pty_.slave_path(), rec_.log(), t);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[BOOT] Bootloader port not found after reset");
  }
  // The port was still opened even though nothing came back.
  EXPECT_TRUE(touched_.load());
  EXPECT_EQ(rec_.lines().at(2), "[WAIT] Waiting.");
}

}  // namespace
}  // namespace orvane
