// STEP-5 against a scripted device console on the master side of a real pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/scripted_peer.h"
#include "update/engine_hooks.h"
#include "update/serial_flash.h"
#include "update/step_io.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds an identification line as the device prints it: fields split by '|', with `name` as field
// 1 and `password` as field 7 (counting from 0), the field the relay replaces with asterisks.
std::string ident_line(const std::string& name, const std::string& password = "s3cr3t-pw") {
  return "VKTN-1234|" + name + "|WIFI|0.0.0.0|1.5.41|1|homenet|" + password +
         "|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|1";
}

// Every logged line, from any thread. `hold` lets a test keep the worker on one of its lines
// until the listener has relayed another: an event, so the test does not race the device.
class LogRecorder {
 public:
  // The returned function may run on any thread: it records the line and wakes all waiters, and on
  // the held line it blocks its caller for up to 5 s until another thread has recorded the release
  // line. wait_for unlocks the mutex while waiting, so the listener can still log.
  LogFn fn() {
    return [this](const std::string& line) {
      std::unique_lock lk(m_);
      lines_.push_back(line);
      cv_.notify_all();
      if (line == hold_on_) {
        cv_.wait_for(lk, 5s, [&] {
          return std::find(lines_.begin(), lines_.end(), hold_until_) != lines_.end();
        });
      }
    };
  }
  // One hold at a time; a later call replaces the earlier pair.
  void hold(std::string on_line, std::string until_line) {
    std::lock_guard lk(m_);
    hold_on_ = std::move(on_line);
    hold_until_ = std::move(until_line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Counts lines that contain `part` anywhere, on a copy taken under the lock.
  std::size_t count_with(const std::string& part) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string hold_on_, hold_until_;
};

class SerialFlashTest : public ::testing::Test {
 protected:
  SerialFlashTest() {
    // Two ports are listed: one without USB ids, and the peer's pseudo-terminal with ids
    // "a380"/"f085", which the tests expect the worker to open.
    layer.list = [this] {
      return std::vector<PortInfo>{{"/dev/ttyS0", std::nullopt, std::nullopt},
                                   {dev.slave_path(), "a380", "f085"}};
    };
    // Counts opens so a test can prove no port was touched.
    layer.open = [this](const std::string& p, const SerialSettings& s) {
      ++opened;
      return open_serial_port(p, s);
    };
    auto& t = options.timings;
    // Short settle times keep each test fast.
    t.name_settle = t.serial_settle = t.resend_settle = 5ms;
    t.verify_wait = 5s;  // a failure guard: the answers come at once
    t.port_timeout = 2s;
    t.port_poll = 20ms;
  }
  // The default run writes serial "SN-42" and name "NAME"; tests that need another name call
  // flash_serial themselves.
  void flash() { flash_serial(io, "SN-42", "NAME", log.fn(), options); }

  test::ScriptedPeer dev;
  SerialLayer layer;
  int opened = 0;
  test::FakeProcessRunner processes;
  // Declared after `layer` and `processes` because members are initialized in declaration order
  // and `io` refers to both.
  const StepContext io{layer, processes};
  SerialFlashOptions options;
  LogRecorder log;
};

TEST_F(SerialFlashTest, NameConfirmedOnFirstQuery) {
  // A trailing blank in the name field still confirms it.
  dev.on_line("#?", "[HW SERIAL]:#?\r\n" + ident_line("NAME ") + "\r\n");
  flash();
  // Name, then serial, then one query: a confirmation on the first query ends verification with no
  // resend.
  EXPECT_THAT(dev.lines(), ElementsAre("$NNAME", "$SSN-42", "#?"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[SERIALFLASH]: write NAME, SN-42...", "[SERIALFLASH] Sending Name NAME...",
                  "[SERIALFLASH] Sending Serial SN-42...",
                  "[CTX] STEP-5 name confirmed on device: NAME (try 1/3)",
                  "[SERIALFLASH] Port closed properly.", "[SERIALFLASH] Flash process completed."));
}

// Each "#?" takes the next report in turn; `at` throws if a fourth query ever comes. The first two
// reports differ from "NAME" (the second only by letter case), so "$NNAME" is resent after each,
// and the third confirms as try 3/3.
TEST_F(SerialFlashTest, NameResentUntilReportedExactly) {
  // Field 1 as the device reports it on each query; letter case counts.
  std::vector<std::string> reports = {"SIM9001", "name", "NAME"};
  std::size_t query = 0;
  // This test uses its own peer and points the listing at it alone.
  test::ScriptedPeer device([&](const std::string& line) -> std::string {
    if (line != "#?") return "";
    return ident_line(reports.at(query++)) + "\n";
  });
  layer.list = [&] { return std::vector<PortInfo>{{device.slave_path(), "a380", "f086"}}; };
  flash();
  EXPECT_THAT(device.lines(),
              ElementsAre("$NNAME", "$SSN-42", "#?", "$NNAME", "#?", "$NNAME", "#?"));
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains("[CTX] STEP-5 name not applied (device reports 'SIM9001') — "
                              "resending $N (1/3)"));
  EXPECT_THAT(lines, Contains("[CTX] STEP-5 name not applied (device reports 'name') — "
                              "resending $N (2/3)"));
  EXPECT_THAT(lines, Contains("[CTX] STEP-5 name confirmed on device: NAME (try 3/3)"));
}

TEST_F(SerialFlashTest, SilentDeviceGetsThreeQueriesTwoResendsAndTheStepSucceeds) {
  // The silent device never answers, so every query waits the full 50 ms.
  options.timings.verify_wait = 50ms;
  flash();
  // Three queries with two resends between them; no resend follows the third.
  EXPECT_THAT(dev.lines(), ElementsAre("$NNAME", "$SSN-42", "#?", "$NNAME", "#?", "$NNAME", "#?"));
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains("[CTX] STEP-5 name not applied (device reports '') — resending $N "
                              "(1/3)"));
  EXPECT_THAT(lines, Contains("[CTX] STEP-5 name not applied (device reports '') — resending $N "
                              "(2/3)"));
  EXPECT_THAT(lines, Contains("[CTX] STEP-5 name 'NAME' not confirmed after 3 attempts — nRF may "
                              "keep its default"));
  // An unconfirmed name is only a warning: nothing is logged as an error and the step still
  // completes.
  EXPECT_EQ(log.count_with("[ERROR]"), 0u);
  EXPECT_EQ(lines.back(), "[SERIALFLASH] Flash process completed.");
}

TEST_F(SerialFlashTest, EchoRelayedWithPasswordMaskedAndVerificationKeptQuiet) {
  // The device echoes the name with CR LF and prints its identification line; later it answers
  // the verification queries.
  dev.on_line("$NNAME", "new nameble=NAME\r\n" + ident_line("OLD") + "\n");
  dev.on_line("#?", "[HW SERIAL]:#?\n" + ident_line("NAME") + "\n");
  const std::string masked =
      "[SERIALFLASH] VKTN-1234|OLD|WIFI|0.0.0.0|1.5.41|1|homenet|********|STWF|192.168.10.99|"
      "255.255.255.0|192.168.10.1|0|0|0|0|1";
  // Keeps the worker on its serial line until the masked echo has been relayed, so the echo is
  // logged before verification turns relaying quiet, whatever the device's timing.
  log.hold("[SERIALFLASH] Sending Serial SN-42...", masked);
  flash();
  auto lines = log.lines();
  EXPECT_EQ(log.count_with("new nameble"), 1u);
  EXPECT_THAT(lines, Contains("[SERIALFLASH] new nameble=NAME"));
  EXPECT_THAT(lines, Contains(masked));
  EXPECT_EQ(log.count_with("s3cr3t-pw"), 0u);
  // The verification's answers never show.
  EXPECT_EQ(log.count_with("[HW SERIAL]"), 0u);
  // "|NAME|" would only come from the verification answer, which must not be relayed; the relayed
  // echo carries "OLD".
  EXPECT_EQ(log.count_with("|NAME|"), 0u);
  EXPECT_THAT(lines, Contains("[CTX] STEP-5 name confirmed on device: NAME (try 1/3)"));
}

TEST_F(SerialFlashTest, NoApplicationPortWritesNothing) {
  std::vector<std::string> triggers;
  set_trigger_handler([&](const std::string& label) { triggers.push_back(label); });
  // The only port has ids the worker does not take as an application port.
  layer.list = [] { return std::vector<PortInfo>{{"/dev/ttyUSB0", "239a", "800b"}}; };
  options.timings.port_timeout = 100ms;
  flash();
  // The handler is global; it is reset so later tests do not push into this test's destroyed
  // vector.
  set_trigger_handler(nullptr);
  EXPECT_THAT(triggers, ElementsAre("WAIT_APP"));
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "[SERIALFLASH]: write NAME, SN-42...");
  EXPECT_EQ(lines[1], "[WAIT] Waiting.");
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("[SERIALFLASH] NO PORT",
                          "[ERROR] SERIALFLASH no app port — serial number NOT written"));
  // The worker gave up after signalling "WAIT_APP" once and waiting 100 ms, without opening any
  // port.
  EXPECT_EQ(opened, 0);
}

TEST_F(SerialFlashTest, PortThatCannotBeOpenedIsThrown) {
  // A matching port that cannot be opened throws SerialError, unlike a missing port, which is only
  // logged.
  layer.list = [] { return std::vector<PortInfo>{{"/nonexistent/ttyACM9", "a380", "f085"}}; };
  EXPECT_THROW(flash(), SerialError);
}

TEST_F(SerialFlashTest, LineBreakInNameIsRefusedBeforeAnyWrite) {
  // The name holds a line break followed by text shaped like the serial command; it is refused
  // before anything is written, yet the close and completion lines still follow.
  flash_serial(io, "SN-42", "NAME\n$S0000", log.fn(), options);
  EXPECT_THAT(log.lines(),
              ElementsAre("[SERIALFLASH]: write NAME\n$S0000, SN-42...",
                          "[SERIALFLASH] Error During flashing: name contains a line break",
                          "[ERROR] SERIALFLASH write failed", "[SERIALFLASH] Port closed properly.",
                          "[SERIALFLASH] Flash process completed."));
  EXPECT_EQ(dev.received(), "");
}

TEST_F(SerialFlashTest, DeviceGoneWhileWritingFailsTheStep) {
  // The device hangs up as soon as the name command arrives.
  std::atomic<test::ScriptedPeer*> self{nullptr};
  test::ScriptedPeer device([&](const std::string& line) -> std::string {
    if (line == "$NNAME") self.load()->close();
    return "";
  });
  self = &device;
  layer.list = [&] { return std::vector<PortInfo>{{device.slave_path(), "a380", "f085"}}; };
  options.timings.name_settle = 200ms;  // room for the hang-up to arrive before the next write
  // The hang-up is reported in the log rather than thrown, and the step still ends with its
  // completion line.
  flash();
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(HasSubstr("[SERIALFLASH] Error During flashing: ")));
  EXPECT_THAT(lines, Contains("[ERROR] SERIALFLASH write failed"));
  EXPECT_EQ(lines.back(), "[SERIALFLASH] Flash process completed.");
}

}  // namespace
}  // namespace orvane
