/*
 * Tests Automation, which starts firmware updates on its own up to a target count. Each test
 * builds one from FrontEnd::settings, feeds it device and update events through on_event, and
 * checks armed(), updates_done() and what reached the start and log callbacks. A start comes after
 * the configured delay rather than inside on_event, so tests wait on FrontEnd's condition variable
 * instead of sleeping. A target of zero turns automation off. Destroying an Automation while its
 * delay is pending must not start anything.
 */
#include "app/automation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A passing test returns as soon as the awaited predicate holds; this limit is only reached when
// the expected call never comes.
constexpr auto GUARD = std::chrono::seconds(10);  // failure guard only

// The front-end's side: records each start and each "[STRESS]" line.
struct FrontEnd {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> starts;  // "-" without a serial number
  std::vector<std::string> lines;
  // Returned by the start callback; false makes Automation treat the start as not made.
  bool accept = true;

  AutomationSettings settings(int target, std::chrono::milliseconds delay) {
    AutomationSettings s;
    s.target = target;
    s.sim_sn = "VKTN-0123";
    s.delay = delay;
    // Each callback locks m because Automation may call it away from the test thread while the
    // test reads the vectors. notify_all wakes wait_starts and wait_line, which re-check their
    // predicates under m.
    s.start = [this](const std::optional<std::string>& sn) {
      std::lock_guard lk(m);
      starts.push_back(sn.value_or("-"));
      cv.notify_all();
      return accept;
    };
    s.log = [this](const std::string& l) {
      std::lock_guard lk(m);
      lines.push_back(l);
      cv.notify_all();
    };
    return s;
  }
  // wait_for with a predicate returns false only when the time runs out with the predicate still
  // false, so ASSERT_TRUE fails instead of hanging.
  bool wait_starts(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, GUARD, [&] { return starts.size() >= n; });
  }
  bool wait_line(const std::string& l) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, GUARD,
                       [&] { return std::find(lines.begin(), lines.end(), l) != lines.end(); });
  }
};

const JsonArgs DONE = {Json{{"failed", false}}};

// Readiness arms once per detection, a finished update frees the next one, and the count stops
// at the target.
TEST(Automation, StressTargetStartsExactlyThatManyUpdates) {
  FrontEnd fe;
  Automation a(fe.settings(3, std::chrono::milliseconds(5)));
  // Trace with target 3: cycles 1 to 3 each arm once and start once. Cycles 4 and 5 find the
  // target reached and do not arm, but their UpdateResult still counts, giving updates_done() == 5
  // and the 4/3 and 5/3 lines.
  for (int cycle = 1; cycle <= 5; ++cycle) {
    a.on_event(Event::DeviceFound, {"/dev/ttyACM0", "normal"});
    a.on_event(Event::DeviceReady, {});
    a.on_event(Event::DeviceAlreadyUpToDate, {});  // same detection: no second arming
    a.on_event(Event::DeviceReadyFactoryReset, {});
    if (cycle <= 3) {
      EXPECT_TRUE(a.armed());
      ASSERT_TRUE(fe.wait_starts(static_cast<std::size_t>(cycle)));
    } else {
      EXPECT_FALSE(a.armed());
    }
    a.on_event(Event::UpdateDone, {});  // a refusal's end is not an update
    a.on_event(Event::UpdateResult, DONE);
    EXPECT_FALSE(a.armed());
  }
  EXPECT_EQ(a.updates_done(), 5);
  std::lock_guard lk(fe.m);
  // Normal devices start without a serial number, so each recorded start is the "-" placeholder.
  EXPECT_THAT(fe.starts, ElementsAre("-", "-", "-"));
  EXPECT_THAT(fe.lines,
              ElementsAre("[STRESS] >>> update 1/3", "[STRESS] <<< update 1/3 terminé",
                          "[STRESS] >>> update 2/3", "[STRESS] <<< update 2/3 terminé",
                          "[STRESS] >>> update 3/3", "[STRESS] <<< update 3/3 terminé",
                          "[STRESS] <<< update 4/3 terminé", "[STRESS] <<< update 5/3 terminé"));
}

TEST(Automation, StuckAndBootStartWithTheTestSerialNumber) {
  FrontEnd fe;
  Automation a(fe.settings(2, std::chrono::milliseconds(5)));
  a.on_event(Event::DeviceFound, {"/dev/ttyACM0", "stuck"});
  a.on_event(Event::DeviceFound, {"/dev/ttyACM0", "boot"});  // already armed
  ASSERT_TRUE(fe.wait_starts(1));
  a.on_event(Event::UpdateResult, DONE);
  a.on_event(Event::DeviceFound, {"/dev/ttyACM0", "boot"});
  ASSERT_TRUE(fe.wait_starts(2));
  std::lock_guard lk(fe.m);
  EXPECT_THAT(fe.starts, ElementsAre("VKTN-0123", "VKTN-0123"));
}

TEST(Automation, DowngradeAndAutomationOffNeverArm) {
  FrontEnd fe;
  Automation on(fe.settings(3, std::chrono::milliseconds(1)));
  on.on_event(Event::DeviceDowngrade, {});
  EXPECT_FALSE(on.armed());

  Automation off(fe.settings(0, std::chrono::milliseconds(1)));
  off.on_event(Event::DeviceReady, {});
  off.on_event(Event::DeviceFound, {"/dev/ttyACM0", "stuck"});
  EXPECT_FALSE(off.armed());
  off.on_event(Event::UpdateResult, DONE);
  std::lock_guard lk(fe.m);
  EXPECT_TRUE(fe.lines.empty());
}

// A start the front-end could not make disarms, so the next readiness tries again.
TEST(Automation, AStartThatCouldNotBeMadeLetsTheNextReadinessTryAgain) {
  FrontEnd fe;
  fe.accept = false;
  Automation a(fe.settings(1, std::chrono::milliseconds(1)));
  a.on_event(Event::DeviceReady, {});
  ASSERT_TRUE(fe.wait_line("[STRESS] the update could not be started"));
  EXPECT_FALSE(a.armed());
  {
    std::lock_guard lk(fe.m);
    fe.accept = true;
  }
  a.on_event(Event::DeviceReady, {});
  ASSERT_TRUE(fe.wait_starts(2));
}

// Closed while its timer is pending: the timer ends without a start.
TEST(Automation, ClosingCancelsAPendingStart) {
  FrontEnd fe;
  {
    Automation a(fe.settings(1, std::chrono::hours(1)));
    a.on_event(Event::DeviceReady, {});
    EXPECT_TRUE(a.armed());
  }
  std::lock_guard lk(fe.m);
  EXPECT_TRUE(fe.starts.empty());
}

}  // namespace
}  // namespace orvane
