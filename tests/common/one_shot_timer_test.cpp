// The one-shot timer: one delayed run, replaced by a new start, dropped by a cancel, never
// running against a destroyed owner.
#include "common/one_shot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/gate.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OneShotTimer, RunsOnceWhenItsTimeHasCome) {
  // The gates outlive the timer, whose thread may still be inside their set().
  Gate ran;
  std::atomic<int> runs{0};
  OneShotTimer timer;
  // A start replaces a run due much later and wakes the thread for the earlier time.
  timer.start(1h, [&] { runs += 100; });
  EXPECT_TRUE(timer.pending());
  const auto begin = Clock::now();
  timer.start(30ms, [&] {
    ++runs;
    ran.set();
  });
  ASSERT_TRUE(ran.wait_for(10s));
  EXPECT_GE(Clock::now() - begin, 30ms);
  EXPECT_FALSE(timer.pending());

  // Runs again only when started again.
  ran.clear();
  timer.start(0ms, [&] {
    ++runs;
    ran.set();
  });
  ASSERT_TRUE(ran.wait_for(10s));
  EXPECT_EQ(runs.load(), 2);
}

TEST(OneShotTimer, CancelAndRestartDropThePendingRun) {
  Gate entered, release, last;
  std::atomic<bool> dropped_ran{false};
  OneShotTimer timer;
  // The timer's thread is held in a run, so that every run below is due before it looks again:
  // one that survived would run.
  timer.start(0ms, [&] {
    entered.set();
    release.wait();
  });
  ASSERT_TRUE(entered.wait_for(10s));
  timer.start(0ms, [&] { dropped_ran = true; });
  timer.cancel();
  EXPECT_FALSE(timer.pending());
  timer.start(0ms, [&] { dropped_ran = true; });
  timer.start(0ms, [&] { last.set(); });
  EXPECT_TRUE(timer.pending());
  release.set();
  ASSERT_TRUE(last.wait_for(10s));
  EXPECT_FALSE(dropped_ran.load());
}

TEST(OneShotTimer, DestroyingItDropsThePendingRunAtOnce) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const auto begin = Clock::now();
  {
    OneShotTimer timer;
    timer.start(1h, [ran] { *ran = true; });
  }
  EXPECT_LT(Clock::now() - begin, 10s);
  EXPECT_FALSE(ran->load());
}

// An owner whose timer uses its other members.
struct Owner {
  int value = 0;
  OneShotTimer timer;  // last: destroyed first
};

TEST(OneShotTimer, DestroyingItWaitsForARunInProgress) {
  auto owner = std::make_unique<Owner>();
  Gate entered, release;
  owner->timer.start(0ms, [&entered, &release, o = owner.get()] {
    entered.set();
    release.wait();
    o->value = 1;  // the owner is still there
  });
  ASSERT_TRUE(entered.wait_for(10s));
  Gate destroyed;
  std::thread destroyer([&] {
    owner.reset();
    destroyed.set();
  });
  EXPECT_FALSE(destroyed.wait_for(50ms));
  release.set();
  EXPECT_TRUE(destroyed.wait_for(10s));
  destroyer.join();
}

TEST(OneShotTimer, ACallbackMayRearmOrDestroyItsOwnTimer) {
  auto owner = new Owner;
  // Shared: the timer's thread, left to end on its own, may still be inside its set().
  auto done = std::make_shared<Gate>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  owner->timer.start(0ms, [done, runs, owner] {
    ++*runs;
    owner->timer.start(0ms, [done, runs, owner] {
      ++*runs;
      delete owner;  // on the timer's own thread: nothing waits for it
      done->set();
    });
  });
  ASSERT_TRUE(done->wait_for(10s));
  EXPECT_EQ(runs->load(), 2);
}

}  // namespace
}  // namespace orvane
