/*
 * Tests for EventHub, which fans each log line and event out to its observers in the order they
 * were added, and for read_switches. The hub's constructor takes an app version and a tee flag.
 * init_session_log opens logs/updater.log under a root, writes a header line, then keeps appending
 * every line. If that fails, a note goes to standard output and the observers keep getting lines.
 * With tee on, every line is echoed to standard output with a "[UI] " prefix. Recorder turns each
 * call into one tagged string in a shared vector, so one expectation checks both the content and
 * the order across observers.
 */
#include "session/event_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <regex>
#include <sstream>

#include "session/paths.h"
#include "session/switches.h"
#include "support/firmware_fixture.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each event is recorded as "tag name" plus its arguments as JSON, or nothing when there are none.
// `out` is a reference, so the vector must outlive the recorder.
struct Recorder : EventObserver {
  explicit Recorder(std::string tag, std::vector<std::string>& out)
      : tag(std::move(tag)), out(out) {}
  void on_event(Event e, const JsonArgs& args) override {
    out.push_back(tag + " " + std::string(event_name(e)) + (args.empty() ? "" : Json(args).dump()));
  }
  void on_log(const std::string& line) override { out.push_back(tag + " log " + line); }
  std::string tag;
  std::vector<std::string>& out;
};

// Every line is in the session log (routine ones too), then every line and event reaches each
// observer in the order they were added.
TEST(EventHub, SessionLogThenEveryObserverInOrder) {
  TempDir tmp;
  std::vector<std::string> seen;
  {
    // The hub lives in this block, so the log file is read only after the hub is gone.
    EventHub hub("3.3.0", false);
    hub.add(std::make_shared<Recorder>("a", seen));
    hub.add(std::make_shared<Recorder>("b", seen));
    hub.init_session_log(tmp.path());
    // Without the no-op, a second session header would be written.
    hub.init_session_log(tmp.path());  // second call is a no-op
    ASSERT_TRUE(hub.has_session_log());
    // The leading spaces of the line reach observers and the log untouched.
    hub.log_fn()("   [CTX] port=/dev/ttyACM0");
    hub.emit_fn()(Event::DeviceFound, {"/dev/ttyACM0", "normal"});
    hub.log_line("→ plain");
  }
  EXPECT_THAT(
      seen,
      ElementsAre("a log    [CTX] port=/dev/ttyACM0", "b log    [CTX] port=/dev/ttyACM0",
                  R"(a device-found["/dev/ttyACM0","normal"])",
                  R"(b device-found["/dev/ttyACM0","normal"])", "a log → plain", "b log → plain"));
  // The first line of the log is the session header; the lines that follow hold the logged text.
  const std::string log = read_file(tmp / "logs/updater.log");
  std::istringstream lines(log);
  std::string header;
  std::getline(lines, header);
  // The flasher under bin/<arch>/ of the build's system (a path with either separator).
  const std::regex header_form(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "──────── session start · app v3\\.3\\.0 · .+ · arch=" +
      ARCH_DIR + " · bossac=.*[/\\\\]bin[/\\\\]" + ARCH_DIR + "[/\\\\]bossac(\\.exe)? ────────");
  EXPECT_TRUE(std::regex_match(header, header_form)) << header;
  // Checked as substrings, because each line in the file may carry text before the logged message.
  for (const char* line : {"    [CTX] port=/dev/ttyACM0\n", " → plain\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST(EventHub, SessionLogInitFailureIsANoteNotAnError) {
  TempDir tmp;
  // A plain file named logs blocks the creation of the log folder.
  test::write_file(tmp / "logs", "not a folder");
  std::vector<std::string> seen;
  EventHub hub("3.3.0", false);
  hub.add(std::make_shared<Recorder>("a", seen));
  ::testing::internal::CaptureStdout();
  hub.init_session_log(tmp.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The note goes to standard output, because the session log it would be written to does not
  // exist.
  EXPECT_THAT(out, ::testing::StartsWith("(session log init failed: "));
  EXPECT_THAT(out, ::testing::EndsWith(" )\n"));
  EXPECT_FALSE(hub.has_session_log());
  // With no session log, lines still reach every observer.
  hub.log_line("[INFO] still shown");
  EXPECT_THAT(seen, ElementsAre("a log [INFO] still shown"));
}

TEST(EventHub, TeeEchoesEveryLineToStandardOutput) {
  EventHub hub("3.3.0", true);
  ::testing::internal::CaptureStdout();
  hub.log_line("[CTX] a");
  hub.log_line("[OK] b");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[UI] [CTX] a\n[UI] [OK] b\n");
}

// Rows of STRESS_N, AUTOSTART and TEE values with the expected target, tee flag, and whether a
// note is written. A positive count is trimmed and used as the target, and turns tee on: " 4 "
// gives 4. A count at or below zero gives target 0, unless AUTOSTART is "1", which gives 1. Only
// "1" counts for AUTOSTART ("yes" gives 0). Any non-empty TEE turns tee on. Text that is not a
// whole number is noted. A count past the int range is clamped to INT_MAX.
TEST(Switches, AutomationTargetAndTee) {
  struct Case {
    const char* stress;
    const char* autostart;
    const char* tee;
    int target;
    bool tee_on;
    bool note;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 0, false, false},
      {"", nullptr, nullptr, 0, false, false},
      {"3", nullptr, nullptr, 3, true, false},
      {" 4 ", "1", nullptr, 4, true, false},
      {"0", "1", nullptr, 1, true, false},
      {"-2", nullptr, nullptr, 0, true, false},
      {"-2", "1", nullptr, 1, true, false},
      {nullptr, "yes", nullptr, 0, false, false},
      {nullptr, nullptr, "x", 0, true, false},
      {"abc", nullptr, nullptr, 0, false, true},
      {"2.5", "1", nullptr, 1, true, true},
      {"99999999999", nullptr, nullptr, INT_MAX, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("STRESS_N=") + (c.stress ? c.stress : "<unset>"));
    // A null value leaves the variable unset, which the trace shows as <unset>.
    ScopedEnv s("ORVANE_STRESS_N", c.stress);
    ScopedEnv a("ORVANE_AUTOSTART", c.autostart);
    ScopedEnv t("ORVANE_TEE", c.tee);
    std::string out;
    Switches sw = read_switches([&out](const std::string& line) { out += line + "\n"; });
    EXPECT_EQ(sw.autostart_target, c.target);
    EXPECT_EQ(sw.tee, c.tee_on);
    // A note is anything the reader passes to the callback.
    EXPECT_EQ(out.empty(), !c.note) << out;
  }
}

// AUTODIALOG "OK" yields an empty value while "cancel" is kept. TRANSPARENT "true" does not turn
// transparency on. SIM_SN unset falls back to "1234".
TEST(Switches, TextSwitches) {
  ScopedEnv v("ORVANE_APP_VERSION", "9.9.9");
  ScopedEnv d("ORVANE_AUTODIALOG", "OK");
  ScopedEnv sn("ORVANE_SIM_SN", nullptr);
  ScopedEnv sim("ORVANE_SIM", "1");
  ScopedEnv tr("ORVANE_TRANSPARENT", "true");
  Switches sw = read_switches();
  EXPECT_EQ(sw.app_version, "9.9.9");
  EXPECT_EQ(sw.autodialog, "");
  EXPECT_EQ(sw.sim_sn, "1234");
  EXPECT_TRUE(sw.sim);
  EXPECT_FALSE(sw.transparent);
  // Set later, it covers the earlier AUTODIALOG value while both are alive.
  ScopedEnv d2("ORVANE_AUTODIALOG", "cancel");
  EXPECT_EQ(read_switches().autodialog, "cancel");
}

}  // namespace
}  // namespace orvane
