/*
 * Tests the startup sequence and its helpers. BootTest builds a BootDeps in which every callback
 * writes a line into calls, and each test compares that recorded order with the expected one.
 * startup waits for the prefetch, starts the watcher, checks the internet, checks for an app
 * update, refreshes firmware and copies the passthrough image. It must open the firmwares_ready
 * gate on every path, including early ends and thrown errors. The update check goes through
 * deps.spawn; the fixture keeps those threads and join() waits for them before the trace is read.
 * Further tests cover check_app_update_boot, is_web_address and copy_passthrough_win on their own.
 */
#include "app/boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "app/api.h"
#include "app/fake_window.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Every dependency of the boot as a recording fake; `calls` keeps their order.
class BootTest : public ::testing::Test {
 protected:
  // Joins any spawned update-check thread before the members it captures (calls, m, window) are
  // destroyed.
  void TearDown() override { join(); }

  // Called from the boot thread and from spawned threads, hence the lock.
  void record(const std::string& c) {
    std::lock_guard lk(m);
    calls.push_back(c);
  }
  BootDeps deps() {
    BootDeps d;
    d.state = &state;
    d.log = [this](const std::string& l) { record("log " + l); };
    d.console = [this](const std::string& l) { record("console " + l); };
    d.wait_for_prefetch = [this] { record("prefetch"); };
    d.start_watcher = [this] { record("watcher.start"); };
    d.check_internet = [this] {
      record("internet");
      return online;
    };
    d.error_box = [this](const std::string& t, const std::string& msg) {
      record("error_box " + t + ": " + msg);
    };
    // Records only the title, first button, kind and icon flag. Returning answer_first stands for
    // the user picking the first button.
    d.message_box = [this](const std::string& t, const std::string&,
                           const std::vector<std::string>& buttons, const std::string& kind,
                           bool icon) {
      record("box " + t + " [" + buttons.front() + "] " + kind + (icon ? " icon" : ""));
      return answer_first;
    };
    d.window = &window;
    // Not recorded. oc_throws makes it throw so that the boot's fallback for a failed detection
    // can be checked.
    d.orvane_control_running = [this] {
      if (oc_throws) throw std::runtime_error("lsof missing");
      return oc_running;
    };
    d.check_app_update = [this] {
      record("app-update");
      return app_answer;
    };
    // Records whether firmwares_ready is already open when the refresh runs. Every expected trace
    // shows it closed, so the gate opens only after the refresh.
    d.refresh_firmware = [this](const LogFn&) {
      record(std::string("refresh gate=") + (state.firmwares_ready.is_set() ? "open" : "closed"));
      if (refresh_throws) throw std::runtime_error("disk full");
    };
    // Runs the work on a real thread that join() later collects. Tests that need a fixed order
    // replace this with an inline call.
    d.spawn = [this](std::function<void()> work) {
      std::lock_guard lk(m);
      threads.emplace_back(std::move(work));
    };
    return d;
  }
  void run(const BootDeps& d) {
    startup(d, {std::chrono::milliseconds(20)});
    join();
  }
  // Swaps the list out under the lock and joins outside it. A thread that still calls record,
  // which takes m, therefore cannot deadlock with the join.
  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(m);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(m);
    return calls;
  }

  AppState state;
  // The fake window reports its own actions, such as "destroy" and "open <url>", through record,
  // so they interleave with the boot's calls in one trace.
  test::FakeWindow window{[this](const std::string& c) { record(c); }};
  bool online = true, oc_running = false, oc_throws = false, answer_first = true,
       refresh_throws = false;
  std::optional<Json> app_answer;
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<std::thread> threads;
};

TEST_F(BootTest, FullBootRunsItsStepsInOrderWithTheGateClosedUntilTheEnd) {
  // Marks the page handshake as done; without it the boot stops early, as in the no-handshake case
  // below.
  state.ui_ready.set();
  auto d = deps();
  d.fw_dir_override = fs::path("/tmp/my-build");
  d.copy_passthrough = true;
  // Fake filesystem in which only files in the bundle folder exist. The passthrough image is
  // therefore missing from /data/firmwares and gets copied.
  d.fs = {[](const fs::path& p) { return p.parent_path() == "/bundle/firmwares"; },
          [this](const fs::path& from, const fs::path& to) {
            record("copy " + from.generic_string() + " -> " + to.generic_string());
          }};
  d.firmwares_dir = "/data/firmwares";
  d.bundle_firmwares_dir = "/bundle/firmwares";
  startup(d, {std::chrono::milliseconds(20)});
  // Checked before join: startup opens the gate itself, not the spawned update check.
  EXPECT_TRUE(state.firmwares_ready.is_set());
  join();
  const auto c = seen();
  // The update check runs on its own thread: only its place relative to the refresh is fixed.
  std::vector<std::string> main_line;
  for (const auto& s : c)
    if (s != "app-update") main_line.push_back(s);
  EXPECT_THAT(main_line, ElementsAre("log [DEBUG] Firmware folder override = /tmp/my-build",
                                     "prefetch", "watcher.start", "internet", "refresh gate=closed",
                                     "copy /bundle/firmwares/passthroughESP32-115200-win.bin -> "
                                     "/data/firmwares/passthroughESP32-115200-win.bin",
                                     "log [INFO] passthrough -win copied from bundle"));
  EXPECT_THAT(c, Contains("app-update"));
}

TEST_F(BootTest, EveryEarlyEndStillOpensTheGate) {
  struct Case {
    const char* what;
    // handshake decides whether ui_ready is set; the other flags feed the matching BootDeps fields
    // or fixture flags.
    bool handshake, sim, online, skip, refresh_throws;
    std::vector<std::string> calls;
  };
  // Without a handshake only a console error is written, and simulation stops after the watcher.
  // Offline shows the error box and destroys the window, and a skipped download logs after the app
  // update check. A refresh error is caught and reported on the console.
  const std::vector<Case> cases = {
      {"no handshake",
       false,
       false,
       true,
       false,
       false,
       {"console ❌ bridge_ready jamais reçu — bridge KO"}},
      {"simulation", true, true, true, false, false, {"prefetch", "watcher.start"}},
      {"offline",
       true,
       false,
       false,
       false,
       false,
       {"prefetch", "watcher.start", "internet",
        "error_box " + OFFLINE_TITLE + ": " + OFFLINE_MESSAGE, "destroy"}},
      {"download skipped",
       true,
       false,
       true,
       true,
       false,
       {"prefetch", "watcher.start", "internet", "app-update",
        "log [INFO] Firmware download skipped (ORVANE_SKIP_DOWNLOAD=1)"}},
      {"refresh fails",
       true,
       false,
       true,
       false,
       true,
       {"prefetch", "watcher.start", "internet", "app-update", "refresh gate=closed",
        "console [ERROR] boot failed: disk full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh AppState per case, so no flag set by an earlier case leaks into the next.
    AppState fresh;
    auto d = deps();
    d.state = &fresh;
    if (c.handshake) fresh.ui_ready.set();
    d.sim = c.sim;
    d.skip_download = c.skip;
    online = c.online;
    refresh_throws = c.refresh_throws;
    // The update check is run before the boot goes on, so the order is fixed here.
    d.spawn = [](std::function<void()> work) { work(); };
    // calls is shared by all cases and is cleared before each run.
    calls.clear();
    startup(d, {std::chrono::milliseconds(20)});
    EXPECT_TRUE(fresh.firmwares_ready.is_set());
    EXPECT_EQ(seen(), c.calls);
  }
}

TEST_F(BootTest, CompanionAppWarningIsShownOnceAndOnlyWithoutAutomation) {
  struct Case {
    const char* what;
    std::string autodialog;
    bool warned_before;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"first warning", "", false, true},
      {"automation", "ok", false, false},
      {"already told by a blocked connection", "", true, false},
  };
  // Detection reports the companion app as running for every case. The warning log is expected
  // each time; only the box depends on autodialog and oc_warned.
  oc_running = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppState fresh;
    fresh.ui_ready.set();
    // true stands for a warning already given elsewhere, and the box must then be skipped.
    fresh.oc_warned = c.warned_before;
    auto d = deps();
    d.state = &fresh;
    d.autodialog = c.autodialog;
    calls.clear();
    run(d);
    const auto s = seen();
    EXPECT_THAT(s, Contains("log [WARN] Orvane Control is running — it holds the VKT-N serial "
                            "port"));
    const std::string box = "box " + OC_OPEN_TITLE + " [Ok] critical icon";
    if (c.shown) {
      EXPECT_THAT(s, Contains(box));
      // The refresh waits for the answer.
      EXPECT_LT(std::find(s.begin(), s.end(), box),
                std::find(s.begin(), s.end(), "refresh gate=closed"));
      EXPECT_TRUE(fresh.oc_warned);
    } else {
      EXPECT_THAT(s, Not(Contains(box)));
    }
  }

  // A failing detection counts as "not running".
  oc_throws = true;
  calls.clear();
  // run(deps()) uses the fixture's own state, which also needs the handshake to get past the early
  // end.
  state.ui_ready.set();
  run(deps());
  // The exception's message ends up in a console note, and the boot carries on as if nothing were
  // running.
  EXPECT_THAT(seen(), Contains("console (orvane control detection skipped: lsof missing )"));
  EXPECT_THAT(seen(), Not(Contains("log [WARN] Orvane Control is running — it holds the VKT-N "
                                   "serial port")));
}

TEST_F(BootTest, ApplicationUpdateAnswerLeadsToTheBrowserOnlyWhenAccepted) {
  struct Case {
    const char* what;
    std::optional<Json> answer;
    std::string autodialog;
    bool user_downloads;
    std::vector<std::string> calls;
  };
  // Only an answer whose updateAvailable is the JSON boolean true leads anywhere; the first four
  // cases record no calls at all.
  const Json yes = {{"updateAvailable", true},
                    {"latestVersion", "3.4.0"},
                    {"downloadUrl", "https://example.org/get"}};
  const std::string msg = "A new version (3.4.0) is available. Do you want to download it now?";
  // With autodialog set no box is shown: the question is logged with True for ok and False for
  // cancel, and ok goes straight to the address. Control characters in the version are dropped
  // from the message. A missing or non-http(s) address is refused with a console error instead of
  // being opened.
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, "", true, {}},
      {"false", Json{{"updateAvailable", false}, {"downloadUrl", "x"}}, "", true, {}},
      {"missing", Json{{"latestVersion", "3.4.0"}}, "", true, {}},
      {"not the boolean true", Json{{"updateAvailable", "yes"}}, "", true, {}},
      {"user downloads",
       yes,
       "",
       true,
       {"box Update Available [Download] info", "open https://example.org/get"}},
      {"user says later", yes, "", false, {"box Update Available [Download] info"}},
      {"automation ok",
       yes,
       "ok",
       false,
       {"log [TEST] Update Available dialog (True): " + msg, "open https://example.org/get"}},
      {"automation cancel",
       yes,
       "cancel",
       true,
       {"log [TEST] Update Available dialog (False): " + msg}},
      {"a version with control characters",
       Json{{"updateAvailable", true}, {"latestVersion", std::string("3.4\0.0\n", 7)}},
       "cancel",
       true,
       {"log [TEST] Update Available dialog (False): A new version (3.4.0) is available. Do you "
        "want to download it now?"}},
      {"no address",
       Json{{"updateAvailable", true}, {"latestVersion", "3.4.0"}},
       "ok",
       true,
       {"log [TEST] Update Available dialog (True): " + msg,
        "console [ERROR] Update download address refused (not an http or https address): ''"}},
      {"a local file",
       Json{{"updateAvailable", true},
            {"latestVersion", "3.4.0"},
            {"downloadUrl", "file:///etc/passwd"}},
       "",
       true,
       {"box Update Available [Download] info",
        "console [ERROR] Update download address refused (not an http or https address): "
        "'file:///etc/passwd'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_answer = c.answer;
    answer_first = c.user_downloads;
    auto d = deps();
    d.autodialog = c.autodialog;
    calls.clear();
    // Called directly rather than through startup, so the trace holds only this check.
    check_app_update_boot(d);
    auto s = seen();
    s.erase(s.begin());  // the request itself
    EXPECT_EQ(s, c.calls);
  }
}

// Accepted: http or https in any letter case with a non-empty host. Refused: other schemes, bare
// paths, an empty or missing host, a single slash, and addresses containing spaces or line breaks.
TEST(BootAddresses, OnlyHttpAndHttpsAddressesWithAHostGoToTheBrowser) {
  for (const char* url : {"https://example.org/get", "http://127.0.0.1:8080/app.deb",
                          "HTTPS://Example.org", "https://h?x=1"})
    EXPECT_TRUE(is_web_address(url)) << url;
  for (const char* url :
       {"", "file:///etc/passwd", "FILE:/etc/passwd", "/etc/passwd", "javascript:alert(1)",
        "smb://host/share", "https://", "https:///etc/passwd", "http:/x", "https://h/a b",
        "https://h/\n--x", "ftp://h/x", "x-scheme-handler://h"})
    EXPECT_FALSE(is_web_address(url)) << url;
}

TEST_F(BootTest, PassthroughCopyOnlyFillsAMissingImage) {
  struct Case {
    const char* what;
    std::set<std::string> existing;
    bool copied;
  };
  // /f is the firmware folder and /b the bundle. A copy happens only when the image is in /b and
  // not in /f; otherwise nothing is copied or logged.
  const std::vector<Case> cases = {
      {"missing in the folder", {"/b/passthroughESP32-115200-win.bin"}, true},
      {"already there",
       {"/f/passthroughESP32-115200-win.bin", "/b/passthroughESP32-115200-win.bin"},
       false},
      {"not in the bundle either", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> copies, logs;
    PassthroughFs fs{[&](const fs::path& p) { return c.existing.count(p.generic_string()) > 0; },
                     [&](const fs::path& from, const fs::path& to) {
                       copies.push_back(from.generic_string() + ">" + to.generic_string());
                     }};
    copy_passthrough_win(fs, "/f", "/b", [&](const std::string& l) { logs.push_back(l); });
    if (c.copied) {
      EXPECT_THAT(copies, ElementsAre("/b/passthroughESP32-115200-win.bin>/f/"
                                      "passthroughESP32-115200-win.bin"));
      EXPECT_THAT(logs, ElementsAre("[INFO] passthrough -win copied from bundle"));
    } else {
      EXPECT_THAT(copies, IsEmpty());
      EXPECT_THAT(logs, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace orvane
