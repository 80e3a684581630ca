/*
 * Tests the Api behind the page's bridge against fakes; call sends a method name and JSON argument
 * text through bridge_call and parses the reply. ApiFixture records what the Api does: watcher,
 * identifier, window, shutdown and exit calls go into one ordered list, alongside log and console
 * lines, emitted events, and each dialog shown on the native box, which replies with answer. The
 * tests cover the reply format and argument checks, dialog titles and kinds, auto-answered
 * dialogs, the single up-to-date report swallowed after an update, the close sequence and its
 * guard against a second close, and the connect refusal when orvane_control_running reports true.
 */
#include "app/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "app/fake_window.h"
#include "firmware/selection.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes to the fixture's shared calls list, so its stop appears in order among the other shutdown
// steps. With throws set, stop fails after recording.
struct FakeWatcher : Watcher {
  void start() override { calls.push_back("watcher.start"); }
  void stop() override {
    calls.push_back("watcher.stop");
    if (throws) throw std::runtime_error("stop failed");
  }
  std::vector<std::string>& calls;
  bool throws = false;
  explicit FakeWatcher(std::vector<std::string>& c) : calls(c) {}
};

// connect and abort_connect record the port or the reason; clear_identity does nothing.
struct FakeIdentifier : IdentificationControl {
  explicit FakeIdentifier(std::vector<std::string>& c) : calls(c) {}
  void connect(const std::string& port) override { calls.push_back("connect " + port); }
  void stop() override { calls.push_back("identifier.stop"); }
  void abort_connect(const std::string& reason) override { calls.push_back("abort " + reason); }
  void clear_identity() override {}
  std::string device_id() const override { return "VKTN-1234"; }
  std::string device_name() const override { return "VKTN1234"; }
  std::vector<std::string>& calls;
};

// select_firmware_version records the chosen version, or "<latest>" for an empty one, so a test
// can see a JSON null arrive as no version.
struct FakeFirmware : FirmwareCommands {
  std::string firmware_button_label() const override { return label; }
  Json firmware_options(bool include_dev) override { return {{"dev", include_dev}}; }
  bool select_firmware_version(const std::optional<std::string>& v) override {
    selected = v.value_or("<latest>");
    return true;
  }
  bool select_firmware_beta(const std::string&) override { return true; }
  std::string firmware_notice() override { return "notice"; }
  bool select_firmware_debug_folder() override { return true; }
  std::string label = "Debug firmware";
  std::string selected;
};

// An Api wired to fakes; dialogs go to a native box that records them and answers `answer`.
struct ApiFixture : ::testing::Test {
  // answer 0 picks the first button (Ok) and 1 the second (Cancel). shown keeps every spec in
  // order.
  ApiFixture() {
    dialogs.set_native([this](const DialogSpec& s) {
      shown.push_back(s);
      return answer;
    });
  }
  // with_device false leaves watcher and identifier unset, giving an Api with no device side.
  ApiDeps deps(bool with_device = true) {
    ApiDeps d;
    d.emit = [this](Event e, const JsonArgs& a) {
      events.push_back(Json{{"event", event_name(e)}, {"args", a}});
    };
    d.log = [this](const std::string& l) { logs.push_back(l); };
    d.console = [this](const std::string& l) { console.push_back(l); };
    d.state = &state;
    d.dialogs = &dialogs;
    d.firmware = &firmware;
    if (with_device) {
      d.watcher = &watcher;
      d.identifier = &identifier;
    }
    d.shut_down = [this] { calls.push_back("shut_down"); };
    d.window = &window;
    d.exit_process = [this] { calls.push_back("exit"); };
    d.updates = &updates;
    // oc_throws makes the detection fail with the text that FailingDetectionCountsAsNotRunning
    // expects on the console.
    d.orvane_control_running = [this] {
      if (oc_throws) throw std::runtime_error("lsof missing");
      return oc_running;
    };
    return d;
  }
  std::vector<std::string> calls;
  std::vector<std::string> logs, console;
  std::vector<Json> events;
  std::vector<DialogSpec> shown;
  std::optional<int> answer = 0;
  AppState state;
  Dialogs dialogs{"linux"};
  FakeFirmware firmware;
  FakeWatcher watcher{calls};
  FakeIdentifier identifier{calls};
  // Start Update is the launcher's (its own tests); the page reads the quiet period here.
  struct FakeUpdates : UpdateControl {
    void start_update(const std::string&, const std::string&, const std::string&, bool) override {}
    // exchange(false) reads and clears the flag in one step, so a set flag is reported only once.
    bool take_post_update() override { return post_update.exchange(false); }
    std::atomic<bool> post_update{false};
  } updates;
  std::atomic<bool>& post_update = updates.post_update;
  test::FakeWindow window{[this](const std::string& c) { calls.push_back(c); }};
  bool oc_running = false;
  bool oc_throws = false;
};

Json call(Api& api, const std::string& method, const std::string& args) {
  return Json::parse(bridge_call(api, method, args));
}

TEST_F(ApiFixture, BridgeAnswersWithValueOrError) {
  Api api(deps());
  // bridge_ready answers true, marks the UI ready and emits firmware-mode carrying the firmware
  // button label.
  EXPECT_EQ(call(api, "bridge_ready", "[]"), (Json{{"ok", true}, {"value", true}}));
  EXPECT_TRUE(state.ui_ready.is_set());
  EXPECT_EQ(events, std::vector<Json>{(Json{{"event", "firmware-mode"},
                                            {"args", Json::array({"Debug firmware"})}})});
  EXPECT_EQ(call(api, "firmware_options", "[true]"),
            (Json{{"ok", true}, {"value", {{"dev", true}}}}));
  EXPECT_EQ(call(api, "firmware_notice", "[]")["value"], "notice");
  EXPECT_EQ(call(api, "select_firmware_version", "[null]")["value"], true);
  EXPECT_EQ(firmware.selected, "<latest>");
  EXPECT_EQ(call(api, "connect_port", R"(["/dev/ttyACM0"])"),
            (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_THAT(calls, ElementsAre("connect /dev/ttyACM0"));

  struct Bad {
    const char* method;
    const char* args;
    const char* error;
  };
  // Each bad call gets ok false and an error naming the method. The cases cover an unknown method,
  // the argument count, argument types, non-array arguments and unparsable JSON.
  for (const Bad& b : {
           Bad{"launch_rockets", "[]", "unknown method: launch_rockets"},
           Bad{"connect_port", "[]", "connect_port: 0 argument(s) given, 1 expected"},
           Bad{"connect_port", "[7]", "connect_port: argument 1 (port) must be a text"},
           Bad{"bridge_ready", "[1]", "bridge_ready: 1 argument(s) given, 0 expected"},
           Bad{"firmware_options", R"(["yes"])",
               "firmware_options: argument 1 (include_dev) must be a boolean"},
           Bad{"dialog_result", R"(["1", 0.5])",
               "dialog_result: argument 2 (button_index) must be a whole number"},
           Bad{"start_update", R"(["p"])", "start_update: 1 argument(s) given, 3 to 4 expected"},
           Bad{"show_ok_dialog", "{}", "show_ok_dialog: arguments must be a JSON array"},
           Bad{"show_ok_dialog", "[", "show_ok_dialog: arguments are not valid JSON"},
       }) {
    EXPECT_EQ(call(api, b.method, b.args), (Json{{"ok", false}, {"error", b.error}})) << b.method;
  }
}

TEST_F(ApiFixture, DialogResultReachesTheWaitingDialogWhateverTheIdType) {
  std::atomic<bool> alive{true};
  std::mutex m;
  std::vector<std::string> scripts;
  dialogs.bind_html(
      [&](const std::string& s) {
        std::lock_guard lk(m);
        scripts.push_back(s);
      },
      [&] { return alive.load(); });
  Api api(deps());
  // show_ok_dialog blocks in this thread until an answer for its id arrives.
  std::thread asker([&] { EXPECT_FALSE(api.show_ok_dialog("Update failed")); });
  while (dialogs.pending_count() == 0) std::this_thread::yield();
  // A number for the id, and an answer for an id nobody waits for.
  EXPECT_EQ(call(api, "dialog_result", "[42, 0]")["value"], true);
  // The number 1 matches the dialog's id "1", and button 1 makes show_ok_dialog return false. The
  // answer for 42 was accepted too, yet only one script reached the page.
  EXPECT_EQ(call(api, "dialog_result", "[1, 1]")["value"], true);
  asker.join();
  std::lock_guard lk(m);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_THAT(scripts[0], HasSubstr(R"("id":"1","kind":"error","title":"Update Failed")"));
}

TEST_F(ApiFixture, DialogCommandsChooseTitleAndKind) {
  Api api(deps());
  api.show_confirm_dialog("Proceed with the FACTORY Reset now?");
  api.show_confirm_dialog("Downgrade to 1.5.41?");
  api.show_notice_dialog("Read this first");
  api.show_ok_dialog("❌ Update FAILED at STEP-3");
  api.show_ok_dialog("✅ Update complete");
  ASSERT_EQ(shown.size(), 5u);
  // A factory reset question gets its own confirm title, and a notice is critical with two
  // buttons. An ok dialog is error for a failure text and success for a done text, each with one
  // button. A failure text in capitals still gets "Update Failed".
  const std::vector<std::vector<std::string>> expected = {
      {"Confirm Factory Reset", "confirm", "Ok|Cancel"},
      {"Confirm", "confirm", "Ok|Cancel"},
      {"Important", "critical", "Ok|Cancel"},
      {"Update Failed", "error", "Ok"},
      {"Done", "success", "Ok"}};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::string buttons;
    for (const auto& b : shown[i].buttons) buttons += (buttons.empty() ? "" : "|") + b;
    EXPECT_EQ((std::vector<std::string>{shown[i].title, shown[i].kind, buttons}), expected[i]);
  }
  // The native answer decides the result: the second button refuses a confirm, and the first
  // accepts a notice.
  answer = 1;
  EXPECT_FALSE(api.show_confirm_dialog("x"));
  answer = 0;
  EXPECT_TRUE(api.show_notice_dialog("x"));
}

TEST_F(ApiFixture, AutodialogAnswersWithoutShowing) {
  auto d = deps();
  d.autodialog = "cancel";
  Api cancel(d);
  const std::string long_msg(60, 'a');
  // The log keeps 50 characters: é counts as one, so 49 a's follow it. With cancel, confirm and
  // notice answer false, but an ok dialog still answers true.
  EXPECT_FALSE(cancel.show_confirm_dialog(long_msg));
  EXPECT_FALSE(cancel.show_notice_dialog("é" + long_msg));
  EXPECT_TRUE(cancel.show_ok_dialog("done"));
  d.autodialog = "ok";
  Api ok(d);
  EXPECT_TRUE(ok.show_confirm_dialog("short"));
  EXPECT_TRUE(shown.empty());
  EXPECT_THAT(logs, ElementsAre("[TEST] confirm auto-answered (False): " + std::string(50, 'a'),
                                "[TEST] notice auto-answered (False): é" + std::string(49, 'a'),
                                "[TEST] ok auto-answered: done",
                                "[TEST] confirm auto-answered (True): short"));
}

TEST_F(ApiFixture, UpToDateReportIsSwallowedOnceAfterAnUpdate) {
  Api api(deps());
  // The first UPTODATE_MSG after an update is not shown and clears the flag, so the second one is
  // shown.
  post_update = true;
  EXPECT_TRUE(api.show_ok_dialog(UPTODATE_MSG));
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(api.show_ok_dialog(UPTODATE_MSG));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Done");
  // Any other text is never swallowed.
  post_update = true;
  api.show_ok_dialog("✅ Update complete");
  EXPECT_EQ(shown.size(), 2u);
  // Any other text leaves the flag set for a later up-to-date report.
  EXPECT_TRUE(post_update);
}

TEST_F(ApiFixture, CloseDuringAnUpdateAsksFirst) {
  watcher.is_updating = true;
  Api api(deps());
  // With an update running, close asks first. Cancel leaves everything running and records
  // nothing.
  answer = 1;  // Cancel
  api.close_window();
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Confirm");
  EXPECT_EQ(shown[0].message, QUIT_DURING_UPDATE_MSG);
  answer = 0;
  api.close_window();
  // Ok runs the shutdown in this order: shut_down, watcher, identifier, window destroy, then exit.
  EXPECT_THAT(calls,
              ElementsAre("shut_down", "watcher.stop", "identifier.stop", "destroy", "exit"));
}

TEST_F(ApiFixture, ASecondCloseWhileTheQuitQuestionIsOpenIsIgnored) {
  watcher.is_updating = true;
  std::promise<void> asked;
  std::promise<std::optional<int>> reply;
  std::shared_future<std::optional<int>> first_reply = reply.get_future().share();
  std::atomic<int> questions{0};
  // The first question blocks until reply is set; any later question answers Ok at once.
  dialogs.set_native([&](const DialogSpec&) -> std::optional<int> {
    if (++questions > 1) return 0;  // later questions: Ok
    asked.set_value();
    return first_reply.get();
  });
  Api api(deps());
  std::thread first([&] { api.close_window(); });
  asked.get_future().wait();
  // The window manager's close (or a second click on ✕) while the question is open.
  api.close_window();
  EXPECT_EQ(questions.load(), 1);
  reply.set_value(1);  // Cancel
  first.join();
  EXPECT_TRUE(calls.empty());
  // Answered: the next close asks again.
  api.close_window();
  EXPECT_EQ(questions.load(), 2);
  EXPECT_THAT(calls,
              ElementsAre("shut_down", "watcher.stop", "identifier.stop", "destroy", "exit"));
}

TEST_F(ApiFixture, WindowCommandsReachTheWindow) {
  Api api(deps());
  EXPECT_EQ(call(api, "start_window_move", "[]"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call(api, "minimize_window", "[]"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_THAT(calls, ElementsAre("move", "minimize"));
  // An unexpected argument is refused before anything reaches the window.
  EXPECT_EQ(call(api, "start_window_move", "[1]")["ok"], false);
  // A window already gone is not minimized.
  window.exists_ = false;
  calls.clear();
  call(api, "minimize_window", "[]");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ApiFixture, CloseWithAutodialogCancelIsRefusedWithoutDialog) {
  watcher.is_updating = true;
  auto d = deps();
  d.autodialog = "cancel";
  Api api(d);
  // Autodialog cancel refuses the quit without showing a dialog. The log keeps the first 50
  // characters of the question.
  api.close_window();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(shown.empty());
  EXPECT_THAT(logs, ElementsAre("[TEST] confirm auto-answered (False): " +
                                utf8_prefix(QUIT_DURING_UPDATE_MSG, 50)));
}

TEST_F(ApiFixture, CloseWhenIdleOrWithoutDevicesStillExits) {
  // No update is running, so close does not ask. A throwing watcher stop still lets the rest of
  // the shutdown run.
  watcher.throws = true;
  Api api(deps());
  api.close_window();
  EXPECT_THAT(calls,
              ElementsAre("shut_down", "watcher.stop", "identifier.stop", "destroy", "exit"));
  calls.clear();
  window.destroy_throws = true;
  Api bare(deps(false));
  bare.close_window();
  // Without device parts only shut_down and exit are recorded, and a throwing destroy does not
  // prevent the exit.
  EXPECT_THAT(calls, ElementsAre("shut_down", "exit"));
  EXPECT_TRUE(shown.empty());
}

TEST_F(ApiFixture, ConnectRefusedWhileOrvaneControlRuns) {
  oc_running = true;
  // The abort happens with or without an autodialog; only the run without one shows a dialog.
  for (const char* autodialog : {"", "ok"}) {
    calls.clear();
    shown.clear();
    auto d = deps();
    d.autodialog = autodialog;
    Api api(d);
    api.connect_port("/dev/ttyACM0");
    EXPECT_THAT(calls, ElementsAre("abort " + OC_ABORT_REASON));
    EXPECT_EQ(shown.size(), *autodialog ? 0u : 1u);
  }
  EXPECT_TRUE(state.oc_warned);
  EXPECT_EQ(logs.back(), "[WARN] Orvane Control is running — it holds the port of this VKT-N");
  // A new Api over the same state still shows the dialog on connect: critical, with only Ok.
  Api api(deps());
  shown.clear();
  api.connect_port("/dev/ttyACM0");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, OC_OPEN_TITLE);
  EXPECT_EQ(shown[0].kind, "critical");
  EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"Ok"});
}

TEST_F(ApiFixture, FailingDetectionCountsAsNotRunning) {
  // A failing check counts as not running. The connect goes ahead, the reason goes to the console
  // and oc_warned stays false.
  oc_throws = true;
  Api api(deps());
  api.connect_port("/dev/ttyACM1");
  EXPECT_THAT(calls, ElementsAre("connect /dev/ttyACM1"));
  EXPECT_THAT(console, ElementsAre("(orvane control detection skipped: lsof missing )"));
  EXPECT_FALSE(state.oc_warned);
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  // Counts code points: the warning emoji is two (the sign plus a variation selector), so three
  // characters end after the space. Shorter and empty inputs come back whole.
  EXPECT_EQ(utf8_prefix("⚠️ abc", 3), "⚠️ ");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("", 3), "");
}

}  // namespace
}  // namespace orvane
