/*
 * Tests EventChannel, which turns events, console lines and raw scripts into JavaScript for a
 * PageHost. It is driven against a FakePage that records each script and flags two evaluations
 * running at once. dispatched() turns recorded scripts back into one item per line or event, so
 * tests can check order and content whatever the batching was. The tests cover JSON escaping, the
 * connect click after a "normal" detection, delivery before and after shutdown, the pacing and
 * bounds of line batches, the session log file, the stdout tee and the timed start-button
 * automation, and read_switches parsing the environment.
 */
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

// Bounds every condition-variable wait below, so a script that never arrives fails the test after
// ten seconds instead of hanging it.
constexpr auto GUARD = std::chrono::seconds(10);  // failure guard only

// Records every script; detects two evaluations overlapping.
class FakePage : public PageHost {
 public:
  bool exists() const override { return true; }
  // inside_ counts the callers currently in this method, so a non-zero value before the increment
  // means another call is already running and overlapped_ latches; the yield widens that window so
  // an overlap is likelier to be seen.
  bool eval_js(const std::string& code) override {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::yield();
    {
      std::lock_guard lk(m_);
      scripts_.push_back(code);
    }
    // Notifying after the lock is released lets wait_for wake and re-check the count at once; the
    // return value lets a test make every dispatch look failed.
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
    // The predicate runs with m_ held and re-counts on every wake; the result is false only when
    // GUARD elapses first.
    return cv_.wait_for(lk, GUARD, [&] { return matching(needle) >= count; });
  }
  // Expects m_ already held: wait_for's predicate and count() both call it under the lock. A
  // script holding the needle twice still counts once.
  std::size_t matching(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& s : scripts_) n += s.find(needle) != std::string::npos;
    return n;
  }
  std::size_t count(const std::string& needle) const {
    std::lock_guard lk(m_);
    return matching(needle);
  }
  // Returned by every eval_js; a test sets it false to make the page refuse scripts.
  std::atomic<bool> accept_{true};
  // Never reset, so one overlap anywhere in a test is enough to fail the check on it.
  std::atomic<bool> overlapped_{false};

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  std::atomic<int> inside_{0};
};

// Reads the file as raw bytes, so UTF-8 text such as the arrow in the log compares byte for byte.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the page's dispatcher receives, in order: a batch of console lines counts as one
// "log-line <text>" item per line, an event as "<name> <JSON arguments>", a raw script as itself.
const std::string BATCH_HEAD = "for (const l of [";
// The ']' that opens this tail and the '[' that ends BATCH_HEAD enclose the JSON array of lines.
const std::string BATCH_TAIL = "]) window.__dispatch(\"log-line\", l)";
const std::string DISPATCH_HEAD = "window.__dispatch(";

// Only a script with both the exact head and the exact tail counts as a batch; every other script
// is an event or raw script.
bool is_batch(const std::string& s) {
  return s.starts_with(BATCH_HEAD) && s.ends_with(BATCH_TAIL);
}

std::vector<std::string> dispatched(const std::vector<std::string>& scripts) {
  std::vector<std::string> out;
  for (const std::string& s : scripts) {
    if (is_batch(s)) {
      // Starting one char early keeps the '[' and the +2 keeps the ']', so for `for (const l of
      // ["a","b"]) window...` the list is `["a","b"]`, which parses as JSON.
      const std::string list =
          s.substr(BATCH_HEAD.size() - 1, s.size() - BATCH_HEAD.size() - BATCH_TAIL.size() + 2);
      for (const Json& line : Json::parse(list))
        out.push_back("log-line " + line.get<std::string>());
    } else if (s.starts_with(DISPATCH_HEAD) && s.ends_with(")")) {
      // Strips the prefix and the final ')' and wraps what is left in brackets, so comma-separated
      // arguments parse as one array: `window.__dispatch("device-found", "p", "normal")` becomes
      // `device-found ["p","normal"]`.
      Json args = Json::parse(
          "[" + s.substr(DISPATCH_HEAD.size(), s.size() - DISPATCH_HEAD.size() - 1) + "]");
      std::string item = args.at(0).get<std::string>();
      args.erase(args.begin());
      if (!args.empty()) item += " " + args.dump();
      out.push_back(item);
    } else {
      // Clicks and raw scripts pass through unchanged, which is how CONNECT_CLICK appears among
      // the items.
      out.push_back(s);
    }
  }
  return out;
}

// Non-batch scripts give 0, so a per-script bound check on them always passes.
std::size_t batch_size(const std::string& script) {
  return is_batch(script) ? dispatched({script}).size() : 0;
}

const std::string START_CLICK = "document.getElementById('startBtn').click()";
const std::string CONNECT_CLICK = "document.getElementById('connectBtn').click()";

// The default target of 0 turns the start automation off, as DowngradeAndAutomationOffNeverArm
// shows.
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

// The 0xff byte becomes U+FFFD and the rest of the line survives.
TEST_F(ChannelFixture, InvalidUtf8IsReplacedNotDropped) {
  EventChannel ch(switches());
  ch.set_page(&page);
  ch.emit("log-line", {std::string("bad \xff byte")});
  EXPECT_THAT(page.scripts(), ElementsAre(R"(window.__dispatch("log-line", "bad \ufffd byte"))"));
}

// Only a detection whose second argument is "normal" is followed by the connect click. A lone
// "normal" as the only argument is not.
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

// Neither the event sent before set_page nor anything sent after shut_down reaches the page, yet
// log_line still appends to the session log.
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

// With every eval_js returning false, the failed device-found dispatch gets no connect click and
// device-ready leaves nothing armed.
TEST_F(ChannelFixture, FailedDispatchSkipsConnectClickAndAutomation) {
  EventChannel ch(switches(5), {std::chrono::milliseconds(1)});
  ch.set_page(&page);
  page.accept_ = false;
  ch.emit("device-found", {"/dev/ttyACM0", "normal"});
  ch.emit("device-ready");
  EXPECT_EQ(page.count(CONNECT_CLICK), 0u);
  EXPECT_FALSE(ch.armed());
}

// Lines and events of many threads: each script whole and alone, the dispatch-plus-click pair of
// an auto-connect kept together, and every thread's lines and events in the order it sent them.
TEST_F(ChannelFixture, ConcurrentCallersReachThePageWholeAndInEachThreadsOrder) {
  // Every fifth call (i % 5 == 4) is an event and the rest are lines: each thread sends 80 events
  // and 320 lines, 1600 items in all.
  constexpr int THREADS = 4, EACH = 400;
  {
    // A 1 ms frame and 7-line batches force many small batches, so lines and events of different
    // threads interleave often.
    EventChannel ch(switches(), {.log_frame = std::chrono::milliseconds(1), .log_batch_lines = 7});
    ch.set_page(&page);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < EACH; ++i) {
          const std::string tag = std::to_string(t) + ":" + std::to_string(i);
          if (i % 5 == 4) {
            ch.emit("device-found", {tag, "normal"});
          } else {
            ch.log_line("[INFO] " + tag);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the channel delivers what is still waiting
  // No two eval_js calls were ever in progress at the same time.
  EXPECT_FALSE(page.overlapped_);
  const auto scripts = page.scripts();
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    // Each device-found dispatch must be directly followed by its click; a line or event of
    // another thread between them fails here.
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
    // Item names and "[INFO]" hold no digits, so the first digit starts the tag. For "log-line
    // [INFO] 2:17", stoi reads 2, then 17 after the ':', and stops at the first non-digit.
    const auto tag = item.find_first_of("0123456789");
    ASSERT_NE(tag, std::string::npos) << item;
    const int t = std::stoi(item.substr(tag));
    const int i = std::stoi(item.substr(item.find(':', tag) + 1));
    EXPECT_EQ(item.starts_with("device-found"), i % 5 == 4) << item;
    // Each thread's indices must step by exactly one. Together with the total below, this proves
    // none were lost, duplicated or reordered.
    EXPECT_EQ(i, last[t] + 1) << item;
    last[t] = i;
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(THREADS * EACH));
}

// Console lines are batched; an event or raw script first delivers the lines logged before it.
TEST_F(ChannelFixture, LinesAndEventsReachThePageInTheOrderTheyWereSent) {
  {
    // An hour-long frame means that, after the first line, only an event, a raw script or the
    // channel's end pushes waiting lines out.
    EventChannel ch(switches(), {.log_frame = std::chrono::hours(1)});
    ch.set_page(&page);
    ch.log_line("[INFO] first");  // after a pause a line goes at once
    // Waiting here makes "first" the whole of script 0, matched by the wildcard below.
    ASSERT_TRUE(page.wait_for("first"));
    ch.log_line("[INFO] a");
    ch.log_line("[INFO] b");
    ch.emit("step-done", {Json{{"name", "STEP-1"}}});
    ch.log_line("[INFO] c");
    ch.run_js("raw()");
    ch.log_line("[INFO] d");
    ch.emit("update-done");
    // Lines a and b go out as one batch just ahead of the event, and each later line ahead of the
    // script that follows it.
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
TEST_F(ChannelFixture, ABurstIsPacedInBoundedBatches) {
  // per_batch is the most lines one script may carry under the case's bounds.
  struct Case {
    std::size_t lines;
    std::size_t line_size;
    std::size_t max_lines;
    std::size_t max_bytes;
    std::size_t per_batch;  // what the bounds allow
  };
  // In the byte case, each line is about 1007 bytes with its number, quotes and comma, so 10 fit
  // in 10240 bytes and 11 do not. A 50000-byte line can only go alone.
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
      // Arrival time is taken before blocking, so the times measure when each script reached the
      // page. Once released, calls pass straight through to FakePage.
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
    // The angle brackets keep needles distinct: "<1>" does not occur inside "<11>".
    const auto numbered = [&](std::size_t i) { return "<" + std::to_string(i) + ">" + pad; };
    {
      EventChannel ch(
          switches(),
          {.log_frame = FRAME, .log_batch_lines = c.max_lines, .log_batch_bytes = c.max_bytes});
      ch.set_page(&held);
      ch.log_line(numbered(0));  // after a pause: sent at once
      ASSERT_TRUE(held.wait_inside());
      for (std::size_t i = 1; i < c.lines; ++i) ch.log_line(numbered(i));
      held.release();
      // The last number's arrival means the whole backlog was delivered before the channel is
      // destroyed.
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
    // Consecutive evaluations start at least one frame apart, so a backlog never goes out faster
    // than the pacing allows.
    for (std::size_t k = 1; k < held.times.size(); ++k) {
      EXPECT_GE(held.times[k] - held.times[k - 1], FRAME);
    }
  }
}

// Closing delivers the lines logged before it, and nothing logged or sent after it.
TEST_F(ChannelFixture, ShutdownDeliversWhatWasLoggedThenNothing) {
  TempDir tmp;
  {
    EventChannel ch(switches(), {.log_frame = std::chrono::hours(1)});
    ch.set_page(&page);
    ch.init_session_log(tmp.path());
    ch.log_line("[INFO] first");
    ASSERT_TRUE(page.wait_for("first"));  // the next batch would wait for the frame
    ch.log_line("[INFO] before close");
    // Closing pushes out "before close" although the next frame is an hour away. The line, event
    // and script that follow reach the page no more.
    ch.shut_down();
    ch.log_line("[INFO] after close");
    ch.emit("device-lost");
    ch.run_js("raw()");
  }
  EXPECT_THAT(dispatched(page.scripts()),
              ElementsAre("log-line [INFO] first", "log-line [INFO] before close"));
  // The session log still records what was logged after closing.
  EXPECT_THAT(read_file(tmp / "logs/updater.log"), HasSubstr(" [INFO] after close\n"));
}

// A channel going away delivers what is still waiting.
TEST_F(ChannelFixture, DestroyingTheChannelDeliversWaitingLines) {
  {
    EventChannel ch(switches(), {.log_frame = std::chrono::hours(1)});
    ch.set_page(&page);
    ch.log_line("[INFO] first");
    ASSERT_TRUE(page.wait_for("first"));
    ch.log_line("[INFO] waiting");
    // The line is still queued here, so only the destructor can deliver it.
    EXPECT_EQ(page.count("waiting"), 0u);
  }
  EXPECT_THAT(dispatched(page.scripts()),
              ElementsAre("log-line [INFO] first", "log-line [INFO] waiting"));
}

// Lines whose text after leading whitespace starts with [CTX] or [INFO-i] go only to the log.
// Other lines reach the page with their leading whitespace kept.
TEST_F(ChannelFixture, RoutineDiagnosticsStayInTheSessionLog) {
  TempDir tmp;
  {
    EventChannel ch(switches());
    ch.set_page(&page);
    ch.init_session_log(tmp.path());
    ch.init_session_log(tmp.path());  // second call is a no-op
    ASSERT_TRUE(ch.has_session_log());
    for (const char* line : {"   [CTX] port=/dev/ttyACM0", "[INFO-i] routine", "\t[INFO-i] x",
                             "[INFO] shown", "  [DIAG] shown too", "→ plain"}) {
      ch.log_line(line);
    }
  }
  EXPECT_THAT(
      dispatched(page.scripts()),
      ElementsAre("log-line [INFO] shown", "log-line   [DIAG] shown too", "log-line → plain"));
  EXPECT_THAT(page.scripts().back(), HasSubstr(R"("\u2192 plain"])"));  // sent as \u escapes
  const std::string log = read_file(tmp / "logs/updater.log");
  std::istringstream lines(log);
  std::string header;
  std::getline(lines, header);
  // The first log line is a timestamped session-start banner with the app version, an arbitrary
  // field, the arch and a bossac path under bin/linux-x64.
  EXPECT_THAT(header, ::testing::MatchesRegex(
                          "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                          "──────── session start · app v3\\.3\\.0 · .+ · arch=linux-x64 · "
                          "bossac=/.*/bin/linux-x64/bossac ────────"));
  // Each logged line follows one space after its timestamp, with its own leading whitespace kept.
  // " \t[INFO-i] x" is that space plus the original tab.
  for (const char* line : {"    [CTX] port=/dev/ttyACM0\n", " [INFO-i] routine\n",
                           " \t[INFO-i] x\n", " [INFO] shown\n", " → plain\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

TEST_F(ChannelFixture, SessionLogInitFailureIsANoteNotAnError) {
  TempDir tmp;
  // A file named logs blocks the log folder, so log initialisation fails.
  test::write_file(tmp / "logs", "not a folder");
  EventChannel ch(switches());
  ch.set_page(&page);
  ::testing::internal::CaptureStdout();
  ch.init_session_log(tmp.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("(session log init failed: "));
  // The failure is printed to stdout as a note ending in " )", no session log exists, and lines
  // still reach the page.
  EXPECT_THAT(out, ::testing::EndsWith(" )\n"));
  EXPECT_FALSE(ch.has_session_log());
  ch.log_line("[INFO] still shown");
  EXPECT_TRUE(page.wait_for("still shown"));
}

// No page is set, yet each line is echoed to stdout with a "[UI] " prefix.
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
  // Each cycle sends the connect detection and then device-ready, which arms once. The other two
  // readiness events of the same detection do not arm again. Cycles 1 to 3 click start, while 4
  // and 5 stay unarmed because the count reached the target of 3.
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
      // Waiting for this cycle's click before note_update_done keeps the clicks and completions
      // paired.
      ASSERT_TRUE(page.wait_for(START_CLICK, static_cast<std::size_t>(cycle)));
    } else {
      EXPECT_FALSE(ch.armed());
    }
    // Each call counts one update and disarms, even in cycles that never armed, so updates_done
    // reaches 5 and the log gets "<<< update 5/3".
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
  // No start line goes past the target.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(">>> update 4/3")));
}

TEST_F(ChannelFixture, StuckAndBootArmAClickThatFillsTheSerialNumber) {
  Switches sw = switches(2);
  // The quotes check that the serial number is written into the page as an escaped JavaScript
  // string.
  sw.sim_sn = "VKTN-\"7\"";
  EventChannel ch(sw, {std::chrono::milliseconds(5)});
  ch.set_page(&page);
  ch.emit("device-found", {"/dev/ttyACM0", "stuck"});
  // This detection comes while already armed and adds no second click.
  ch.emit("device-found", {"/dev/ttyACM0", "boot"});  // already armed
  ASSERT_TRUE(page.wait_for(START_CLICK));
  ch.note_update_done();
  ch.emit("device-found", {"/dev/ttyACM0", "boot"});
  ASSERT_TRUE(page.wait_for(START_CLICK, 2));
  // A stuck or boot detection fills extraInput with the serial number and clicks start in one
  // script, and never clicks connect.
  const std::string expected =
      R"(document.getElementById('extraInput').value="VKTN-\"7\"";)" + START_CLICK;
  EXPECT_EQ(page.count(expected), 2u);
  EXPECT_EQ(page.count(CONNECT_CLICK), 0u);
}

// device-downgrade never arms. With a target of 0, no detection arms and no STRESS text reaches
// the page, since both channels share it.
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
    // An hour-long first option keeps the armed click pending, so leaving the scope is what has to
    // end it.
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
  // An empty value acts like an unset one. Whitespace around a number is accepted. 0 or a negative
  // gives a target only when ORVANE_AUTOSTART is exactly "1". "abc" and "2.5" print a note. An
  // out-of-range number clamps to INT_MAX. Any ORVANE_TEE text, or any stress value here except
  // unset, empty or "abc", turns tee on.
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
    // Nothing is printed unless the case expects a note.
    EXPECT_EQ(out.empty(), !c.note) << out;
  }
}

// The version is taken as given and an unset ORVANE_SIM_SN gives "1234". ORVANE_AUTODIALOG accepts
// "cancel" but not "OK", ORVANE_SIM accepts "1", and "true" does not turn ORVANE_TRANSPARENT on.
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
