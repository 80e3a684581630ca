#include "app/page_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/fake_page.h"

namespace orvane {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct AdapterFixture : ::testing::Test {
  FakePage page;  // declared first: outlives the adapter
};

TEST_F(AdapterFixture, EventArgumentsAreEscapedJsonJoinedByCommas) {
  PageAdapter ad;
  ad.set_page(&page);
  ad.on_event(Event::DeviceInfo,
              {Json{{"id", "VKTN-1"}, {"name", "Café 😀"}, {"version", "1.5.41"}}});
  ad.on_event(Event::DeviceLost, {});
  ad.on_event(Event::FirmwareMode, {"", "1.5.41", 3, true, Json::array({1, "a"})});
  ad.on_event(Event::DeviceLost, {std::string("bad \xff byte")});
  EXPECT_THAT(page.scripts(),
              ElementsAre(R"(window.__dispatch("device-info", )"
                          R"({"id":"VKTN-1","name":"Caf\u00e9 \ud83d\ude00","version":"1.5.41"}))",
                          R"(window.__dispatch("device-lost"))",
                          R"(window.__dispatch("firmware-mode", "", "1.5.41", 3, true, [1,"a"]))",
                          R"(window.__dispatch("device-lost", "bad \ufffd byte"))"));
}

// The page's own controls: a normal-mode device is connected by the page's Connect handler, the
// button comes back when an identification ends, the automation's start fills the serial
// number first, and events the page does not know never reach it.
TEST_F(AdapterFixture, PageControlsFollowTheCoresEvents) {
  PageAdapter ad;
  ad.set_page(&page);
  ad.on_event(Event::DeviceFound, {"/dev/ttyACM0", "normal"});
  ad.on_event(Event::DeviceFound, {"/dev/ttyACM0", "stuck"});
  ad.on_event(Event::DeviceFound, {"normal"});
  ad.on_event(Event::StepStarted, {Json{{"name", "STEP-1"}}});
  ad.on_event(Event::StepProgress, {Json{{"name", "STEP-1"}, {"percent", 5}}});
  ad.on_event(Event::UpdateResult, {Json{{"failed", false}}});
  ad.on_event(Event::IdentificationEnded, {});
  EXPECT_TRUE(ad.click_start(std::nullopt));
  EXPECT_TRUE(ad.click_start("VKTN-\"7\""));
  EXPECT_THAT(
      page.scripts(),
      ElementsAre(R"(window.__dispatch("device-found", "/dev/ttyACM0", "normal"))", CONNECT_CLICK,
                  R"(window.__dispatch("device-found", "/dev/ttyACM0", "stuck"))",
                  R"(window.__dispatch("device-found", "normal"))", CONNECT_BUTTON_REARM_JS,
                  START_CLICK,
                  R"(document.getElementById('extraInput').value="VKTN-\"7\"";)" + START_CLICK));
}

TEST_F(AdapterFixture, NothingReachesThePageWithoutWindowOrAfterShutdown) {
  PageAdapter ad;
  ad.on_event(Event::DeviceLost, {});  // no window yet
  EXPECT_FALSE(ad.click_start(std::nullopt));
  ad.set_page(&page);
  ad.shut_down();
  ad.on_event(Event::DeviceLost, {});
  EXPECT_FALSE(ad.run_js("alert(1)"));
  ad.on_log("[INFO] after close");
  EXPECT_TRUE(ad.shutting_down());
  EXPECT_TRUE(page.scripts().empty());
}

TEST_F(AdapterFixture, FailedDispatchSkipsTheConnectClick) {
  PageAdapter ad;
  ad.set_page(&page);
  page.accept_ = false;
  ad.on_event(Event::DeviceFound, {"/dev/ttyACM0", "normal"});
  EXPECT_EQ(page.count(CONNECT_CLICK), 0u);
  EXPECT_FALSE(ad.click_start(std::nullopt));
}

// Lines and events of many threads: each script whole and alone, the dispatch-plus-click pair of
// an auto-connect kept together, and every thread's lines and events in the order it sent them.
TEST_F(AdapterFixture, ConcurrentCallersReachThePageWholeAndInEachThreadsOrder) {
  constexpr int THREADS = 4, EACH = 400;
  {
    PageAdapter ad({.log_frame = std::chrono::milliseconds(1), .log_batch_lines = 7});
    ad.set_page(&page);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < EACH; ++i) {
          const std::string tag = std::to_string(t) + ":" + std::to_string(i);
          if (i % 5 == 4) {
            ad.on_event(Event::DeviceFound, {tag, "normal"});
          } else {
            ad.on_log("[INFO] " + tag);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the adapter delivers what is still waiting
  EXPECT_FALSE(page.overlapped_);
  const auto scripts = page.scripts();
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    if (scripts[k].starts_with(R"(window.__dispatch("device-found")")) {
      ASSERT_LT(k + 1, scripts.size());
      EXPECT_EQ(scripts[k + 1], CONNECT_CLICK);
    }
    EXPECT_LE(batch_size(scripts[k]), 7u);
  }
  const auto items = dispatched(scripts);
  std::vector<int> last(THREADS, -1);
  std::size_t seen = 0;
  for (const std::string& item : items) {
    if (item == CONNECT_CLICK) continue;
    const auto tag = item.find_first_of("0123456789");
    ASSERT_NE(tag, std::string::npos) << item;
    const int t = std::stoi(item.substr(tag));
    const int i = std::stoi(item.substr(item.find(':', tag) + 1));
    EXPECT_EQ(item.starts_with("device-found"), i % 5 == 4) << item;
    EXPECT_EQ(i, last[t] + 1) << item;
    last[t] = i;
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(THREADS * EACH));
}

// Console lines are batched; an event or raw script first delivers the lines logged before it.
TEST_F(AdapterFixture, LinesAndEventsReachThePageInTheOrderTheyWereSent) {
  {
    PageAdapter ad({.log_frame = std::chrono::hours(1)});
    ad.set_page(&page);
    ad.on_log("[INFO] first");  // after a pause a line goes at once
    ASSERT_TRUE(page.wait_for("first"));
    ad.on_log("[INFO] a");
    ad.on_log("[INFO] b");
    ad.on_event(Event::StepDone, {Json{{"name", "STEP-1"}}});
    ad.on_log("[INFO] c");
    ad.run_js("raw()");
    ad.on_log("[INFO] d");
    ad.on_event(Event::UpdateDone, {});
    EXPECT_THAT(page.scripts(),
                ElementsAre(::testing::_, BATCH_HEAD + R"("[INFO] a","[INFO] b")" + BATCH_TAIL,
                            R"(window.__dispatch("step-done", {"name":"STEP-1"}))",
                            BATCH_HEAD + R"("[INFO] c")" + BATCH_TAIL, "raw()",
                            BATCH_HEAD + R"("[INFO] d")" + BATCH_TAIL,
                            R"(window.__dispatch("update-done"))"));
  }
  EXPECT_EQ(dispatched(page.scripts()).front(), "log-line [INFO] first");
}

// A burst goes out in bounded batches, one per frame at most, and nothing is lost or reordered.
TEST_F(AdapterFixture, ABurstIsPacedInBoundedBatches) {
  struct Case {
    std::size_t lines;
    std::size_t line_size;
    std::size_t max_lines;
    std::size_t max_bytes;
    std::size_t per_batch;  // what the bounds allow
  };
  const Case cases[] = {
      {5000, 20, 500, 512 * 1024, 500},  // bounded by count
      {120, 1000, 500, 10 * 1024, 10},   // bounded by bytes: ~1 KB lines, 10 KB per script
      {3, 50000, 500, 10 * 1024, 1},     // one line over the byte bound still goes, alone
  };
  constexpr auto FRAME = std::chrono::milliseconds(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines of " + std::to_string(c.line_size));
    // Holds the first script until the whole burst is logged, so the rest waits as one backlog.
    struct HeldPage : FakePage {
      bool eval_js(const std::string& code) override {
        {
          std::unique_lock lk(m);
          times.push_back(std::chrono::steady_clock::now());
          inside = true;
          cv.notify_all();
          cv.wait(lk, [&] { return released; });
        }
        return FakePage::eval_js(code);
      }
      void release() {
        std::lock_guard lk(m);
        released = true;
        cv.notify_all();
      }
      bool wait_inside() {
        std::unique_lock lk(m);
        return cv.wait_for(lk, GUARD, [&] { return inside; });
      }
      std::mutex m;
      std::condition_variable cv;
      bool inside = false;
      bool released = false;
      std::vector<std::chrono::steady_clock::time_point> times;
    } held;
    // The number leads each line: searching for it stays cheap in long scripts.
    const std::string pad(c.line_size, 'x');
    const auto numbered = [&](std::size_t i) { return "<" + std::to_string(i) + ">" + pad; };
    {
      PageAdapter ad(
          {.log_frame = FRAME, .log_batch_lines = c.max_lines, .log_batch_bytes = c.max_bytes});
      ad.set_page(&held);
      ad.on_log(numbered(0));  // after a pause: sent at once
      ASSERT_TRUE(held.wait_inside());
      for (std::size_t i = 1; i < c.lines; ++i) ad.on_log(numbered(i));
      held.release();
      ASSERT_TRUE(held.wait_for("<" + std::to_string(c.lines - 1) + ">"));
    }
    const auto scripts = held.scripts();
    EXPECT_EQ(scripts.size(), 1 + (c.lines - 1 + c.per_batch - 1) / c.per_batch);
    for (const auto& s : scripts) EXPECT_LE(batch_size(s), c.per_batch);
    const auto items = dispatched(scripts);
    ASSERT_EQ(items.size(), c.lines);
    for (std::size_t i = 0; i < items.size(); ++i) {
      ASSERT_EQ(items[i], "log-line " + numbered(i)) << i;
    }
    for (std::size_t k = 1; k < held.times.size(); ++k) {
      EXPECT_GE(held.times[k] - held.times[k - 1], FRAME);
    }
  }
}

// Closing delivers the lines logged before it, and nothing logged or sent after it.
TEST_F(AdapterFixture, ShutdownDeliversWhatWasLoggedThenNothing) {
  {
    PageAdapter ad({.log_frame = std::chrono::hours(1)});
    ad.set_page(&page);
    ad.on_log("[INFO] first");
    ASSERT_TRUE(page.wait_for("first"));  // the next batch would wait for the frame
    ad.on_log("[INFO] before close");
    ad.shut_down();
    ad.on_log("[INFO] after close");
    ad.on_event(Event::DeviceLost, {});
    ad.run_js("raw()");
  }
  EXPECT_THAT(dispatched(page.scripts()),
              ElementsAre("log-line [INFO] first", "log-line [INFO] before close"));
}

// An adapter going away delivers what is still waiting.
TEST_F(AdapterFixture, DestroyingTheAdapterDeliversWaitingLines) {
  {
    PageAdapter ad({.log_frame = std::chrono::hours(1)});
    ad.set_page(&page);
    ad.on_log("[INFO] first");
    ASSERT_TRUE(page.wait_for("first"));
    ad.on_log("[INFO] waiting");
    EXPECT_EQ(page.count("waiting"), 0u);
  }
  EXPECT_THAT(dispatched(page.scripts()),
              ElementsAre("log-line [INFO] first", "log-line [INFO] waiting"));
}

TEST_F(AdapterFixture, RoutineDiagnosticsStayOffThePage) {
  {
    PageAdapter ad;
    ad.set_page(&page);
    for (const char* line : {"   [CTX] port=/dev/ttyACM0", "[INFO-i] routine", "\t[INFO-i] x",
                             "[INFO] shown", "  [DIAG] shown too", "→ plain"}) {
      ad.on_log(line);
    }
  }
  EXPECT_THAT(
      dispatched(page.scripts()),
      ElementsAre("log-line [INFO] shown", "log-line   [DIAG] shown too", "log-line → plain"));
  EXPECT_THAT(page.scripts().back(), HasSubstr(R"("\u2192 plain"])"));  // sent as \u escapes
}

}  // namespace
}  // namespace orvane
