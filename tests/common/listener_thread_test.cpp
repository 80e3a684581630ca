// The helper thread behind every listener: its loop, its stop, the cancelled read and the
// bounded wait for its end.
#include "common/listener_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/gate.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A read that blocks until data comes, its time-out runs out, or a cancel arrives after it began
// (a cancel that came before the read does not end it, as on a real port).
class FakeRead {
 public:
  explicit FakeRead(std::chrono::milliseconds timeout = 1h) : timeout_(timeout) {}
  bool read() {
    std::unique_lock lk(m_);
    const auto gen = cancels_;
    ++reads_;
    cv_.notify_all();
    cv_.wait_for(lk, timeout_, [&] { return cancels_ != gen || data_; });
    return std::exchange(data_, false);
  }
  void cancel() {
    std::lock_guard lk(m_);
    ++cancels_;
    cv_.notify_all();
  }
  void give() {
    std::lock_guard lk(m_);
    data_ = true;
    cv_.notify_all();
  }
  bool wait_reads(int n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 10s, [&] { return reads_ >= n; });
  }

 private:
  const std::chrono::milliseconds timeout_;
  std::mutex m_;
  std::condition_variable cv_;
  int cancels_ = 0;
  int reads_ = 0;
  bool data_ = false;
};

// Sets its gate when destroyed: tells when a step has been let go.
struct Released {
  explicit Released(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  ~Released() { gate->set(); }
  std::shared_ptr<Gate> gate;
};

TEST(ListenerThread, RunsStepsUntilTheStepEndsAndLetsItGoFirst) {
  auto released = std::make_shared<Gate>();
  auto held = std::make_shared<Released>(released);
  std::atomic<int> steps{0};
  ListenerThread t([&steps, held](const Gate&) { return ++steps < 3; });
  held.reset();

  EXPECT_TRUE(t.join_for(10s));
  EXPECT_EQ(steps.load(), 3);
  EXPECT_TRUE(t.ended());
  EXPECT_TRUE(released->is_set());
  EXPECT_FALSE(t.stop_requested());
}

TEST(ListenerThread, StopCancelsTheBlockingRead) {
  auto port = std::make_shared<FakeRead>();
  std::atomic<int> data{0};
  ListenerThread t(
      [port, &data](const Gate&) {
        if (port->read()) ++data;
        return true;
      },
      [port] { port->cancel(); });
  port->give();
  ASSERT_TRUE(port->wait_reads(2));
  EXPECT_EQ(data.load(), 1);

  t.stop();
  EXPECT_TRUE(t.stop_requested());
  EXPECT_TRUE(t.join_for(10s));
}

TEST(ListenerThread, AReadBegunJustAfterTheCancelIsCancelledWhileWaiting) {
  auto port = std::make_shared<FakeRead>();
  auto stopped = std::make_shared<Gate>();
  ListenerThread t(
      [port, stopped](const Gate&) {
        // The stop and its cancel land between the loop's look at the signal and the read.
        stopped->wait();
        port->read();
        return true;
      },
      [port] { port->cancel(); });
  t.stop();
  stopped->set();

  // The read would otherwise last its hour-long time-out.
  EXPECT_TRUE(t.join_for(10s));
}

TEST(ListenerThread, AThreadThatOutlivesTheWaitIsLeftToEndOnItsOwn) {
  auto release = std::make_shared<Gate>();
  auto released = std::make_shared<Gate>();
  auto held = std::make_shared<Released>(released);
  auto entered = std::make_shared<Gate>();
  {
    // A read that no cancel reaches.
    ListenerThread t([release, entered, held](const Gate&) {
      entered->set();
      release->wait();
      return false;
    });
    held.reset();
    ASSERT_TRUE(entered->wait_for(10s));
    t.stop();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.join_for(30ms));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(t.ended());
  }
  // The handle is gone; the thread still ends and lets go of its step.
  release->set();
  EXPECT_TRUE(released->wait_for(10s));
}

TEST(ListenerThread, AStepThatWaitsOnTheStopSignalEndsAtTheStop) {
  std::atomic<int> ticks{0};
  auto ticked = std::make_shared<Gate>();
  ListenerThread t([&ticks, ticked](const Gate& stop) {
    ++ticks;
    ticked->set();
    return !stop.wait_for(1h);
  });
  ASSERT_TRUE(ticked->wait_for(10s));
  t.stop();
  EXPECT_TRUE(t.join_for(10s));
  EXPECT_EQ(ticks.load(), 1);
}

TEST(ListenerThread, AStepMayEndItsOwnListener) {
  auto released = std::make_shared<Gate>();
  auto holder = std::make_shared<std::unique_ptr<ListenerThread>>();
  std::mutex m;  // the handle is installed before the first step uses it
  {
    std::lock_guard lk(m);
    auto held = std::make_shared<Released>(released);
    *holder = std::make_unique<ListenerThread>([holder, &m, held](const Gate&) {
      std::unique_ptr<ListenerThread> self;
      {
        std::lock_guard lk2(m);
        self = std::move(*holder);
      }
      // Stopped and destroyed on its own thread: nothing waits, the loop ends after this step.
      self->stop();
      EXPECT_FALSE(self->join_for(10s));
      self.reset();
      return true;
    });
  }
  EXPECT_TRUE(released->wait_for(10s));
}

TEST(ListenerThread, AFailingCancelStillEndsWithinTheWait) {
  auto port = std::make_shared<FakeRead>(20ms);
  ListenerThread t(
      [port](const Gate&) {
        port->read();
        return true;
      },
      [] { throw std::runtime_error("port gone"); });
  ASSERT_TRUE(port->wait_reads(1));
  t.stop();
  EXPECT_TRUE(t.join_for(10s));
}

}  // namespace
}  // namespace orvane
