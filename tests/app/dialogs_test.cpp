/*
 * Tests Dialogs, which shows questions in the page through run_js while the page is alive and
 * otherwise through a native box callback. The fixture binds a FakePage that records scripts, plus
 * a liveness flag. Each page dialog is a script carrying a JSON description with an id, and the
 * answer comes back through on_html_result with that id and a button index. message_box blocks its
 * caller until answered, so tests call it through std::async. Only one dialog is on the page at a
 * time; the others wait, counted by pending_count, until the one on screen is answered or
 * released.
 */
#include "app/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
constexpr auto GUARD = 10s;

// The page side: records every script handed to it and reads back the dialog description.
class FakePage {
 public:
  void run_js(const std::string& code) {
    std::lock_guard lk(m_);
    scripts_.push_back(code);
    cv_.notify_all();
  }
  // Waits for the n-th script (1-based) and returns the dialog description it carries.
  Json wait_spec(std::size_t n) {
    std::unique_lock lk(m_);
    // Returns null on timeout so callers can ASSERT on it instead of hanging.
    if (!cv_.wait_for(lk, GUARD, [&] { return scripts_.size() >= n; })) return nullptr;
    const std::string& s = scripts_[n - 1];
    const std::string prefix = "window.__nativeDialog && window.__nativeDialog.show(";
    EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
    // Drops the prefix and the final closing parenthesis, leaving only the JSON argument.
    return Json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 1));
  }
  std::size_t count() {
    std::lock_guard lk(m_);
    return scripts_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
};

struct DialogsFixture : ::testing::Test {
  DialogsFixture() {
    // Dialogs reads alive to decide whether the page can take a dialog; tests flip it to simulate
    // the page going away.
    dialogs.bind_html([this](const std::string& c) { page.run_js(c); },
                      [this] { return alive.load(); });
  }
  FakePage page;
  std::atomic<bool> alive{true};
  Dialogs dialogs{"linux", Dialogs::Timing{std::chrono::milliseconds(10)}};
};

TEST_F(DialogsFixture, DescriptionKeepsKeyOrderAndEscapesNonAscii) {
  EXPECT_EQ(dialog_spec_json("7", "critical", "Été", "⚠️ x", {"Ok", "Cancel"}),
            R"({"id":"7","kind":"critical","title":"\u00c9t\u00e9","message":"\u26a0\ufe0f x",)"
            R"("buttons":["Ok","Cancel"]})");
}

TEST_F(DialogsFixture, TwoCallersAreShownOneAfterTheOtherAndGetTheirOwnAnswers) {
  auto first = std::async(std::launch::async, [&] {
    return dialogs.message_box("A", "first", {"Ok", "Cancel"}, std::nullopt, nullptr, "confirm");
  });
  const Json spec1 = page.wait_spec(1);
  ASSERT_FALSE(spec1.is_null());
  auto second = std::async(std::launch::async, [&] {
    return dialogs.message_box("B", "second", {"Ok", "Cancel"});
  });
  // The second caller registers its dialog but is not shown while the first is on screen.
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  // Polls, because pending_count gives no notification; the deadline keeps a broken run from
  // spinning forever.
  while (dialogs.pending_count() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(dialogs.pending_count(), 2u);
  EXPECT_EQ(page.count(), 1u);

  // Checks that the title and message of the shown description belong to the same caller.
  EXPECT_EQ(spec1["title"], spec1["message"] == "first" ? "A" : "B");
  dialogs.on_html_result(spec1["id"].get<std::string>(), 1);  // Cancel for the first shown
  const Json spec2 = page.wait_spec(2);
  ASSERT_FALSE(spec2.is_null());
  EXPECT_NE(spec1["id"], spec2["id"]);
  // The second call passed no kind, so it defaults to info.
  EXPECT_EQ(spec2["kind"], "info");
  dialogs.on_html_result(spec2["id"].get<std::string>(), 0);  // Ok for the second

  ASSERT_EQ(first.wait_for(GUARD), std::future_status::ready);
  ASSERT_EQ(second.wait_for(GUARD), std::future_status::ready);
  // Button index 1 makes message_box return false; index 0 makes it return true.
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(dialogs.pending_count(), 0u);
}

TEST_F(DialogsFixture, AnswerForUnknownOrFinishedIdChangesNothing) {
  auto asked =
      std::async(std::launch::async, [&] { return dialogs.message_box("T", "m", {"Ok"}); });
  const Json spec = page.wait_spec(1);
  ASSERT_FALSE(spec.is_null());
  // Unknown and empty ids are ignored: the caller keeps waiting and stays pending.
  dialogs.on_html_result("999", 0);
  dialogs.on_html_result("", 0);
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(dialogs.pending_count(), 1u);
  dialogs.on_html_result(spec["id"].get<std::string>(), 0);
  ASSERT_EQ(asked.wait_for(GUARD), std::future_status::ready);
  EXPECT_TRUE(asked.get());
  // A late second answer for the same id finds nothing.
  dialogs.on_html_result(spec["id"].get<std::string>(), 1);
  EXPECT_EQ(dialogs.pending_count(), 0u);
}

TEST_F(DialogsFixture, PageGoingAwayEndsTheWaitWithCancelAndNoNativeBox) {
  std::atomic<int> native_calls{0};
  // Counts native calls, because a dialog already handed to the page must not be shown natively
  // when the page dies.
  dialogs.set_native([&](const DialogSpec&) -> std::optional<int> {
    ++native_calls;
    return 0;
  });
  auto asked =
      std::async(std::launch::async, [&] { return dialogs.message_box("T", "m", {"Ok"}); });
  ASSERT_FALSE(page.wait_spec(1).is_null());  // handed over, but nobody will ever answer it
  alive = false;
  // Once alive is false, the waiting caller gives up with false.
  ASSERT_EQ(asked.wait_for(GUARD), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(native_calls, 0);
  EXPECT_EQ(dialogs.pending_count(), 0u);
}

TEST_F(DialogsFixture, APageThatDiesReleasesItsCallersToTheNativeBox) {
  std::mutex m;
  std::vector<std::string> native_titles;
  dialogs.set_native([&](const DialogSpec& s) -> std::optional<int> {
    std::lock_guard lk(m);
    native_titles.push_back(s.title);
    return s.title == "shown" ? 0 : 1;
  });
  auto shown =
      std::async(std::launch::async, [&] { return dialogs.message_box("shown", "m", {"Ok"}); });
  ASSERT_FALSE(page.wait_spec(1).is_null());
  // A second question waits for its turn behind the one on screen.
  auto queued = std::async(std::launch::async, [&] {
    return dialogs.message_box("queued", "m", {"Ok", "Cancel"});
  });
  const auto deadline = std::chrono::steady_clock::now() + GUARD;
  while (dialogs.pending_count() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(dialogs.pending_count(), 2u);

  dialogs.release_pending();  // the renderer process died
  alive = false;              // until the reloaded page shakes hands
  ASSERT_EQ(shown.wait_for(GUARD), std::future_status::ready);
  ASSERT_EQ(queued.wait_for(GUARD), std::future_status::ready);
  EXPECT_TRUE(shown.get());  // the native box's answers
  EXPECT_FALSE(queued.get());
  EXPECT_EQ(page.count(), 1u);  // the queued one never went to the dead page
  EXPECT_EQ(dialogs.pending_count(), 0u);
  std::lock_guard lk(m);
  // Both callers, the one on screen and the queued one, went to the native box, each getting the
  // answer its title picks.
  EXPECT_EQ(native_titles.size(), 2u);

  // The reloaded page is asked again once it is up.
  alive = true;
  auto again =
      std::async(std::launch::async, [&] { return dialogs.message_box("again", "m", {"Ok"}); });
  // The second script overall, because the page's script list carries on from the earlier phase.
  const Json spec = page.wait_spec(2);
  ASSERT_FALSE(spec.is_null());
  dialogs.on_html_result(spec["id"].get<std::string>(), 0);
  ASSERT_EQ(again.wait_for(GUARD), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST_F(DialogsFixture, UnavailablePageFallsBackToTheNativeBox) {
  // With the page not alive, every call goes straight to the native callback and no script is
  // sent.
  alive = false;
  std::vector<DialogSpec> seen;
  std::optional<int> answer = 0;
  dialogs.set_native([&](const DialogSpec& s) {
    seen.push_back(s);
    return answer;
  });
  const std::filesystem::path icon = "/x/app-icon.png";
  // An empty kind is passed here, yet the recorded spec has kind info.
  EXPECT_TRUE(dialogs.message_box("Title", "Msg", {"Download", "Later"}, icon, nullptr, ""));
  answer = 1;
  EXPECT_FALSE(dialogs.message_box("Title", "Msg", {"Download", "Later"}, icon));
  answer = std::nullopt;  // closed without a choice
  EXPECT_FALSE(dialogs.message_box("Title", "Msg", {"Download", "Later"}, icon));
  dialogs.error_box("No Internet Connection", "offline");
  EXPECT_EQ(page.count(), 0u);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, "info");
  EXPECT_EQ(seen[0].buttons, (std::vector<std::string>{"Download", "Later"}));
  EXPECT_EQ(seen[0].icon, icon);
  EXPECT_FALSE(seen[0].error_box);
  EXPECT_TRUE(seen[3].error_box);  // the system's error box, not a message box of kind "error"
  EXPECT_EQ(seen[3].kind, "error");
  EXPECT_EQ(seen[3].buttons, std::vector<std::string>{"OK"});
  // error_box carries no icon, even though the message_box calls passed one.
  EXPECT_FALSE(seen[3].icon.has_value());
}

TEST(Dialogs, TheSystemAlertReplacesTheToolkitBoxWhereThereIsOne) {
  // macOS: no page dialogs; the alert's return code is 1000 for the first button.
  Dialogs dialogs("darwin");
  std::vector<AlertPlan> plans;
  std::vector<const void*> parents;
  long response = 1000;
  bool toolkit_used = false;
  dialogs.set_native(system_or_toolkit_box(
      [&](const AlertPlan& plan, const void* parent) {
        plans.push_back(plan);
        parents.push_back(parent);
        // alert_choice maps the alert's code to a button index: with two buttons, 1000 gives the
        // first and 1001 the second.
        return alert_choice(response, plan.buttons.size());
      },
      [&](const DialogSpec&) -> std::optional<int> {
        toolkit_used = true;
        return 0;
      }));
  // Only its address is used, as a parent pointer that must reach the alert unchanged.
  const int window = 0;
  const std::filesystem::path icon = "/b/public/app-icon.png";
  const std::string text = "A new version (3.4.0) is available. Do you want to download it now?";
  EXPECT_TRUE(dialogs.message_box("Update Available", text, {"Download", "Later"}, icon, &window));
  response = 1001;
  EXPECT_FALSE(dialogs.message_box("Update Available", text, {"Download", "Later"}, icon, &window));
  response = 1000;
  EXPECT_TRUE(
      dialogs.message_box("Important", "notice", {"Ok", "Cancel"}, icon, &window, "critical"));
  dialogs.error_box("No Internet Connection", "offline", &window);
  // An error asked as a question keeps the plain style, unlike the error box.
  EXPECT_TRUE(dialogs.message_box("Update Failed", "x", {"Ok"}, icon, nullptr, "error"));

  EXPECT_FALSE(toolkit_used);
  ASSERT_EQ(plans.size(), 5u);
  EXPECT_EQ(plans[0].message_text, "Update Available");
  EXPECT_EQ(plans[0].informative_text, text);
  EXPECT_EQ(plans[0].buttons, (std::vector<std::string>{"Download", "Later"}));
  EXPECT_EQ(plans[0].icon, icon);
  EXPECT_FALSE(plans[0].critical_style);
  // Both the critical kind and error_box ask for the critical style.
  EXPECT_TRUE(plans[2].critical_style);
  EXPECT_TRUE(plans[3].critical_style);
  EXPECT_EQ(plans[3].buttons, std::vector<std::string>{"OK"});
  EXPECT_FALSE(plans[3].icon.has_value());
  EXPECT_FALSE(plans[4].critical_style);
  EXPECT_EQ(parents, (std::vector<const void*>{&window, &window, &window, &window, nullptr}));

  // Without a system alert the toolkit's box answers.
  Dialogs elsewhere("linux");
  // With a null alert function the toolkit callback answers; toolkit_used records whether the
  // error_box flag reached it.
  elsewhere.set_native(
      system_or_toolkit_box(nullptr, [&](const DialogSpec& s) -> std::optional<int> {
        toolkit_used = s.error_box;
        return 0;
      }));
  elsewhere.error_box("E", "m");
  EXPECT_TRUE(toolkit_used);
}

TEST(Dialogs, WithoutPageOrNativeBoxTheCallFails) {
  Dialogs dialogs("linux");
  // With no page bound and no native box set, message_box throws with the platform name in its
  // message.
  EXPECT_THAT([&] { dialogs.message_box("T", "m", {"Ok"}); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StrEq("dialogs non supporté sur linux")));
}

TEST_F(DialogsFixture, ErrorBoxInThePageHasOneOkButton) {
  auto asked = std::async(std::launch::async, [&] { dialogs.error_box("E", "went wrong"); });
  const Json spec = page.wait_spec(1);
  ASSERT_FALSE(spec.is_null());
  EXPECT_EQ(spec["kind"], "error");
  // In the page, error_box uses kind error with a single OK button, and its caller blocks until
  // answered.
  EXPECT_EQ(spec["buttons"], Json::array({"OK"}));
  dialogs.on_html_result(spec["id"].get<std::string>(), 0);
  EXPECT_EQ(asked.wait_for(GUARD), std::future_status::ready);
}

}  // namespace
}  // namespace orvane
