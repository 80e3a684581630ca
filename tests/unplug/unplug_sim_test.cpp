// The unplug injection's rules on instances of their own (scripted listings, captured messages),
// and the process-wide hook as the engine meets it while it is off or misconfigured (neither
// arms anything, so the process's one-shot state stays untouched).
#include "platform/unplug_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/gate.h"
#include "support/null_port.h"
#include "support/scoped_env.h"
#include "update/engine_hooks.h"
#include "update/log_recorder.h"
#include "update/ports.h"
#include "update/scripted_steps.h"
#include "update/serial_flash.h"
#include "update/step_io.h"
#include "update/update_sequence.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Bounds each wait on the injection's threads, and in the scripted-listing test the target search
// too, so that a stuck thread fails an assertion instead of hanging the test program.
constexpr auto GUARD = 5000ms;  // failure guard only

// A port with a vendor and product id: the kind the injection takes as its target, the first such
// one in listing order.
PortInfo usb(std::string path, std::string vid, std::string pid) {
  return PortInfo{std::move(path), std::move(vid), std::move(pid)};
}
// A port without ids, which the injection passes over when it looks for a target.
PortInfo plain(std::string path) {
  return PortInfo{std::move(path), std::nullopt, std::nullopt};
}
std::vector<std::string> paths(const std::vector<PortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.path);
  return out;
}

// An injection over a listing the test changes, with its messages kept.
class Injection : public ::testing::Test {
 protected:
  // The injection lists ports through listing() instead of the machine, so set_ports and script_
  // decide what it sees; sim_ is declared last, so the mutex, ports and script it reaches through
  // `this` are built before it.
  Injection() : sim_([this] { return listing(); }, options()) {}

  UnplugOptions options() {
    UnplugOptions o;
    // NoUsbPortWithinTheSearchLimitUnplugsNothing relies on this limit: with no USB port listed,
    // fire lasts at least 200 ms.
    o.search_limit = 200ms;
    o.search_poll = 5ms;
    // The unplug thread writes its messages from another thread, so the text is appended under m_.
    o.out = [this](const std::string& text) {
      std::lock_guard lk(m_);
      out_ += text;
    };
    return o;
  }
  std::vector<PortInfo> listing() {
    std::lock_guard lk(m_);
    // A script takes precedence over ports_ and sees the count of listings so far, 0 on the first
    // call, then 1, 2 and so on.
    if (script_) return script_(calls_++);
    return ports_;
  }
  void set_ports(std::vector<PortInfo> ports) {
    std::lock_guard lk(m_);
    ports_ = std::move(ports);
  }
  std::string out() {
    std::lock_guard lk(m_);
    return out_;
  }
  // Triggers `label` with ORVANE_UNPLUG_AT=`at` and waits until every unplug thread finished.
  void fire(const std::string& label, const std::string& at, const std::string& after = "0") {
    sim_.trigger(label, at, after);
    // Assertions about output and state are only meaningful once the unplug thread has finished; a
    // failure here ends only fire, not the calling test.
    ASSERT_TRUE(sim_.wait_idle(GUARD));
  }

  std::mutex m_;
  std::vector<PortInfo> ports_ = {plain("/dev/ttyS0"), usb("/dev/ttyACM0", "a380", "f085"),
                                  usb("/dev/ttyACM1", "239a", "800b")};
  // When set, the listing of the n-th call (from 0) instead of ports_.
  std::function<std::vector<PortInfo>(int)> script_;
  int calls_ = 0;
  std::string out_;
  UnplugSim sim_;
};

TEST_F(Injection, HidesTheFirstUsbPortFromListingsAfterTheDelayAndNothingElse) {
  sim_.enable("STEP-4");
  const auto t0 = Clock::now();
  // The delay is "0.05", and fire waits until the thread is idle, so at least 50 ms pass.
  fire("STEP-4", "STEP-4", "0.05");
  EXPECT_GE(Clock::now() - t0, 50ms);
  // /dev/ttyS0 has no ids, so the first USB port, /dev/ttyACM0, becomes the target; the delay is
  // shown exactly as given.
  EXPECT_EQ(out(),
            ">>> UNPLUG_SIM: enabled (ORVANE_UNPLUG_AT=STEP-4)\n"
            ">>> UNPLUG_SIM: armed for STEP-4 (+0.05s)\n"
            "\n>>> UNPLUG_SIM: simulating USB unplug now (STEP-4, device=/dev/ttyACM0)\n\n");
  EXPECT_TRUE(sim_.unplugged());
  EXPECT_THAT(paths(sim_.list()), ElementsAre("/dev/ttyS0", "/dev/ttyACM1"));
  EXPECT_TRUE(sim_.hides("/dev/ttyACM0"));
  EXPECT_FALSE(sim_.hides("/dev/ttyACM1"));

  // Back under another path: visible. The lost path stays hidden, and the point never re-arms.
  set_ports({usb("/dev/ttyACM0", "a380", "f085"), usb("/dev/ttyACM2", "a380", "f085")});
  EXPECT_THAT(paths(sim_.list()), ElementsAre("/dev/ttyACM2"));
  const auto before = out();
  // Neither the same point again nor another label under the same variable prints anything: the
  // state is one-shot.
  fire("STEP-4", "STEP-4");
  fire("WAIT_APP", "STEP-4");
  EXPECT_EQ(out(), before);
}

// Each pair differs from an exact match by case, a trailing space, a longer name or a mismatched
// label, and none of them may print or arm.
TEST_F(Injection, ArmsOnlyOnItsOwnPointWrittenExactly) {
  const struct {
    const char* label;
    const char* at;
  } quiet[] = {{"STEP-2", "step-2"},
               {"STEP-2", "STEP-2 "},
               {"STEP-2", "STEP-20"},
               {"WAIT_APP", "STEP-5"},
               {"STEP-5", "WAIT_APP"}};
  for (const auto& c : quiet) {
    fire(c.label, c.at);
    EXPECT_EQ(out(), "") << c.label << " / " << c.at;
  }
  // No value for the variable means off; nothing is armed, so there is no thread to wait for.
  sim_.trigger("STEP-2", std::nullopt, "0");  // off
  EXPECT_EQ(out(), "");
  EXPECT_FALSE(sim_.unplugged());
  fire("STEP-2", "STEP-2");
  EXPECT_TRUE(sim_.unplugged());
}

TEST_F(Injection, WithoutEnablingTheFilterAndChecksStayInert) {
  // The hook arms from the variable alone (it may be reached in a process that never enabled
  // the injection); what the program sees changes only once it is enabled.
  auto port = sim_.guard(std::make_unique<test::NullPort>("/dev/ttyACM0"));
  // Before enabling, guard hands back the port itself, not a wrapper, so the dynamic_cast still
  // finds a NullPort.
  EXPECT_NE(dynamic_cast<test::NullPort*>(port.get()), nullptr);
  fire("STEP-1", "STEP-1");
  EXPECT_TRUE(sim_.unplugged());
  // Unplugged yet not enabled: all three ports stay listed, the target path is not hidden and
  // writes go through.
  EXPECT_EQ(sim_.list().size(), 3u);
  EXPECT_FALSE(sim_.hides("/dev/ttyACM0"));
  EXPECT_NO_THROW(port->write("x"));
}

// A port that notes which operations reached it.
class NotingPort : public test::NullPort {
 public:
  // Records each operation's name in the caller's vector, which must outlive the port.
  NotingPort(std::string path, std::vector<std::string>& calls)
      : NullPort(std::move(path)), calls_(calls) {}
  // The comma operator records the call, then returns 3.
  std::size_t bytes_waiting() override { return note("bytes_waiting"), 3; }
  std::string read(std::size_t) override { return note("read"), "ok"; }
  void write(std::string_view) override { note("write"); }
  void cancel_read() override { note("cancel_read"); }
  void set_baud(int) override { note("set_baud"); }
  void close() override {
    note("close");
    NullPort::close();
  }

 private:
  void note(const char* what) { calls_.push_back(what); }
  std::vector<std::string>& calls_;
};

TEST_F(Injection, ReadsAndWritesOfTheLostPortFailWithEnxioWithoutReachingIt) {
  sim_.enable("WAIT_APP");
  std::vector<std::string> lost_calls, other_calls;
  auto lost = sim_.guard(std::make_unique<NotingPort>("/dev/ttyACM0", lost_calls));
  auto other = sim_.guard(std::make_unique<NotingPort>("/dev/ttyACM1", other_calls));
  // Before the unplug a read of the target goes through; the record is cleared so that only later
  // calls are counted.
  EXPECT_EQ(lost->read(2), "ok");  // before the unplug: untouched
  lost_calls.clear();

  fire("WAIT_APP", "WAIT_APP");
  // After the unplug, reads and writes of the target throw SerialError with ENXIO and the path in
  // the message, and never reach the port: lost_calls gets no "read" or "write".
  for (const auto& op : {std::function<void()>([&] { lost->read(10); }),
                         std::function<void()>([&] { lost->write("DAP\n"); })}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const SerialError& e) {
      EXPECT_EQ(e.code(), ENXIO);
      EXPECT_THAT(e.what(), HasSubstr("/dev/ttyACM0: [Errno 6] Device not configured"));
    }
  }
  // Every other operation on the lost port still passes through to it, in order.
  EXPECT_EQ(lost->bytes_waiting(), 3u);
  lost->set_baud(1200);
  lost->cancel_read();
  lost->close();
  EXPECT_THAT(lost_calls, ElementsAre("bytes_waiting", "set_baud", "cancel_read", "close"));
  EXPECT_EQ(lost->path(), "/dev/ttyACM0");

  // A port that is not the target is untouched by the unplug.
  EXPECT_EQ(other->read(2), "ok");
  other->write("x");
  EXPECT_THAT(other_calls, ElementsAre("read", "write"));
}

TEST_F(Injection, SeveralArmsGiveOneMessageEachAndOneUnplugOfOneTarget) {
  Gate release;
  auto o = options();
  // The pause waits on a gate instead of sleeping, so both arms stay pending and the 30-second
  // delay is never waited out.
  o.pause = [&release](std::chrono::duration<double>) { release.wait(); };
  sim_.set_options(o);
  sim_.enable("WAIT_APP");
  sim_.trigger("WAIT_APP", "WAIT_APP", "30");  // STEP-4's wait
  sim_.trigger("WAIT_APP", "WAIT_APP", "30");  // STEP-5's, before the first one fired
  // Neither arm has fired while the gate is closed.
  EXPECT_FALSE(sim_.unplugged());
  release.set();
  ASSERT_TRUE(sim_.wait_idle(GUARD));
  const std::string armed = ">>> UNPLUG_SIM: armed for WAIT_APP (+30.0s)\n";
  const std::string fired =
      "\n>>> UNPLUG_SIM: simulating USB unplug now (WAIT_APP, device=/dev/ttyACM0)\n\n";
  // Each arm prints its own "armed" and "simulating" lines, and both name the same target; the
  // delay text "30" is shown as "30.0s".
  EXPECT_EQ(out(), ">>> UNPLUG_SIM: enabled (ORVANE_UNPLUG_AT=WAIT_APP)\n" + armed + armed + fired +
                       fired);
  EXPECT_EQ(sim_.target(), "/dev/ttyACM0");
  const auto before = out();
  fire("WAIT_APP", "WAIT_APP");
  EXPECT_EQ(out(), before);
}

TEST_F(Injection, NoUsbPortWithinTheSearchLimitUnplugsNothing) {
  set_ports({plain("/dev/ttyS0")});
  sim_.enable("STEP-5");
  const auto t0 = Clock::now();
  fire("STEP-5", "STEP-5");
  // With only a plain port the search polls for the whole 200 ms before giving up.
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_THAT(out(), HasSubstr("simulating USB unplug now (STEP-5, device=(none))"));
  // The unplug still counts as done, with no target, so a USB port that appears later is not
  // hidden: two ports listed.
  EXPECT_TRUE(sim_.unplugged());
  EXPECT_EQ(sim_.target(), std::nullopt);
  set_ports({plain("/dev/ttyS0"), usb("/dev/ttyACM0", "a380", "f085")});
  EXPECT_EQ(sim_.list().size(), 2u);
}

TEST_F(Injection, TheSearchWaitsForAUsbPortAndTellsAFailingListingOnce) {
  script_ = [](int n) -> std::vector<PortInfo> {
    // The first three listings fail, the next three show no USB port, and the seventh finds one.
    if (n < 3) throw SerialError("emulated bus: bad content");
    if (n < 6) return {plain("/dev/ttyS0")};  // the device is still off the bus
    return {plain("/dev/ttyS0"), usb("/dev/ttyACM3", "2341", "000b")};
  };
  auto o = options();
  // The limit is raised so that the search outlasts the failing and empty listings and reaches
  // /dev/ttyACM3.
  o.search_limit = GUARD;
  sim_.set_options(o);
  sim_.enable("WAIT_BOOT");
  fire("WAIT_BOOT", "WAIT_BOOT");
  EXPECT_EQ(sim_.target(), "/dev/ttyACM3");
  const auto text = out();
  EXPECT_THAT(text, HasSubstr("(unplug target search: emulated bus: bad content )\n"));
  // find equals rfind, and HasSubstr has shown the text present, so the failing listing is
  // reported exactly once although it failed three times.
  EXPECT_EQ(text.find("(unplug target search"), text.rfind("(unplug target search"));
}

TEST(UnplugDelay, DecimalSecondsOrRefused) {
  const struct {
    std::optional<std::string> text;
    double seconds;
    const char* shown;
  } good[] = {{std::nullopt, 2.0, "2.0"}, {"0.5", 0.5, "0.5"}, {" 1 ", 1.0, "1.0"},
              {"0.25", 0.25, "0.25"},     {"+3", 3.0, "3.0"},  {"1e-1", 0.1, "0.1"},
              {"0", 0.0, "0.0"},          {".5", 0.5, "0.5"}};
  for (const auto& c : good) {
    // Unset yields 2.0; spaces around the number, a plus sign, an exponent and a leading dot are
    // accepted, and the shown text always has a decimal part.
    const double d = unplug_delay_seconds(c.text);
    EXPECT_DOUBLE_EQ(d, c.seconds) << c.text.value_or("(unset)");
    EXPECT_EQ(unplug_delay_text(d), c.shown) << c.text.value_or("(unset)");
  }
  // Rejected: empty text, units, a decimal comma, negative values, nan, inf, hex and inner spaces;
  // the message quotes the raw value.
  for (const char* bad : {"", "abc", "2s", "1,5", "-1", "nan", "inf", "0x10", "2 0"}) {
    try {
      unplug_delay_seconds(std::string(bad));
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), std::string("[UNPLUG_SIM] ORVANE_UNPLUG_AFTER_S='") + bad +
                              "' is not a number of seconds");
    }
  }
}

TEST_F(Injection, ABadDelayThrowsAtItsPointWithoutArming) {
  // The delay is parsed only when the label matches the variable, and a bad one throws before any
  // message is printed or anything is armed.
  EXPECT_THROW(sim_.trigger("STEP-3", "STEP-3", "soon"), std::invalid_argument);
  EXPECT_THROW(sim_.trigger("STEP-3", "STEP-3", ""), std::invalid_argument);
  EXPECT_NO_THROW(sim_.trigger("STEP-2", "STEP-3", "soon"));  // another point: not read
  EXPECT_EQ(out(), "");
  // A valid delay afterwards still arms, which shows the refused triggers left the point unarmed.
  fire("STEP-3", "STEP-3", "0");
  EXPECT_TRUE(sim_.unplugged());
}

// The process-wide hook, as the engine reaches it. Nothing here may arm it: the state is one-shot
// for the whole test program.
class ProcessHook : public ::testing::Test {
 protected:
  ProcessHook() {
    UnplugOptions o;
    o.out = [this](const std::string& text) {
      std::lock_guard lk(m_);
      out_ += text;
    };
    // Captures the process-wide injection's messages; the destructor restores the default options
    // for the tests that follow.
    unplug_sim().set_options(o);
  }
  ~ProcessHook() override { unplug_sim().set_options({}); }
  std::string out() {
    std::lock_guard lk(m_);
    return out_;
  }
  std::mutex m_;
  std::string out_;
};

TEST_F(ProcessHook, OffWhenTheVariableIsUnsetOrEmpty) {
  for (const char* at : {static_cast<const char*>(nullptr), ""}) {
    test::ScopedEnv env(UNPLUG_AT_ENV, at);
    test::ScopedEnv after(UNPLUG_AFTER_ENV, "0");
    // With the variable unset or empty, nothing is installed, and no trigger point among the eight
    // labels arms anything.
    enable_if_requested();
    for (const char* label : {"STEP-1", "STEP-2", "STEP-3", "STEP-4", "STEP-5", "WAIT_BOOT",
                              "WAIT_PASSTHRU", "WAIT_APP"}) {
      trigger_when(label);
    }
    EXPECT_FALSE(unplug_sim().installed());
    // A zero timeout checks the state without waiting.
    EXPECT_FALSE(unplug_sim().wait_unplugged(0ms));
    EXPECT_EQ(out(), "");
  }
}

TEST_F(ProcessHook, ABadDelayFailsTheStepThatReachedThePoint) {
  test::ScopedEnv after(UNPLUG_AFTER_ENV, "2,5");
  const std::string refusal = "[UNPLUG_SIM] ORVANE_UNPLUG_AFTER_S='2,5' is not a number of seconds";
  SerialLayer layer;
  // A single USB port and NullPorts keep every case away from real devices.
  layer.list = [] { return std::vector<PortInfo>{usb("/dev/ttyACM0", "a380", "f085")}; };
  layer.open = [](const std::string& path, const SerialSettings&) {
    return std::make_unique<test::NullPort>(path);
  };
  test::FakeProcessRunner processes;
  const StepContext io{layer, processes};
  // Each case reaches one trigger point; WAIT_APP appears twice because resolve_port and
  // flash_serial both reach it.
  const struct {
    const char* point;
    std::function<void(const LogFn&)> reach;
  } cases[] = {
      {"WAIT_BOOT",
       [&](const LogFn& log) {
         trigger_bootloader(io, "/dev/ttyACM0", log, {0ms, 1s, 1ms});
       }},
      {"WAIT_PASSTHRU",
       [&](const LogFn& log) {
         resolve_port(io, passthru_targets(), log, "passthrough", 1s, 1ms);
       }},
      {"WAIT_APP",
       [&](const LogFn& log) { resolve_port(io, APP_TARGETS, log, "device", 1s, 1ms); }},
      {"WAIT_APP", [&](const LogFn& log) { flash_serial(io, "VKTN-1", "NAME", log); }},
  };
  for (const auto& c : cases) {
    test::ScopedEnv at(UNPLUG_AT_ENV, c.point);
    test::LogRecorder rec;
    try {
      c.reach(rec.log());
      ADD_FAILURE() << c.point << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), refusal) << c.point;
    }
    // Nothing was waited for or written after the point.
    for (const auto& l : rec.lines()) EXPECT_EQ(l.rfind("[WAIT]", 0), std::string::npos) << l;
  }

  // In the sequence: the step fails at its point, before its operation, and nothing follows.
  test::ScopedEnv at(UNPLUG_AT_ENV, "STEP-3");
  test::ScriptedSteps steps;
  test::LogRecorder rec;
  // Skip mode 1 leaves STEP-3 as the first step to run; its point refuses the delay, so the
  // sequence reports failure.
  EXPECT_TRUE(run_update_sequence("/dev/ttyACM0", "VKTN-1", "NAME", {}, 1, rec.log(), rec.emit(),
                                  steps, io, {[](std::chrono::milliseconds) {}}));
  // The refusal comes before the step's operation, so the scripted steps receive no calls.
  EXPECT_THAT(steps.calls(), ElementsAre());
  const auto lines = rec.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("[INFO] Running: STEP-3", "[ERROR] STEP-3 failed: " + refusal,
                          "❌ Update failed. Please check the logs and try again.",
                          "[ERROR UPDATE FAILED]"));
  // No message was printed and nothing was unplugged, so the process's one-shot state stays
  // untouched for the other tests.
  EXPECT_EQ(out(), "");
  EXPECT_FALSE(unplug_sim().wait_unplugged(0ms));
}

}  // namespace
}  // namespace orvane
