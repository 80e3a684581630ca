#include "device/polling_thread.h"

#include "platform/this_process.h"

namespace orvane {

PollingThread::PollingThread(std::string name, std::chrono::milliseconds interval,
                             std::function<void()> tick)
    : name_(std::move(name)), interval_(interval), tick_(std::move(tick)) {}

PollingThread::~PollingThread() {
  join();
}

void PollingThread::start() {
  std::lock_guard lk(thread_m_);
  if (run_ && !run_->stop_requested()) return;
  if (run_) retired_.push_back(std::move(run_));
  run_ = std::make_unique<ListenerThread>([this, named = false](const Gate& stop) mutable {
    if (!named) set_current_thread_name(name_);
    named = true;
    return turn(stop);
  });
}

void PollingThread::stop() {
  {
    std::lock_guard lk(thread_m_);
    if (run_) run_->stop();
  }
  if (ticking_.load() == std::this_thread::get_id()) return;
  // Every run looks at its stop signal under this lock before it ticks.
  std::lock_guard wait_for_tick(tick_m_);
}

void PollingThread::join() {
  std::vector<std::unique_ptr<ListenerThread>> runs;
  {
    std::lock_guard lk(thread_m_);
    runs = std::move(retired_);
    retired_.clear();
    if (run_) runs.push_back(std::move(run_));
  }
  for (auto& r : runs) {
    r->stop();
    r->join();  // from inside a tick it does not wait: the loop returns after that tick
  }
}

bool PollingThread::turn(const Gate& stop) {
  {
    std::lock_guard lk(tick_m_);
    if (stop.is_set()) return false;
    ticking_.store(std::this_thread::get_id());
    tick_();
    ticking_.store(std::thread::id{});
  }
  return !stop.wait_for(interval_);
}

}  // namespace orvane
