// A Session is an object of its own: two live side by side, each with its simulated device, its
// events and its session log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "session/session.h"
#include "support/firmware_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The ports a session announced.
class FoundPorts : public EventObserver {
 public:
  void on_event(Event event, const JsonArgs& args) override {
    if (event != Event::DeviceFound || args.empty() || !args[0].is_string()) return;
    {
      std::lock_guard lk(m_);
      ports_.push_back(args[0].get<std::string>());
    }
    cv_.notify_all();
  }
  void on_log(const std::string&) override {}

  // The ports announced once the first one is in (none when none came in time).
  std::vector<std::string> wait_first() {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, 20s, [&] { return !ports_.empty(); });
    return ports_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> ports_;
};

SessionOptions simulated(const test::TempDir& dir) {
  SessionOptions o;
  o.switches.sim = true;
  o.user_data = dir.path();
  o.firmwares = dir.path() / "firmwares";
  o.console = [](const std::string&) {};
  o.watcher_poll = 20ms;
  return o;
}

TEST(Session, TwoSessionsRunSideBySide) {
  test::TempDir dir_a, dir_b;
  Session a(simulated(dir_a));
  Session b(simulated(dir_b));
  auto found_a = std::make_shared<FoundPorts>();
  auto found_b = std::make_shared<FoundPorts>();
  a.hub().add(found_a);
  b.hub().add(found_b);
  ASSERT_TRUE(a.sim_device() && b.sim_device());
  ASSERT_NE(a.sim_device()->slave_path(), b.sim_device()->slave_path());

  a.watcher().start();
  b.watcher().start();
  const auto ports_a = found_a->wait_first();
  const auto ports_b = found_b->wait_first();
  ASSERT_FALSE(ports_a.empty());
  ASSERT_FALSE(ports_b.empty());
  // Each session hears of its own device only.
  for (const auto& p : ports_a) EXPECT_EQ(p, a.sim_device()->slave_path());
  for (const auto& p : ports_b) EXPECT_EQ(p, b.sim_device()->slave_path());
  EXPECT_TRUE(std::filesystem::exists(dir_a / "logs/updater.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_b / "logs/updater.log"));
}

}  // namespace
}  // namespace orvane
