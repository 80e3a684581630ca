#pragma once
// A one-shot or re-armable event: threads wait until it is set, with or without a time limit.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane {

class Gate {
 public:
  explicit Gate(bool initially_set = false) : set_(initially_set) {}

  void set() {
    {
      std::lock_guard lk(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lk(m_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lk(m_);
    return set_;
  }
  // True when the gate is set, false when the time ran out first.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }
  void wait() const {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return set_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_;
};

}  // namespace orvane
