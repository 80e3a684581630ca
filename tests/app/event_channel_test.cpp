#include "app/event_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/firmware_fixture.h"
#include "support/scoped_env.h"

namespace orvane {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto GUARD = std::chrono::seconds(10);  // failure guard only

// Records every script; detects two evaluations overlapping.
class FakePage : public PageHost {
 public:
  bool exists() const override { return true; }
  bool eval_js(const std::string& code) override {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::yield();
    {
      std::lock_guard lk(m_);
      scripts_.push_back(code);
    }
    cv_.notify_all();
    inside_.fetch_sub(1);
    return accept_.load();
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lk(m_);
    return scripts_;
  }
  void clear() {
    std::lock_guard lk(m_);
    scripts_.clear();
  }
  // Waits until `count` scripts containing `needle` were recorded.
  bool wait_for(const std::string& needle, std::size_t count = 1) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, GUARD, [&] { return matching(needle) >= count; });
  }
  std::size_t matching(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& s : scripts_) n += s.find(needle) != std::string::npos;
    return n;
  }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lk(m_);
    return matching(needle);
  }
  std::atomic<bool> accept_{true};
  std::atomic<bool> overlapped_{false};

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  std::atomic<int> inside_{0};
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string START_CLICK = "document.getElementById('startBtn').click()";
const std::string CONNECT_CLICK = "document.getElementById('connectBtn').click()";

struct ChannelFixture : ::testing::Test {
  Switches switches(int target = 0) {
    Switches sw;
    sw.autostart_target = target;
    return sw;
  }
  FakePage page;  // declared first: outlives the channel
};

TEST_F(ChannelFixture, EventArgumentsAreEscapedJsonJoinedByCommas) {
  EventChannel ch(switches());
  ch.set_page(&page);
  ch.emit("device-info", {Json{{"id", "VKTN-1"}, {"name", "Café 😀"}, {"version", "1.5.41"}}});
  ch.emit("device-lost");
  ch.emit("firmware-mode", {"", "1.5.41", 3, true, Json::array({1, "a"})});
  EXPECT_THAT(page.scripts(),
              ElementsAre(R"(window.__dispatch("device-info", )"
                          R"({"id":"VKTN-1","name":"Caf\u00e9 \ud83d\ude00","version":"1.5.41"}))",
                          R"(window.__dispatch("device-lost"))",
                          R"(window.__dispatch("firmware-mode", "", "1.5.41", 3, true, [1,"a"]))"));
}

TEST_F(ChannelFixture, InvalidUtf8IsReplacedNotDropped) {
  EventChannel ch(switches());
  ch.set_page(&page);
  ch.emit("log-line", {std::string("bad \xff byte")});
  EXPECT_THAT(page.scripts(), ElementsAre(R"(window.__dispatch("log-line", "bad \ufffd byte"))"));
}

TEST_F(ChannelFixture, OnlyNormalModeIsAutoConnected) {
  EventChannel ch(switches());
  ch.set_page(&page);
  ch.emit("device-found", {"/dev/ttyACM0", "normal"});
  ch.emit("device-found", {"/dev/ttyACM0", "stuck"});
  ch.emit("device-found", {"/dev/ttyACM0", "boot"});
  ch.emit("device-found", {"normal"});
  EXPECT_THAT(
      page.scripts(),
      ElementsAre(R"(window.__dispatch("device-found", "/dev/ttyACM0", "normal"))", CONNECT_CLICK,
                  R"(window.__dispatch("device-found", "/dev/ttyACM0", "stuck"))",
                  R"(window.__dispatch("device-found", "/dev/ttyACM0", "boot"))",
                  R"(window.__dispatch("device-found", "normal"))"));
}

TEST_F(ChannelFixture, NothingReachesThePageWithoutWindowOrAfterShutdownButTheLogIsWritten) {
  TempDir tmp;
  EventChannel ch(switches());
  ch.init_session_log(tmp.path());
  ch.emit("device-lost");  // no window yet
  ch.set_page(&page);
  ch.shut_down();
  ch.emit("device-lost");
  ch.run_js("alert(1)");
  ch.log_line("[INFO] after close");
  EXPECT_TRUE(ch.shutting_down());
  EXPECT_TRUE(page.scripts().empty());
  EXPECT_THAT(read_file(tmp / "logs/updater.log"), HasSubstr(" [INFO] after close\n"));
}

TEST_F(ChannelFixture, FailedDispatchSkipsConnectClickAndAutomation) {
  EventChannel ch(switches(5), {std::chrono::milliseconds(1)});
  ch.set_page(&page);
  page.accept_ = false;
  ch.emit("device-found", {"/dev/ttyACM0", "normal"});
  ch.emit("device-ready");
  EXPECT_EQ(page.count(CONNECT_CLICK), 0u);
  EXPECT_FALSE(ch.armed());
}

TEST_F(ChannelFixture, ConcurrentCallersReachThePageWholeAndOneAtATime) {
  EventChannel ch(switches());
  ch.set_page(&page);
  constexpr int THREADS = 4, EACH = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        if (i % 2 == 0) {
          ch.emit("device-found", {"p" + std::to_string(t), "normal"});
        } else {
          ch.log_line("[INFO] " + std::to_string(t) + ":" + std::to_string(i));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(page.overlapped_);
  auto scripts = page.scripts();
  ASSERT_EQ(scripts.size(), static_cast<std::size_t>(THREADS * EACH * 3 / 2));
  std::vector<int> last(THREADS, -1);
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    const std::string& s = scripts[k];
    if (s.rfind(R"(window.__dispatch("device-found", "p)", 0) == 0) {
      // The dispatch and its connect click form one unit.
      ASSERT_LT(k + 1, scripts.size());
      EXPECT_EQ(scripts[k + 1], CONNECT_CLICK);
      ++k;
    } else {
      // Log lines of one thread keep their order.
      const std::string prefix = R"(window.__dispatch("log-line", "[INFO] )";
      ASSERT_EQ(s.rfind(prefix, 0), 0u) << s;
      int t = std::stoi(s.substr(prefix.size()));
      int i = std::stoi(s.substr(s.find(':') + 1));
      EXPECT_GT(i, last[t]);
      last[t] = i;
    }
  }
}

TEST_F(ChannelFixture, RoutineDiagnosticsStayInTheSessionLog) {
  TempDir tmp;
  EventChannel ch(switches());
  ch.set_page(&page);
  ch.init_session_log(tmp.path());
  ch.init_session_log(tmp.path());  // second call is a no-op
  ASSERT_TRUE(ch.has_session_log());
  for (const char* line : {"   [CTX] port=/dev/ttyACM0", "[INFO-i] routine", "\t[INFO-i] x",
                           "[INFO] shown", "  [DIAG] shown too", "→ plain"}) {
    ch.log_line(line);
  }
  EXPECT_THAT(page.scripts(), ElementsAre(R"(window.__dispatch("log-line", "[INFO] shown"))",
                                          R"(window.__dispatch("log-line", "  [DIAG] shown too"))",
                                          R"(window.__dispatch("log-line", "\u2192 plain"))"));
  const std::string log = read_file(tmp / "logs/updater.log");
  std::istringstream lines(log);
  std::string header;
  std::getline(lines, header);
  EXPECT_THAT(header, ::testing::MatchesRegex(
                          "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                          "──────── session start · app v3\\.3\\.0 · .+ · arch=linux-x64 · "
                          "bossac=/.*/bin/linux-x64/bossac ────────"));
  for (const char* line : {"    [CTX] port=/dev/ttyACM0\n", " [INFO-i] routine\n",
                           " \t[INFO-i] x\n", " [INFO] shown\n", " → plain\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST_F(ChannelFixture, SessionLogInitFailureIsANoteNotAnError) {
  TempDir tmp;
  test::write_file(tmp / "logs", "not a folder");
  EventChannel ch(switches());
  ch.set_page(&page);
  ::testing::internal::CaptureStdout();
  ch.init_session_log(tmp.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("(session log init failed: "));
  EXPECT_THAT(out, ::testing::EndsWith(" )\n"));
  EXPECT_FALSE(ch.has_session_log());
  ch.log_line("[INFO] still shown");
  EXPECT_EQ(page.count("still shown"), 1u);
}

TEST_F(ChannelFixture, TeeEchoesEveryLineToStandardOutput) {
  Switches sw = switches();
  sw.tee = true;
  EventChannel ch(sw);
  ::testing::internal::CaptureStdout();
  ch.log_line("[CTX] a");
  ch.log_line("[OK] b");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[UI] [CTX] a\n[UI] [OK] b\n");
}

// Automation: readiness arms once per detection, a finished update frees the next one, and the
// count stops at the target.
TEST_F(ChannelFixture, StressTargetStartsExactlyThatManyUpdates) {
  TempDir tmp;
  EventChannel ch(switches(3), {std::chrono::milliseconds(5)});
  ch.set_page(&page);
  ch.init_session_log(tmp.path());
  for (int cycle = 1; cycle <= 5; ++cycle) {
    ch.emit("device-found", {"/dev/ttyACM0", "normal"});
    ch.emit("device-ready");
    ch.emit("device-already-todate");  // same detection: no second arming
    ch.emit("device-ready-factoryreset");
    if (cycle <= 3) {
      EXPECT_TRUE(ch.armed());
      ASSERT_TRUE(page.wait_for(START_CLICK, static_cast<std::size_t>(cycle)));
    } else {
      EXPECT_FALSE(ch.armed());
    }
    ch.note_update_done();
    EXPECT_FALSE(ch.armed());
  }
  EXPECT_EQ(ch.updates_done(), 5);
  EXPECT_EQ(page.count(START_CLICK), 3u);
  const std::string log = read_file(tmp / "logs/updater.log");
  for (const char* line :
       {"[STRESS] >>> update 1/3\n", "[STRESS] >>> update 2/3\n", "[STRESS] >>> update 3/3\n",
        "[STRESS] <<< update 1/3 terminé\n", "[STRESS] <<< update 5/3 terminé\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_THAT(log, ::testing::Not(HasSubstr(">>> update 4/3")));
}

TEST_F(ChannelFixture, StuckAndBootArmAClickThatFillsTheSerialNumber) {
  Switches sw = switches(2);
  sw.sim_sn = "VKTN-\"7\"";
  EventChannel ch(sw, {std::chrono::milliseconds(5)});
  ch.set_page(&page);
  ch.emit("device-found", {"/dev/ttyACM0", "stuck"});
  ch.emit("device-found", {"/dev/ttyACM0", "boot"});  // already armed
  ASSERT_TRUE(page.wait_for(START_CLICK));
  ch.note_update_done();
  ch.emit("device-found", {"/dev/ttyACM0", "boot"});
  ASSERT_TRUE(page.wait_for(START_CLICK, 2));
  const std::string expected =
      R"(document.getElementById('extraInput').value="VKTN-\"7\"";)" + START_CLICK;
  EXPECT_EQ(page.count(expected), 2u);
  EXPECT_EQ(page.count(CONNECT_CLICK), 0u);
}

TEST_F(ChannelFixture, DowngradeAndAutomationOffNeverArm) {
  EventChannel on(switches(3), {std::chrono::milliseconds(1)});
  on.set_page(&page);
  on.emit("device-downgrade");
  EXPECT_FALSE(on.armed());

  EventChannel off(switches(0), {std::chrono::milliseconds(1)});
  off.set_page(&page);
  off.emit("device-ready");
  off.emit("device-found", {"/dev/ttyACM0", "stuck"});
  EXPECT_FALSE(off.armed());
  off.note_update_done();
  EXPECT_EQ(page.count("STRESS"), 0u);
}

// A channel closed while its automation timer is pending: the timer ends without a click.
TEST_F(ChannelFixture, ClosingCancelsAPendingClick) {
  {
    EventChannel ch(switches(1), {std::chrono::hours(1)});
    ch.set_page(&page);
    ch.emit("device-ready");
    EXPECT_TRUE(ch.armed());
  }
  EXPECT_EQ(page.count(START_CLICK), 0u);
}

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
    ScopedEnv s("ORVANE_STRESS_N", c.stress);
    ScopedEnv a("ORVANE_AUTOSTART", c.autostart);
    ScopedEnv t("ORVANE_TEE", c.tee);
    ::testing::internal::CaptureStdout();
    Switches sw = read_switches();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sw.autostart_target, c.target);
    EXPECT_EQ(sw.tee, c.tee_on);
    EXPECT_EQ(out.empty(), !c.note) << out;
  }
}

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
  ScopedEnv d2("ORVANE_AUTODIALOG", "cancel");
  EXPECT_EQ(read_switches().autodialog, "cancel");
}

}  // namespace
}  // namespace orvane
