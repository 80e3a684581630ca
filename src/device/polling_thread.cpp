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
  if (thread_.joinable() && stop_ && !stop_->is_set()) return;
  // A stopped run ends at its next wait; it is joined at the end rather than here, so a restart
  // from inside a tick cannot wait for itself.
  if (thread_.joinable()) retired_.push_back(std::move(thread_));
  stop_ = std::make_shared<Gate>();
  thread_ = std::thread([this, stop = stop_] { loop(stop); });
}

void PollingThread::stop() {
  {
    std::lock_guard lk(thread_m_);
    if (stop_) stop_->set();
  }
  if (ticking_.load() == std::this_thread::get_id()) return;
  // Every run looks at its stop signal under this lock before it ticks.
  std::lock_guard wait_for_tick(tick_m_);
}

void PollingThread::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(thread_m_);
    if (stop_) stop_->set();
    threads = std::move(retired_);
    retired_.clear();
    threads.push_back(std::move(thread_));
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // ended from inside a tick: the loop returns after it
    } else {
      t.join();
    }
  }
}

void PollingThread::loop(const std::shared_ptr<Gate>& stop) {
  set_current_thread_name(name_);
  for (;;) {
    {
      std::lock_guard lk(tick_m_);
      if (stop->is_set()) return;
      ticking_.store(std::this_thread::get_id());
      tick_();
      ticking_.store(std::thread::id{});
    }
    if (stop->wait_for(interval_)) return;
  }
}

}  // namespace orvane
