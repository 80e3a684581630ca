#include "app/page_recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/api.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;

struct PageRecoveryTest : ::testing::Test {
  PageRecovery& recovery() {
    if (!recovery_) {
      recovery_ = std::make_unique<PageRecovery>(PageRecoveryDeps{
          [this](const std::string& l) { calls.push_back("log " + l); }, &state,
          [this] { calls.push_back("release dialogs"); }, [this] { calls.push_back("reload"); },
          [this] { calls.push_back("announce"); }, [this] { calls.push_back("give up"); }});
    }
    return *recovery_;
  }
  AppState state;
  std::vector<std::string> calls;
  std::unique_ptr<PageRecovery> recovery_;
};

TEST_F(PageRecoveryTest, ADeadRendererIsLoggedItsDialogsReleasedAndThePageReloaded) {
  state.page_alive = true;
  recovery().on_renderer_gone("crashed", 11);
  EXPECT_FALSE(state.page_alive.load());  // in-page dialogs wait for the reloaded page
  EXPECT_THAT(calls, ElementsAre("release dialogs",
                                 "log [WARN] The page's renderer process crashed (exit code 11) — "
                                 "reloading the page",
                                 "reload", "announce"));
}

TEST_F(PageRecoveryTest, APageThatDiesAgainBeforeItsHandshakeIsReloadedOnlySoOften) {
  state.page_alive = true;
  for (int i = 0; i < PageRecovery::MAX_RELOADS + 2; ++i)
    recovery().on_renderer_gone("was killed", 9);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload"), PageRecovery::MAX_RELOADS);
  // The user is told once, in a box of its own: the window is empty.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "give up"), 1);
  EXPECT_EQ(calls.back(),
            "log [ERROR] The page's renderer process was killed (exit code 9) again after 3 "
            "reloads — not reloading it any more. Close the window and start the app again.");
  // A reloaded page that shook hands starts the count again.
  calls.clear();
  state.page_alive = true;
  recovery().on_renderer_gone("crashed", 11);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload"), 1);
}

TEST_F(PageRecoveryTest, TheUpToDateNoticeOfADeadPageIsLeftToTheReloadedPage) {
  // No page died: a native box shows whatever it is asked.
  EXPECT_FALSE(recovery().shown_again_after_reload(UPTODATE_MSG));
  state.page_alive = true;
  recovery().on_renderer_gone("crashed", 11);
  // The reloaded page learns of the device again and reports it up to date itself.
  EXPECT_TRUE(recovery().shown_again_after_reload(UPTODATE_MSG));
  EXPECT_FALSE(recovery().shown_again_after_reload("Update failed"));
  // Once the page is given up, nothing comes again: the box is shown.
  for (int i = 0; i < PageRecovery::MAX_RELOADS; ++i) recovery().on_renderer_gone("crashed", 11);
  EXPECT_FALSE(recovery().shown_again_after_reload(UPTODATE_MSG));
}

}  // namespace
}  // namespace orvane
